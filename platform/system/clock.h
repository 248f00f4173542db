#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "platform/system/date.h"

namespace lodestar {

// Ticks of mach_absolute_time times numer / denom are nanoseconds. Either
// term may need all 32 bits, so convert in 128-bit or floating arithmetic.
struct mach_timebase_info_data_t {
    std::uint32_t numer = 1;
    std::uint32_t denom = 1;
};

// The kernel clocks the observers read. Injected so that tests control time.
class Clock {
public:
    virtual ~Clock() = default;
    // Wall-clock time.
    virtual Date now() const = 0;
    // Monotonic time since boot, nanoseconds; never runs backwards.
    virtual std::uint64_t uptimeNanoseconds() const = 0;
    // Monotonic ticks for the delivery handler's own timing.
    virtual std::uint64_t mach_absolute_time() const = 0;
    virtual mach_timebase_info_data_t mach_timebase_info() const = 0;
};

// The machine's own clocks.
std::shared_ptr<const Clock> systemClock();

// A clock that moves only when told to; safe to read and set from several threads.
class ManualClock final : public Clock {
public:
    explicit ManualClock(Date start = Date{0.0}, std::uint64_t uptime = 0)
        : wall_(start.secondsSinceReferenceDate), uptime_(uptime) {}

    Date now() const override { return Date{wall_.load(std::memory_order_relaxed)}; }
    std::uint64_t uptimeNanoseconds() const override { return uptime_.load(std::memory_order_relaxed); }
    // Ticks are the uptime reading divided by the timebase, so a test that
    // sets the timebase still sees ticks convert back to its nanoseconds.
    std::uint64_t mach_absolute_time() const override {
        return uptime_.load(std::memory_order_relaxed) * denom_.load(std::memory_order_relaxed) /
               numer_.load(std::memory_order_relaxed);
    }
    mach_timebase_info_data_t mach_timebase_info() const override {
        return {numer_.load(std::memory_order_relaxed), denom_.load(std::memory_order_relaxed)};
    }
    void setTimebase(std::uint32_t numer, std::uint32_t denom) {
        numer_.store(numer, std::memory_order_relaxed);
        denom_.store(denom, std::memory_order_relaxed);
    }

    void setNow(Date date) { wall_.store(date.secondsSinceReferenceDate, std::memory_order_relaxed); }
    // Moves the wall clock by seconds (backwards too, as a set-back clock
    // does); uptime moves only forwards.
    void advance(double seconds) {
        wall_.store(wall_.load(std::memory_order_relaxed) + seconds, std::memory_order_relaxed);
        if (seconds > 0) uptime_.fetch_add(static_cast<std::uint64_t>(seconds * 1e9), std::memory_order_relaxed);
    }
    void setUptimeNanoseconds(std::uint64_t value) { uptime_.store(value, std::memory_order_relaxed); }

private:
    std::atomic<double> wall_;
    std::atomic<std::uint64_t> uptime_;
    std::atomic<std::uint32_t> numer_{1};
    std::atomic<std::uint32_t> denom_{1};
};

}  // namespace lodestar
