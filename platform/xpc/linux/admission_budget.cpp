#include "platform/xpc/linux/admission_budget.h"

#include <algorithm>
#include <iterator>

namespace lodestar {

namespace {
// Buckets are kept for this many users at most before full ones (users who
// have spent nothing lately) are dropped; a dropped user starts full again.
constexpr std::size_t prunedPast = 1024;
}  // namespace

AdmissionBudget::AdmissionBudget(std::uint64_t bytesPerSecond, std::uint64_t burstBytes, Now now)
    : bytesPerSecond_(static_cast<double>(bytesPerSecond)),
      burstBytes_(static_cast<double>(burstBytes)),
      now_(std::move(now)),
      pruneAt_(prunedPast) {}

void AdmissionBudget::refill(Bucket& bucket, std::chrono::steady_clock::time_point now) const {
    const double elapsed = std::chrono::duration<double>(now - bucket.refilled).count();
    if (elapsed > 0) bucket.bytes = std::min(burstBytes_, bucket.bytes + elapsed * bytesPerSecond_);
    bucket.refilled = std::max(bucket.refilled, now);
}

bool AdmissionBudget::take(std::uint32_t user, std::uint64_t bytes) {
    const auto now = now_();
    std::lock_guard guard(lock_);
    if (buckets_.size() >= pruneAt_ && !buckets_.contains(user)) {
        for (auto entry = buckets_.begin(); entry != buckets_.end();) {
            refill(entry->second, now);
            entry = entry->second.bytes >= burstBytes_ ? buckets_.erase(entry) : std::next(entry);
        }
        // Users still spending stay; the next pass waits until there are
        // twice as many, so passes cost constant time per new user.
        pruneAt_ = std::max(prunedPast, 2 * buckets_.size());
    }
    auto [found, inserted] = buckets_.try_emplace(user, Bucket{burstBytes_, now});
    Bucket& bucket = found->second;
    if (!inserted) refill(bucket, now);
    const double wanted = static_cast<double>(bytes);
    if (wanted > bucket.bytes) return false;
    bucket.bytes -= wanted;
    return true;
}

}  // namespace lodestar
