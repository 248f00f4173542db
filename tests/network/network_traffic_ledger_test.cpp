#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "network/network_traffic_ledger.h"
#include "platform/system/clock.h"

namespace lodestar {
namespace {

NEFilterTrafficCount counter(std::uint64_t key, std::uint64_t bytesIn) {
    NEFilterTrafficCount count;
    count.key = key;
    count.bytesIn = bytesIn;
    count.packetsIn = 1;
    return count;
}

NetworkSource app(const char* signingID) {
    NetworkSource source;
    source.userID = 501;
    source.pid = 40;
    source.executable = std::string("/usr/bin/") + signingID;
    source.signingID = signingID;
    return source;
}

std::uint64_t bytesInOf(NetworkTrafficLedger& ledger, const char* signingID) {
    for (const NetworkAppTraffic& traffic : ledger.snapshot(501).value_or(std::vector<NetworkAppTraffic>{})) {
        if (traffic.source && traffic.source->signingID == signingID) return traffic.bytesIn;
    }
    return 0;
}

// What the platform's reads cannot be trusted to be: a counter twice in one
// read, more counters than the kernel keeps, counters dropped before any
// flow named them.
TEST(NetworkTrafficLedger, CountsEachGainOnceAndStaysBounded) {
    NetworkTrafficLedger ledger(std::make_shared<ManualClock>(Date{0}, 0));
    // Read once now; the clock stands still, so the reads below are the test's own.
    ledger.setCountSource([] { return std::vector<NEFilterTrafficCount>{}; });
    ASSERT_TRUE(ledger.snapshot(501).has_value());
    ledger.noteFlow(1, app("curl"));
    ledger.add({counter(1, 100), counter(1, 100)});
    EXPECT_EQ(bytesInOf(ledger, "curl"), 100u);

    std::vector<NEFilterTrafficCount> flood{counter(1, 100)};
    for (std::uint64_t key = 2; key < 2 + NetworkTrafficLedger::keyLimit + 10; ++key) flood.push_back(counter(key, 7));
    ledger.add(flood);
    // The counters beyond the bound were never taken, so a flow naming
    // one finds nothing waiting; one within it had its bytes waiting.
    ledger.noteFlow(2 + NetworkTrafficLedger::keyLimit + 5, app("late"));
    EXPECT_EQ(bytesInOf(ledger, "late"), 0u);
    ledger.noteFlow(5, app("early"));
    EXPECT_EQ(bytesInOf(ledger, "early"), 7u);

    // Counters gone from the next read lose what waited on them.
    ledger.add({counter(1, 150)});
    EXPECT_EQ(bytesInOf(ledger, "curl"), 150u);
    EXPECT_GE(ledger.unattributedBytes(), 7u * (NetworkTrafficLedger::keyLimit - 2));

    // A counter's key never names an account's older sockets.
    ledger.noteFlow(1ULL << 63 | 501, app("forged"));
    NEFilterTrafficCount unowned;
    unowned.unownedUser = 501;
    unowned.bytesIn = 3;
    ledger.add({counter(1, 150), unowned});
    EXPECT_EQ(bytesInOf(ledger, "forged"), 0u);
}

}  // namespace
}  // namespace lodestar
