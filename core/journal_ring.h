#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "platform/system/precondition.h"

namespace lodestar {

// Largest page a snapshot returns.
inline constexpr std::int64_t snapshotPageLimit = 128;

// One page read from a ring, in increasing id order.
template <typename Event>
struct JournalPage {
    std::vector<Event> events;
    std::uint64_t cursor = 0;
    bool hasMore = false;
    bool historyTruncated = false;
};

// The fixed-capacity, cursor-paged event ring both journals are built on.
// Events carry an unsigned 64-bit `id` that append assigns. Not
// synchronised: the owning journal holds its lock around every call.
template <typename Event>
class JournalRing {
public:
    explicit JournalRing(std::int64_t capacity) : capacity_(capacity) {
        precondition(capacity >= 1, "journal capacity must be at least 1");
        storage_.resize(static_cast<std::size_t>(capacity));
    }

    std::int64_t capacity() const { return capacity_; }
    std::int64_t count() const { return count_; }
    std::uint64_t newest() const { return nextID_ - 1; }
    std::uint64_t oldest() const { return nextID_ - static_cast<std::uint64_t>(count_); }

    // Numbers the event and stores it, overwriting the oldest when full.
    void append(Event&& event) {
        event.id = nextID_++;
        std::optional<Event>& slot = storage_[static_cast<std::size_t>(writeIndex_)];
        slot = std::move(event);
        writeIndex_ = (writeIndex_ + 1) % capacity_;
        count_ = std::min(capacity_, count_ + 1);
    }

    // As append, but the event is copied into its slot, whose strings keep
    // the storage they had, so that a slot holding an event of similar size
    // takes the copy without allocating.
    void appendCopy(const Event& event) {
        std::optional<Event>& slot = storage_[static_cast<std::size_t>(writeIndex_)];
        if (slot) {
            *slot = event;
        } else {
            slot.emplace(event);
        }
        slot->id = nextID_++;
        writeIndex_ = (writeIndex_ + 1) % capacity_;
        count_ = std::min(capacity_, count_ + 1);
    }

    // Empties every slot and restarts ids at 1; the capacity stays.
    void reset() {
        for (auto& slot : storage_) slot.reset();
        count_ = 0;
        writeIndex_ = 0;
        nextID_ = 1;
    }

    // At most min(limit, snapshotPageLimit) (and at least 1) events newer
    // than cursor for which visible(event) holds. With hasMore the cursor is
    // the last id on the page; otherwise it is newest, so a client skips what
    // it cannot see and a cursor from the future is brought back.
    template <typename Visible>
    JournalPage<Event> page(std::uint64_t cursor, std::int64_t limit, Visible&& visible) const {
        JournalPage<Event> result;
        std::int64_t pageLimit = std::min(limit, snapshotPageLimit);
        if (pageLimit < 2) pageLimit = 1;
        const std::uint64_t newestID = newest();
        const std::uint64_t oldestID = oldest();

        if (cursor < newestID) {
            const std::uint64_t start = std::max(cursor + 1, oldestID);
            std::int64_t i = static_cast<std::int64_t>(start - oldestID);
            result.events.reserve(static_cast<std::size_t>(pageLimit));
            for (; i < count_; ++i) {
                const auto slot = static_cast<std::size_t>((writeIndex_ - count_ + i + capacity_) % capacity_);
                const std::optional<Event>& stored = storage_[slot];
                if (!stored || !visible(*stored)) continue;
                if (static_cast<std::int64_t>(result.events.size()) == pageLimit) {
                    result.hasMore = true;
                    break;
                }
                result.events.push_back(*stored);
            }
        }
        result.cursor = result.hasMore ? result.events.back().id : newestID;
        result.historyTruncated = count_ == capacity_ && cursor < oldestID - 1;
        return result;
    }

private:
    std::int64_t capacity_;
    std::vector<std::optional<Event>> storage_;
    std::int64_t count_ = 0;
    std::int64_t writeIndex_ = 0;
    std::uint64_t nextID_ = 1;
};

}  // namespace lodestar
