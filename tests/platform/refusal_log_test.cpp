// Refused clients in the log: one line a second per cause at most, the
// next one telling how many were folded in.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/xpc/linux/refusal_log.h"

namespace lodestar {
namespace {

using namespace std::chrono_literals;

TEST(RefusalLog, ABurstIsOneLineAndTheNextSaysHowManyItFolded) {
    auto sink = std::make_shared<CapturingLogSink>();
    auto now = std::chrono::steady_clock::time_point{} + 100s;
    RefusalLog log(Logger("com.example.observer", "admission", sink), [&] { return now; });
    const auto messages = [&] {
        std::vector<std::string> lines;
        for (const auto& entry : sink->entries()) lines.push_back(entry.message);
        return lines;
    };
    for (int i = 0; i < 50; ++i) log.refused("its code signature does not satisfy the requirement", "pid 7");
    log.refused("every connection is taken", "pid 8");  // another cause has its own second
    ASSERT_EQ(messages(), (std::vector<std::string>{
                              "Refused a client (pid 7): its code signature does not satisfy the requirement",
                              "Refused a client (pid 8): every connection is taken",
                          }));
    now += 999ms;
    log.refused("its code signature does not satisfy the requirement", "pid 9");
    EXPECT_EQ(messages().size(), 2u);
    now += 1ms;
    log.refused("its code signature does not satisfy the requirement", "pid 10");
    ASSERT_EQ(messages().size(), 3u);
    EXPECT_EQ(messages().back(),
              "Refused a client (pid 10): its code signature does not satisfy the requirement (and 50 more refused so "
              "since the last line)");
    EXPECT_EQ(sink->entries().back().category, "admission");
    EXPECT_EQ(sink->entries().back().level, LogLevel::error);
}

}  // namespace
}  // namespace lodestar
