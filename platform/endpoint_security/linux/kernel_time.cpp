/*
 * Converts kernel monotonic nanosecond stamps to Mach ticks or wall-clock time by their distance
 * from a shared anchor, one set of readings from three clocks. Both conversions first call
 * renewFor, which takes the anchor on first use and again once a stamp lies more than the lifetime
 * past it.
 */
#include "platform/endpoint_security/linux/kernel_time.h"

#include <cmath>

namespace lodestar {

KernelTimeConverter::KernelTimeConverter(std::shared_ptr<const Clock> clock) : clock_(std::move(clock)) {
    const mach_timebase_info_data_t timebase = clock_->mach_timebase_info();
    // The timebase gives nanoseconds per tick as numer/denom, so this is the inverse: 125/3 yields
    // 0.024 ticks per nanosecond.
    ticksPerNanosecond_ = static_cast<double>(timebase.denom) / static_cast<double>(timebase.numer);
}

void KernelTimeConverter::renewFor(std::uint64_t monotonicNanoseconds) {
    // Only events ahead of the anchor renew it: a backlog of older ones
    // converts from the newer anchor, and the rates stay the same.
    if (anchored_ && monotonicNanoseconds <= anchorMonotonic_ + anchorLifetimeNanoseconds) return;
    // The three readings stand for one instant; time passing between them becomes an offset in
    // converted times.
    anchorMonotonic_ = clock_->uptimeNanoseconds();
    anchorTicks_ = clock_->mach_absolute_time();
    anchorWallNanoseconds_ = static_cast<std::int64_t>(std::llround(clock_->now().unixSeconds() * 1e9));
    anchored_ = true;
}

std::uint64_t KernelTimeConverter::machTime(std::uint64_t monotonicNanoseconds) {
    renewFor(monotonicNanoseconds);
    const double offset = (static_cast<double>(monotonicNanoseconds) - static_cast<double>(anchorMonotonic_)) *
                          ticksPerNanosecond_;
    const auto delta = static_cast<std::int64_t>(offset);
    // A stamp from before tick zero would wrap to a huge value.
    if (delta < 0 && static_cast<std::uint64_t>(-delta) > anchorTicks_) return 0;
    // A negative delta subtracts through unsigned wraparound: 1000 ticks and -200 give 800.
    return anchorTicks_ + static_cast<std::uint64_t>(delta);
}

std::timespec KernelTimeConverter::wallTime(std::uint64_t monotonicNanoseconds) {
    renewFor(monotonicNanoseconds);
    // Signed, so stamps older than the anchor land before its wall time.
    const std::int64_t wall = anchorWallNanoseconds_ + (static_cast<std::int64_t>(monotonicNanoseconds) -
                                                        static_cast<std::int64_t>(anchorMonotonic_));
    return std::timespec{static_cast<std::time_t>(wall / 1'000'000'000), static_cast<long>(wall % 1'000'000'000)};
}

}  // namespace lodestar
