#include <time.h>

#include "platform/system/clock.h"

namespace lodestar {

namespace {

std::int64_t readNanoseconds(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

class SystemClock final : public Clock {
public:
    Date now() const override { return Date::fromUnixNanoseconds(readNanoseconds(CLOCK_REALTIME)); }
    std::uint64_t uptimeNanoseconds() const override {
        return static_cast<std::uint64_t>(readNanoseconds(CLOCK_MONOTONIC));
    }
    // Ticks are monotonic nanoseconds: timebase 1/1.
    std::uint64_t mach_absolute_time() const override { return uptimeNanoseconds(); }
    mach_timebase_info_data_t mach_timebase_info() const override { return {1, 1}; }
};

}  // namespace

std::shared_ptr<const Clock> systemClock() {
    static const std::shared_ptr<const Clock> clock = std::make_shared<SystemClock>();
    return clock;
}

}  // namespace lodestar
