// Refused clients in the log: one line a second per check at most, the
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
    const auto who = [](std::string peer) { return [peer] { return peer; }; };
    for (int i = 0; i < 50; ++i) {
        log.refused("signature", "its code signature does not satisfy the requirement", who("pid 7"));
    }
    log.refused("slots", "every connection is taken", who("pid 8"));  // another check has its own second
    ASSERT_EQ(messages(), (std::vector<std::string>{
                              "Refused a client (pid 7): its code signature does not satisfy the requirement",
                              "Refused a client (pid 8): every connection is taken",
                          }));
    now += 999ms;
    log.refused("signature", "its code signature does not satisfy the requirement", who("pid 9"));
    EXPECT_EQ(messages().size(), 2u);
    now += 1ms;
    log.refused("signature", "its code signature does not satisfy the requirement", who("pid 10"));
    ASSERT_EQ(messages().size(), 3u);
    EXPECT_EQ(messages().back(),
              "Refused a client (pid 10): its code signature does not satisfy the requirement (and 50 more refused so "
              "since the last line)");
    EXPECT_EQ(sink->entries().back().category, "admission");
    EXPECT_EQ(sink->entries().back().level, LogLevel::error);

    // What a peer chose (its path) cannot forge another line.
    now += 5s;
    log.refused("code", "runs code from /tmp/x\nRefused nothing", who("pid 11, uid 0, /tmp/a\rb"));
    EXPECT_EQ(messages().back(), "Refused a client (pid 11, uid 0, /tmp/a?b): runs code from /tmp/x?Refused nothing");
}

}  // namespace
}  // namespace lodestar
