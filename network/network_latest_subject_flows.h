#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <list>
#include <unordered_map>
#include <utility>
#include <vector>

#include "network/network_records.h"
#include "platform/system/precondition.h"
#include "platform/system/uuid.h"

namespace lodestar {

// The newest allowed flow of each policy subject and direction, held apart
// from the bounded retained list: a new rule must still reach an app whose
// retained flows were all pushed out by newer flows of others, so that the
// content filter can cut the app's open flows. At most `capacity` pairs;
// past it, the pair that least recently had a flow gives way. Not locked:
// its owner reads and changes it under its own lock.
template <typename Flow>
class NetworkLatestSubjectFlows {
public:
    // A capacity below 1 stops the process.
    explicit NetworkLatestSubjectFlows(std::size_t capacity) : capacity_(capacity) {
        precondition(capacity >= 1, "latest subject flows need a capacity of at least 1");
    }

    void record(Flow flow, const Uuid& subjectID, NetworkFlowDirection direction) {
        const Key key{subjectID, direction};
        if (const auto found = index_.find(key); found != index_.end()) {
            found->second->second = std::move(flow);
            entries_.splice(entries_.end(), entries_, found->second);
            return;
        }
        if (entries_.size() == capacity_) {
            index_.erase(entries_.front().first);
            entries_.pop_front();
        }
        entries_.emplace_back(key, std::move(flow));
        index_.emplace(key, std::prev(entries_.end()));
    }

    // Removes and returns the flows of the pairs blocked(subjectID,
    // direction) answers true for, least recent first.
    template <typename Predicate>
    std::vector<Flow> removeBlocked(Predicate&& blocked) {
        std::vector<Flow> removed;
        for (auto it = entries_.begin(); it != entries_.end();) {
            if (blocked(it->first.subjectID, it->first.direction)) {
                removed.push_back(std::move(it->second));
                index_.erase(it->first);
                it = entries_.erase(it);
            } else {
                ++it;
            }
        }
        return removed;
    }

    std::size_t size() const { return entries_.size(); }

private:
    struct Key {
        Uuid subjectID;
        NetworkFlowDirection direction = NetworkFlowDirection::outgoing;
        friend bool operator==(const Key&, const Key&) = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key& key) const noexcept {
            std::uint64_t halves[2];
            std::memcpy(halves, key.subjectID.bytes.data(), sizeof halves);
            return static_cast<std::size_t>((halves[0] ^ (halves[1] * 0x9E3779B97F4A7C15ull)) +
                                            static_cast<std::uint64_t>(key.direction));
        }
    };
    using Entries = std::list<std::pair<Key, Flow>>;

    std::size_t capacity_;
    Entries entries_;  // least recently recorded first
    std::unordered_map<Key, typename Entries::iterator, KeyHash> index_;
};

// Pairs the data provider keeps: one per direction for as many subjects as
// the policy engine holds.
inline constexpr std::size_t latestSubjectFlowCapacity = 2 * 512;

}  // namespace lodestar
