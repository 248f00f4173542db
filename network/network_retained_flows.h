#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <utility>
#include <vector>

#include "network/network_records.h"
#include "platform/system/precondition.h"
#include "platform/system/uuid.h"

namespace lodestar {

// Allowed flows of policy subjects the data provider holds on to, so that a
// later rule can still cut them. Oldest first; at capacity the oldest entry
// gives way. Not locked: its owner reads and changes it under its own lock.
template <typename Flow>
class NetworkRetainedFlows {
public:
    struct Entry {
        Flow flow;
        Uuid subjectID;
        NetworkFlowDirection direction = NetworkFlowDirection::outgoing;

        friend bool operator==(const Entry&, const Entry&) = default;
    };

    // A capacity below 1 stops the process.
    explicit NetworkRetainedFlows(std::int64_t capacity) : capacity_(capacity) {
        precondition(capacity >= 1, "retained flows need a capacity of at least 1");
    }

    void append(Flow flow, const Uuid& subjectID, NetworkFlowDirection direction) {
        if (static_cast<std::int64_t>(entries_.size()) == capacity_) entries_.pop_front();
        entries_.push_back(Entry{std::move(flow), subjectID, direction});
    }

    // Removes every entry the predicate answers true for, asking once per
    // entry from the oldest; returns their flows in that order. The others
    // keep their relative order.
    template <typename Predicate>
    std::vector<Flow> removeBlocked(Predicate&& predicate) {
        std::vector<Flow> removed;
        auto kept = entries_.begin();
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if (predicate(static_cast<const Entry&>(*it))) {
                removed.push_back(std::move(it->flow));
            } else {
                if (kept != it) *kept = std::move(*it);
                ++kept;
            }
        }
        entries_.erase(kept, entries_.end());
        return removed;
    }

    const std::deque<Entry>& entries() const { return entries_; }
    std::int64_t capacity() const { return capacity_; }

private:
    std::deque<Entry> entries_;
    std::int64_t capacity_;
};

// Flows the data provider retains: at most this many.
inline constexpr std::int64_t retainedFlowCapacity = 4096;

}  // namespace lodestar
