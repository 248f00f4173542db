#pragma once

#include <cstdint>
#include <map>
#include <optional>

#include "platform/system/clock.h"
#include "platform/system/date.h"

namespace lodestar {

// How far back a loss counts as recent.
inline constexpr std::int64_t recentLossWindow = 60;  // seconds

// Tracks sequence numbers under unsigned 32-bit keys and counts the numbers
// that never arrived. Not synchronised: its owner holds the lock.
struct SequenceTracker {
    std::map<std::uint32_t, std::uint64_t> last;
    std::uint64_t dropped = 0;
    std::map<std::uint32_t, std::uint64_t> received;
    std::map<std::uint32_t, std::uint64_t> droppedByType;
    std::optional<Date> firstLossAt;
    std::optional<Date> lastLossAt;
    // Missing messages per detection second (Unix seconds, truncated toward zero).
    std::map<std::int64_t, std::uint64_t> lossBuckets;

    // Counts one message under key. The first usable number of a key is its
    // baseline; a repeated or smaller number is ignored; a jump counts the
    // numbers skipped. The clock is read only when a loss is detected.
    void recordSequence(std::uint32_t key, std::uint64_t sequence, bool usable, const Clock& clock);

    // Missing messages detected in the recentLossWindow seconds up to now.
    std::uint64_t recentLosses(Date now) const;

    friend bool operator==(const SequenceTracker&, const SequenceTracker&) = default;
};

}  // namespace lodestar
