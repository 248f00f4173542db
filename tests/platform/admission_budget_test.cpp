#include "platform/xpc/linux/admission_budget.h"

#include <gtest/gtest.h>

namespace lodestar {
namespace {

using namespace std::chrono_literals;

TEST(AdmissionBudget, EachUserSpendsTheirOwnBucketWhichRefillsUpToTheBurst) {
    auto now = std::chrono::steady_clock::time_point{} + 1h;
    AdmissionBudget budget(100, 300, [&now] { return now; });

    EXPECT_TRUE(budget.take(1000, 300));  // a full burst at once
    EXPECT_FALSE(budget.take(1000, 1));
    EXPECT_TRUE(budget.take(1001, 300));  // another user is untouched
    EXPECT_TRUE(budget.take(0, 250));

    now += 1500ms;  // 150 bytes back
    EXPECT_FALSE(budget.take(1000, 151));
    EXPECT_TRUE(budget.take(1000, 150));

    now += 1h;  // refilled to the burst, no further
    EXPECT_FALSE(budget.take(1000, 301));
    EXPECT_TRUE(budget.take(1000, 300));

    // A refused request takes nothing.
    now += 1s;
    EXPECT_FALSE(budget.take(1000, 101));
    EXPECT_TRUE(budget.take(1000, 100));
}

TEST(AdmissionBudget, ASpentUserStaysSpentWhileManyOthersComeAndGo) {
    auto now = std::chrono::steady_clock::time_point{} + 1h;
    AdmissionBudget budget(1, 10, [&now] { return now; });
    ASSERT_TRUE(budget.take(7, 10));
    // Thousands of other users come and go; the spent user's bucket is
    // not dropped (and so refilled) to make room for them, whether the
    // others are still spending or long since full again.
    for (std::uint32_t user = 10000; user < 14000; ++user) ASSERT_TRUE(budget.take(user, 1));
    EXPECT_FALSE(budget.take(7, 1));
    now += 9s;
    for (std::uint32_t user = 20000; user < 24000; ++user) ASSERT_TRUE(budget.take(user, 10));
    EXPECT_TRUE(budget.take(7, 9));
    EXPECT_FALSE(budget.take(7, 1));
}

}  // namespace
}  // namespace lodestar
