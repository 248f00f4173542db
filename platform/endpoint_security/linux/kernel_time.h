#pragma once

#include <cstdint>
#include <ctime>
#include <memory>

#include "platform/system/clock.h"

namespace lodestar {

// The kernel stamps its events with CLOCK_MONOTONIC nanoseconds; messages
// carry mach_absolute_time ticks and the wall clock. Converts one to the
// others from an anchor (one reading of each clock) renewed when an event
// is more than a second of event time past it, so stamping a message reads
// no clock. Not synchronised: one reader thread owns it.
class KernelTimeConverter {
public:
    static constexpr std::uint64_t anchorLifetimeNanoseconds = 1'000'000'000;

    explicit KernelTimeConverter(std::shared_ptr<const Clock> clock);

    std::uint64_t machTime(std::uint64_t monotonicNanoseconds);
    std::timespec wallTime(std::uint64_t monotonicNanoseconds);

private:
    void renewFor(std::uint64_t monotonicNanoseconds);

    std::shared_ptr<const Clock> clock_;
    double ticksPerNanosecond_;
    std::uint64_t anchorMonotonic_ = 0;
    std::uint64_t anchorTicks_ = 0;
    std::int64_t anchorWallNanoseconds_ = 0;  // since 1970
    bool anchored_ = false;
};

}  // namespace lodestar
