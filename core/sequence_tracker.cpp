/*
 * Finds gaps in numbered message streams, one stream per key. recordSequence compares each usable
 * number with the last one kept for its key and adds what was skipped to a total, a per-key count
 * and a per-second bucket, which recentLosses sums.
 */
#include "core/sequence_tracker.h"

#include <cmath>

namespace lodestar {

namespace {

std::int64_t wholeUnixSeconds(Date date) { return static_cast<std::int64_t>(std::trunc(date.unixSeconds())); }

}  // namespace

void SequenceTracker::recordSequence(std::uint32_t key, std::uint64_t sequence, bool usable, const Clock& clock) {
    ++received[key];
    if (!usable) return;
    const auto [entry, inserted] = last.try_emplace(key, sequence);
    if (inserted) return;  // the first numbered message is the baseline, never a loss
    const std::uint64_t previous = entry->second;
    if (sequence <= previous) return;
    entry->second = sequence;
    if (sequence - previous == 1) return;

    // After 5, a 9 gives 9 - 5 - 1 = 3 missing. A late 7 then returns above and does not lower the
    // count.
    const std::uint64_t missing = sequence - previous - 1;
    dropped += missing;
    droppedByType[key] += missing;
    const Date at = clock.now();
    if (!firstLossAt) firstLossAt = at;
    lastLossAt = at;

    const std::int64_t second = wholeUnixSeconds(at);
    // Buckets later than now appear when the clock is set back; kept, they would count as recent
    // again later.
    std::erase_if(lossBuckets, [second](const auto& bucket) {
        return bucket.first < second - recentLossWindow || bucket.first > second;
    });
    lossBuckets[second] += missing;
}

std::uint64_t SequenceTracker::recentLosses(Date now) const {
    const std::int64_t second = wholeUnixSeconds(now);
    std::uint64_t total = 0;
    // At second 100 the sum covers 41 to 100, exactly 60 seconds.
    for (auto bucket = lossBuckets.lower_bound(second - (recentLossWindow - 1));
         bucket != lossBuckets.end() && bucket->first <= second; ++bucket) {
        total += bucket->second;
    }
    return total;
}

}  // namespace lodestar
