#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "network/network_traffic_ledger.h"
#include "platform/system/clock.h"

namespace lodestar {
namespace {

NEFilterTrafficCount counter(std::uint64_t key, std::uint64_t bytesIn, std::uint64_t created = 1) {
    NEFilterTrafficCount count;
    count.key = key;
    count.bytesIn = bytesIn;
    count.packetsIn = 1;
    count.created = created;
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
    const auto page = ledger.snapshot(501);
    if (!page) return 0;
    for (const NetworkAppTraffic& traffic : page->apps) {
        if (traffic.source && traffic.source->signingID == signingID) return traffic.bytesIn;
    }
    return 0;
}

// What the platform's reads cannot be trusted to be: a counter twice in one
// read, a read missing counters, more counters than the kernel keeps, a
// counter made again, counters dropped before any flow named them.
TEST(NetworkTrafficLedger, CountsEachGainOnceWhateverTheReadsAre) {
    const auto clock = std::make_shared<ManualClock>(Date{0}, 0);
    NetworkTrafficLedger ledger(clock);
    // Read once now; the clock stands still, so the reads below are the test's own.
    ledger.setCountSource([] { return std::optional<std::vector<NEFilterTrafficCount>>(std::vector<NEFilterTrafficCount>{}); });
    ASSERT_TRUE(ledger.snapshot(501).has_value());
    const Date at{0};
    ledger.noteFlow(1, app("curl"));
    ledger.add({counter(1, 100), counter(1, 100)}, at);
    EXPECT_EQ(bytesInOf(ledger, "curl"), 100u) << "the same counter twice in one read";
    ledger.add({}, at);
    ledger.add({counter(1, 150)}, at);
    EXPECT_EQ(bytesInOf(ledger, "curl"), 150u) << "a read that missed the counter counts nothing twice";
    ledger.add({counter(1, 30, 2)}, at);
    EXPECT_EQ(bytesInOf(ledger, "curl"), 180u) << "a counter made again brings only what it has";

    std::vector<NEFilterTrafficCount> flood{counter(1, 180, 2)};
    for (std::uint64_t key = 2; key < 2 + NetworkTrafficLedger::keyLimit + 10; ++key) flood.push_back(counter(key, 7));
    ledger.add(flood, at);
    // Beyond the bound nothing was taken, so a flow naming such a counter
    // finds nothing waiting; one within it had its bytes waiting.
    ledger.noteFlow(2 + NetworkTrafficLedger::keyLimit + 5, app("late"));
    EXPECT_EQ(bytesInOf(ledger, "late"), 0u);
    ledger.noteFlow(5, app("early"));
    EXPECT_EQ(bytesInOf(ledger, "early"), 7u);
    EXPECT_EQ(bytesInOf(ledger, "curl"), 330u);

    // Counters missing for a minute of reads are forgotten, and what waited
    // on them is lost, once.
    for (std::uint32_t read = 0; read < NetworkTrafficLedger::missedReadLimit; ++read) ledger.add({counter(1, 180, 2)}, at);
    EXPECT_EQ(ledger.unattributedBytes(), 7u * (NetworkTrafficLedger::keyLimit - 2));
    EXPECT_EQ(bytesInOf(ledger, "curl"), 330u);

    // A counter's key never names an account's sockets of no program.
    ledger.noteFlow(1ULL << 63 | 501, app("forged"));
    NEFilterTrafficCount unowned;
    unowned.unownedUser = 501;
    unowned.bytesIn = 3;
    ledger.add({counter(1, 180, 2), unowned}, at);
    EXPECT_EQ(bytesInOf(ledger, "forged"), 0u);
}

}  // namespace
}  // namespace lodestar
