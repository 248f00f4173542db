// Kernel event stamps as message times, from an anchor that is read once
// and renewed only when events move a second away from it.
#include <gtest/gtest.h>

#include <memory>

#include "platform/endpoint_security/linux/kernel_time.h"

namespace lodestar {
namespace {

constexpr std::uint64_t second = 1'000'000'000;

double unixSeconds(const std::timespec& t) { return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9; }

// 125/3 ns per tick: about a 24 MHz counter, so ticks and nanoseconds differ.
std::shared_ptr<ManualClock> counterClock() {
    auto clock = std::make_shared<ManualClock>(Date::fromUnixSeconds(1'800'000'000.0), 500 * second);
    clock->setTimebase(125, 3);
    return clock;
}

struct KernelTimeTest : ::testing::Test {
    std::shared_ptr<ManualClock> clock = counterClock();
    KernelTimeConverter converter{clock};
};

TEST_F(KernelTimeTest, StampsNearTheAnchorConvertAtTheClocksRates) {
    const struct {
        std::int64_t offsetNanoseconds;  // event stamp relative to the clock's uptime
    } cases[] = {{0}, {-250'000'000}, {750'000'000}, {-999'000'000}};
    for (const auto& c : cases) {
        const std::uint64_t stamp = 500 * second + static_cast<std::uint64_t>(c.offsetNanoseconds);
        const std::uint64_t expectedTicks = stamp * 3 / 125;
        EXPECT_NEAR(static_cast<double>(converter.machTime(stamp)), static_cast<double>(expectedTicks), 1.0)
            << c.offsetNanoseconds;
        EXPECT_NEAR(unixSeconds(converter.wallTime(stamp)), 1'800'000'000.0 + c.offsetNanoseconds / 1e9, 1e-6)
            << c.offsetNanoseconds;
    }
}

TEST_F(KernelTimeTest, TheAnchorIsRenewedOnlyWhenEventsMoveASecondAway) {
    converter.machTime(500 * second);  // anchored here
    // The wall clock is set forward by a minute; uptime does not move.
    clock->setNow(Date::fromUnixSeconds(1'800'000'060.0));
    EXPECT_NEAR(unixSeconds(converter.wallTime(500 * second + 500'000'000)), 1'800'000'000.5, 1e-6)
        << "within a second of the anchor, no clock is read again";

    clock->setUptimeNanoseconds(510 * second);
    EXPECT_NEAR(unixSeconds(converter.wallTime(510 * second)), 1'800'000'060.0, 1e-6) << "renewed";
    EXPECT_NEAR(static_cast<double>(converter.machTime(510 * second)), static_cast<double>(510 * second * 3 / 125), 1.0);
}

TEST_F(KernelTimeTest, AStampBeforeTheCountersStartIsTickZero) {
    clock->setUptimeNanoseconds(second / 2);
    EXPECT_EQ(converter.machTime(0), 0u);
}

}  // namespace
}  // namespace lodestar
