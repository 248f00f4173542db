#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/content_filter/linux/host_names/dns_query_tracker.h"

namespace lodestar {
namespace {

constexpr std::uint64_t second = 1'000'000'000;

DnsEndpoint v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port) {
    // The leading 4 is the address family. Address bytes beyond the four listed are zeroed by the
    // aggregate initialisation, which keeps whole-address comparison predictable.
    return DnsEndpoint{4, {a, b, c, d}, port};
}

// A stub on 192.0.2.10:40000 asking the resolver on 192.0.2.53 for www.example.com.
DnsExchange askedWithId(std::uint16_t id) {
    // The client comes first and the server second, for answers as well as queries. Type 1 and
    // class 1 are A and IN.
    return DnsExchange{v4(192, 0, 2, 10, 40000), v4(192, 0, 2, 53, 53), DnsQuery{id, "www.example.com", 1, 1}};
}
const DnsExchange asked = askedWithId(0x4242);

struct TrackerTest : ::testing::Test {
    // Uptime starts at 5 s, given in nanoseconds. Each test gets a fresh fixture and so a fresh
    // clock, but the blocks inside one test share it and carry on from wherever the previous block
    // left it.
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(Date{700'000'000.0}, 5 * second);
};

TEST_F(TrackerTest, AnAnswerMatchesOnlyWhenEverythingAboutItMatchesTheQuery) {
    struct Case {
        const char* what;
        // Edits a copy of the asked exchange, so a case names just the fields in which its answer
        // differs from the query.
        std::function<void(DnsExchange&)> change;
        bool matches;
    };
    // Apart from the first and last, each case alters a single aspect, which pins a miss to that
    // aspect. Flipping the low id bit turns 0x4242 into 0x4243; type 28 is AAAA. The swapped case
    // shows that direction counts: an answer must be described with the client still first.
    const std::vector<Case> cases = {
        {"the answer to the query", [](DnsExchange&) {}, true},
        {"another transaction id", [](DnsExchange& e) { e.query.id ^= 1; }, false},
        {"another name", [](DnsExchange& e) { e.query.name = "www.example.org"; }, false},
        {"another type", [](DnsExchange& e) { e.query.type = 28; }, false},
        {"another class", [](DnsExchange& e) { e.query.questionClass = 3; }, false},
        {"to another client address", [](DnsExchange& e) { e.client.address[3] = 11; }, false},
        {"to another client port", [](DnsExchange& e) { e.client.port = 40001; }, false},
        {"from another server address", [](DnsExchange& e) { e.server.address[3] = 54; }, false},
        {"from another server port", [](DnsExchange& e) { e.server.port = 5353; }, false},
        {"the same bytes as IPv6", [](DnsExchange& e) { e.client.family = e.server.family = 6; }, false},
        {"client and server swapped", [](DnsExchange& e) { std::swap(e.client, e.server); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DnsQueryTracker tracker(clock);
        tracker.noteQuery(asked);
        DnsExchange answer = asked;
        c.change(answer);
        // A match also removes the query, which the next call relies on: it must fail after a
        // match and succeed after a miss.
        EXPECT_EQ(tracker.takeAnswer(answer), c.matches);
        // A forgery that misses leaves the query for its real answer.
        EXPECT_EQ(tracker.takeAnswer(asked), !c.matches);
        DnsQueryTrackerCounters expected;
        // The totals are the same for both kinds of case, because a rejected answer moves no
        // counter.
        expected.noted = 1;
        expected.answered = 1;
        EXPECT_EQ(tracker.counters(), expected);
        EXPECT_EQ(tracker.pending(), 0u);
    }
}

TEST_F(TrackerTest, AnAnswerConsumesItsQuery) {
    DnsQueryTracker tracker(clock);
    EXPECT_FALSE(tracker.takeAnswer(asked)) << "nothing was asked yet";
    tracker.noteQuery(asked);
    // Differs from the first query in the id alone, and the two are still held and answered
    // independently.
    tracker.noteQuery(askedWithId(7));
    EXPECT_TRUE(tracker.takeAnswer(asked));
    EXPECT_FALSE(tracker.takeAnswer(asked)) << "a second answer to the same query";
    EXPECT_TRUE(tracker.takeAnswer(askedWithId(7)));
    // Asked again, answered again.
    tracker.noteQuery(asked);
    EXPECT_TRUE(tracker.takeAnswer(asked));
    DnsQueryTrackerCounters expected;
    // Three notes and three matches; the two refused answers leave no trace in the counters.
    expected.noted = 3;
    expected.answered = 3;
    EXPECT_EQ(tracker.counters(), expected);
    EXPECT_EQ(tracker.pending(), 0u);
}

TEST_F(TrackerTest, AQueryWaitsForItsWindowOnly) {
    const std::uint64_t window = dnsQueryWindowNanoseconds;
    {
        SCOPED_TRACE("answered on the last nanosecond of the window");
        DnsQueryTracker tracker(clock);
        tracker.noteQuery(asked);
        // The window is half open: an answer at window - 1 ns still matches, one at exactly window
        // does not.
        clock->setUptimeNanoseconds(clock->uptimeNanoseconds() + window - 1);
        EXPECT_TRUE(tracker.takeAnswer(asked));
    }
    {
        SCOPED_TRACE("answered as the window closes");
        DnsQueryTracker tracker(clock);
        tracker.noteQuery(asked);
        clock->setUptimeNanoseconds(clock->uptimeNanoseconds() + window);
        EXPECT_FALSE(tracker.takeAnswer(asked));
        DnsQueryTrackerCounters expected;
        expected.noted = 1;
        // The refused call itself clears the old query and counts it as expired, so nothing is
        // left pending.
        expected.expired = 1;
        EXPECT_EQ(tracker.counters(), expected);
        EXPECT_EQ(tracker.pending(), 0u);
    }
    {
        SCOPED_TRACE("a retry starts the window over");
        DnsQueryTracker tracker(clock);
        tracker.noteQuery(asked);
        clock->setUptimeNanoseconds(clock->uptimeNanoseconds() + window - second);
        tracker.noteQuery(asked);
        // This is 2 * window - 2 s after the first query but window - 1 s after the retry, so the
        // match depends on the retry having renewed the expiry.
        clock->setUptimeNanoseconds(clock->uptimeNanoseconds() + window - second);
        EXPECT_TRUE(tracker.takeAnswer(asked));
        DnsQueryTrackerCounters expected;
        // Asking again while the query is pending counts as repeated, not as a second noted.
        expected.noted = 1;
        expected.repeated = 1;
        expected.answered = 1;
        EXPECT_EQ(tracker.counters(), expected);
    }
    {
        SCOPED_TRACE("expired queries are cleared by the next call, whatever it is");
        // A window of 2 s and room for 16 queries, so expiry is what removes entries here and not
        // the bound.
        DnsQueryTracker tracker(clock, DnsQueryTrackerLimits{2 * second, 16});
        tracker.noteQuery(askedWithId(1));
        tracker.noteQuery(askedWithId(2));
        clock->advance(1.0);
        tracker.noteQuery(askedWithId(3));
        clock->advance(1.0);
        // Ids 1 and 2 are now exactly 2 s old and past their window, yet still counted: reading
        // the pending count clears nothing.
        EXPECT_EQ(tracker.pending(), 3u);
        // Id 9 was not asked, so the call fails, but it still sweeps out ids 1 and 2. Id 3 is 1 s
        // old and stays.
        EXPECT_FALSE(tracker.takeAnswer(askedWithId(9)));
        EXPECT_EQ(tracker.pending(), 1u);
        EXPECT_EQ(tracker.counters().expired, 2u);
        EXPECT_TRUE(tracker.takeAnswer(askedWithId(3)));
    }
}

TEST_F(TrackerTest, PastTheBoundTheQueryExpiringSoonestGoes) {
    {
        SCOPED_TRACE("the oldest goes");
        DnsQueryTracker tracker(clock, DnsQueryTrackerLimits{dnsQueryWindowNanoseconds, 3});
        for (std::uint16_t id = 1; id <= 4; ++id) {
            tracker.noteQuery(askedWithId(id));
            // One millisecond between queries gives each its own expiry, so which one goes first
            // is not left to a tie.
            clock->advance(0.001);
        }
        EXPECT_EQ(tracker.pending(), 3u);
        EXPECT_FALSE(tracker.takeAnswer(askedWithId(1)));
        for (std::uint16_t id = 2; id <= 4; ++id) EXPECT_TRUE(tracker.takeAnswer(askedWithId(id))) << id;
        DnsQueryTrackerCounters expected;
        // The numbers balance: four noted are three answered plus one evicted. Eviction is kept
        // apart from expiry.
        expected.noted = 4;
        expected.answered = 3;
        expected.evicted = 1;
        EXPECT_EQ(tracker.counters(), expected);
    }
    {
        SCOPED_TRACE("a retry is young again");
        DnsQueryTracker tracker(clock, DnsQueryTrackerLimits{dnsQueryWindowNanoseconds, 3});
        // The second 1 is a retry and renews that query, leaving 2 as the soonest to expire when 4
        // needs room. Without the renewal, 1 would go instead.
        for (const std::uint16_t id : {1, 2, 3, 1, 4}) {
            tracker.noteQuery(askedWithId(id));
            clock->advance(0.001);
        }
        EXPECT_FALSE(tracker.takeAnswer(askedWithId(2)));
        for (const std::uint16_t id : {1, 3, 4}) EXPECT_TRUE(tracker.takeAnswer(askedWithId(id))) << id;
        EXPECT_EQ(tracker.counters().evicted, 1u);
        EXPECT_EQ(tracker.counters().repeated, 1u);
    }
    {
        SCOPED_TRACE("the default bound");
        DnsQueryTracker tracker(clock);
        // The loop below needs one id more than the bound. If ids wrapped round in 16 bits, a
        // later query would count as a retry of an earlier one and nothing would be evicted.
        static_assert(dnsMaxPendingQueries < 0xFFFF, "one transaction id each");
        for (std::size_t id = 0; id <= dnsMaxPendingQueries; ++id) {
            tracker.noteQuery(askedWithId(static_cast<std::uint16_t>(id)));
        }
        EXPECT_EQ(tracker.pending(), dnsMaxPendingQueries);
        EXPECT_EQ(tracker.counters().evicted, 1u);
        // The clock stood still during the loop, so all expiries are equal; the tie goes against
        // the query noted first.
        EXPECT_FALSE(tracker.takeAnswer(askedWithId(0)));
    }
}

}  // namespace
}  // namespace lodestar
