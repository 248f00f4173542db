#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "core/lock_wait.h"

namespace lodestar {
namespace {

// Uptime that steps by a fixed amount at each reading and counts them, so
// a measured wait is exact however the threads are scheduled.
class SteppingClock final : public Clock {
public:
    Date now() const override { return Date{}; }
    std::uint64_t uptimeNanoseconds() const override {
        return step * (readings.fetch_add(1, std::memory_order_acq_rel) + 1);
    }
    std::uint64_t mach_absolute_time() const override { return uptimeNanoseconds(); }
    mach_timebase_info_data_t mach_timebase_info() const override { return {1, 1}; }

    static constexpr std::uint64_t step = 250;
    mutable std::atomic<std::uint64_t> readings{0};
};

TEST(LockTimingContention, AFreeLockIsTakenWithoutReadingTheClock) {
    SteppingClock clock;
    std::mutex mutex;
    std::unique_lock guard(mutex, std::defer_lock);
    EXPECT_EQ(lockTimingContention(guard, clock), 0u);
    EXPECT_TRUE(guard.owns_lock());
    EXPECT_EQ(clock.readings.load(), 0u);
}

TEST(LockTimingContention, AContendedLockIsTimedUntilHeld) {
    SteppingClock clock;
    std::mutex mutex;
    std::unique_lock holder(mutex);
    std::uint64_t waited = 0;
    std::thread waiter([&] {
        std::unique_lock guard(mutex, std::defer_lock);
        waited = lockTimingContention(guard, clock);
    });
    // The first reading is taken only after the attempt failed.
    while (clock.readings.load() == 0) std::this_thread::yield();
    holder.unlock();
    waiter.join();
    EXPECT_EQ(clock.readings.load(), 2u);
    EXPECT_EQ(waited, SteppingClock::step);
}

}  // namespace
}  // namespace lodestar
