#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/system/clock.h"
#include "platform/system/timebase.h"

namespace lodestar {
namespace {

long double nanosecondsPerTick(mach_timebase_info_data_t timebase) {
    return static_cast<long double>(timebase.numer) / static_cast<long double>(timebase.denom);
}

TEST(Timebase, ApproximatesNanosecondsPerTickWithinThirtyTwoBitTerms) {
    // Terms of 32 bits bring the best fraction within about 2^-32 (2.3e-10)
    // of the ratio, relative; this bound leaves room for rounding only.
    constexpr long double relativeBound = 1e-9L;
    const struct {
        const char* name;
        std::uint64_t nanoseconds;
        std::uint64_t ticks;
        std::optional<mach_timebase_info_data_t> exact;
    } cases[] = {
        {"1 GHz", 1'000'000'000, 1'000'000'000, mach_timebase_info_data_t{1, 1}},
        {"2.5 GHz", 1'000'000'000, 2'500'000'000, mach_timebase_info_data_t{2, 5}},
        {"2.994 GHz", 1'000'000'000, 2'994'000'000, mach_timebase_info_data_t{500, 1497}},
        {"1995.312 MHz", 1'000'000'000, 1'995'312'000, mach_timebase_info_data_t{62'500, 124'707}},
        {"24 MHz: more than a nanosecond a tick", 1'000'000'000, 24'000'000, mach_timebase_info_data_t{125, 3}},
        {"terms beyond 32 bits that reduce", 3ull << 40, 7ull << 40, mach_timebase_info_data_t{3, 7}},
        {"measured over 5 s at 2.994 GHz", 5'000'000'017, 14'970'000'000'049, std::nullopt},
        {"terms that fit as they are", 40'000'013, 79'812'481, mach_timebase_info_data_t{40'000'013, 79'812'481}},
        {"measured over 2 days at 24 MHz", 172'800'000'000'041, 4'147'200'000'003, std::nullopt},
    };
    for (const auto& c : cases) {
        const mach_timebase_info_data_t timebase = timebaseApproximating(c.nanoseconds, c.ticks);
        ASSERT_NE(timebase.numer, 0u) << c.name;
        ASSERT_NE(timebase.denom, 0u) << c.name;
        if (c.exact) {
            EXPECT_EQ(timebase.numer, c.exact->numer) << c.name;
            EXPECT_EQ(timebase.denom, c.exact->denom) << c.name;
        }
        const long double wanted = static_cast<long double>(c.nanoseconds) / static_cast<long double>(c.ticks);
        EXPECT_LT(std::fabs(nanosecondsPerTick(timebase) / wanted - 1.0L), relativeBound) << c.name;
    }
}

std::int64_t monotonicNanoseconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// A tick reading with the CLOCK_MONOTONIC readings taken just before and
// after it, so that a thread preempted in between widens the bracket
// instead of skewing the comparison.
struct BracketedTicks {
    std::int64_t before;
    std::uint64_t ticks;
    std::int64_t after;
};

BracketedTicks bracketedTicks(const Clock& clock) {
    const std::int64_t before = monotonicNanoseconds();
    const std::uint64_t ticks = clock.mach_absolute_time();
    return {before, ticks, monotonicNanoseconds()};
}

TEST(SystemClock, TicksTimesTimebaseTrackMonotonicTime) {
    constexpr long double tolerance = 0.01;
    const auto clock = systemClock();
    const BracketedTicks start = bracketedTicks(*clock);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const BracketedTicks end = bracketedTicks(*clock);

    ASSERT_GT(end.ticks, start.ticks);
    const long double elapsed =
        static_cast<long double>(end.ticks - start.ticks) * nanosecondsPerTick(clock->mach_timebase_info());
    // The time between the two tick readings lies within the brackets.
    EXPECT_GE(elapsed, static_cast<long double>(end.before - start.after) * (1 - tolerance));
    EXPECT_LE(elapsed, static_cast<long double>(end.after - start.before) * (1 + tolerance));
}

// Pins the calling thread to the nth CPU it may run on, if there is one.
void pinToAllowedCpu(int n) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, &allowed) || n-- > 0) continue;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        pthread_setaffinity_np(pthread_self(), sizeof one, &one);
        return;
    }
}

TEST(SystemClock, TicksNeverRunBackwardsAcrossThreads) {
    constexpr int readingsPerThread = 200'000;
    const auto clock = systemClock();
    // The largest tick any thread has read; each reading must not be below
    // the value seen just before it, whichever thread (and CPU) stored it.
    std::atomic<std::uint64_t> latest{0};
    std::atomic<int> backwards{0};
    auto reader = [&](int cpu) {
        pinToAllowedCpu(cpu);
        for (int i = 0; i < readingsPerThread; ++i) {
            std::uint64_t seen = latest.load(std::memory_order_acquire);
            const std::uint64_t ticks = clock->mach_absolute_time();
            if (ticks < seen) backwards.fetch_add(1, std::memory_order_relaxed);
            while (seen < ticks && !latest.compare_exchange_weak(seen, ticks, std::memory_order_acq_rel)) {
            }
        }
    };
    std::thread first(reader, 0);
    std::thread second(reader, 1);
    first.join();
    second.join();
    EXPECT_EQ(backwards.load(), 0);
}

}  // namespace
}  // namespace lodestar
