/*
 * Checks the journal that stores connection events and hands them out in pages, one user at a
 * time. append numbers the events from 1, and snapshot returns those after a given cursor that
 * belong to the asking user, along with the sensor state and a cursor for the next call. All
 * users' events share one ring of fixed capacity, so the oldest are lost when it is full.
 * resetSession begins a new, empty session.
 */
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "network/network_observation_journal.h"
#include "tests/support/network_builders.h"

namespace lodestar {
namespace {

using testing::makeFlow;

class NetworkJournalTest : public ::testing::Test {
protected:
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(Date{800'000'000.0});

    std::unique_ptr<NetworkObservationJournal> journal(std::int64_t capacity = networkJournalCapacity) {
        return std::make_unique<NetworkObservationJournal>(capacity, clock);
    }
    // The two users decide different things: the flow's own user decides who sees the event, the
    // socket process's user whether that part is shown.
    static NetworkConnectionEvent flowWithSocketProcess(std::uint32_t userID, std::uint32_t socketUserID) {
        NetworkConnectionEvent event = makeFlow(userID);
        event.socketProcess = NetworkSource{};
        event.socketProcess->userID = socketUserID;
        event.socketProcess->pid = 77;
        event.socketProcess->pidVersion = 3;
        return event;
    }
    static std::vector<std::uint64_t> ids(const NetworkObservationSnapshot& s) {
        std::vector<std::uint64_t> seen;
        for (const auto& event : s.events) seen.push_back(event.id);
        return seen;
    }
};

TEST_F(NetworkJournalTest, NewJournalReportsItsInitialState) {
    const auto j = journal();
    const NetworkObservationSnapshot s = j->snapshot(0, 501, snapshotPageLimit);
    EXPECT_EQ(s.protocolVersion, 3);
    EXPECT_EQ(s.state, NetworkSensorState::starting);
    EXPECT_EQ(s.detail, "The network provider has not started.");
    EXPECT_TRUE(s.events.empty());
    EXPECT_EQ(s.cursor, 0u);
    EXPECT_FALSE(s.hasMore);
    EXPECT_FALSE(s.historyTruncated);
    EXPECT_FALSE(s.startedAt);
    EXPECT_FALSE(s.policy);
    EXPECT_EQ(s.heartbeat, clock->now());
}

TEST_F(NetworkJournalTest, ResetSessionStartsOverWithTheSettingsDetail) {
    const auto j = journal();
    j->updateState(NetworkSensorState::observing, "Observing.");
    for (int i = 0; i < 3; ++i) j->append(makeFlow());
    const Uuid before = j->snapshot(0, 501, 128).sessionID;

    j->resetSession();
    const NetworkObservationSnapshot s = j->snapshot(0, 501, 128);
    EXPECT_NE(s.sessionID, before);
    EXPECT_TRUE(s.events.empty());
    EXPECT_EQ(s.cursor, 0u);
    EXPECT_FALSE(s.startedAt);
    EXPECT_EQ(s.state, NetworkSensorState::starting);
    EXPECT_EQ(s.detail, "Applying incoming and outgoing observation settings.");
    // Three events were numbered before the reset, so an id of 1 shows that the count began again.
    NetworkConnectionEvent event = makeFlow();
    event.id = 99;  // a producer's id is overwritten
    j->append(event);
    EXPECT_EQ(ids(j->snapshot(0, 501, 128)), (std::vector<std::uint64_t>{1}));
}

TEST_F(NetworkJournalTest, EnteringObservingRestampsStartedAtAndLeavingKeepsIt) {
    const auto j = journal();
    j->updateState(NetworkSensorState::observing, "a");
    clock->advance(5);
    j->updateState(NetworkSensorState::observing, "b");
    // Five seconds after the first entry. The second call finds the state already observing and
    // still stamps a new time, while the failure at ten seconds leaves it alone.
    const Date second = clock->now();
    clock->advance(5);
    j->updateState(NetworkSensorState::failed, "c");
    const NetworkObservationSnapshot s = j->snapshot(0, 501, 128);
    EXPECT_EQ(s.startedAt, second);
    EXPECT_EQ(s.state, NetworkSensorState::failed);
    EXPECT_EQ(s.detail, "c");
}

TEST_F(NetworkJournalTest, OnlyTheCallersOwnFlowsAreVisibleRootIncluded) {
    const auto j = journal();
    j->append(makeFlow(501));  // 1
    j->append(makeFlow(0));    // 2
    j->append(makeFlow(502));  // 3
    j->append(makeFlow(501));  // 4
    EXPECT_EQ(ids(j->snapshot(0, 501, 128)), (std::vector<std::uint64_t>{1, 4}));
    EXPECT_EQ(ids(j->snapshot(0, 502, 128)), (std::vector<std::uint64_t>{3}));
    EXPECT_EQ(ids(j->snapshot(0, 0, 128)), (std::vector<std::uint64_t>{2}));
    // The cursor still moves past flows the caller cannot see.
    EXPECT_EQ(j->snapshot(0, 502, 128).cursor, 4u);
}

TEST_F(NetworkJournalTest, ForeignSocketProcessIsRedactedInThePageOnly) {
    const auto j = journal();
    j->append(flowWithSocketProcess(501, 502));  // 1 another user's socket process
    j->append(flowWithSocketProcess(501, 0));    // 2 root's
    j->append(flowWithSocketProcess(501, 501));  // 3 own
    j->append(flowWithSocketProcess(0, 501));    // 4 root flow, user's socket process

    const NetworkObservationSnapshot user = j->snapshot(0, 501, 128);
    // A socket process is shown if it belongs to the caller or to root. Root as the caller gets no
    // wider view: event 4 loses user 501's process.
    ASSERT_EQ(ids(user), (std::vector<std::uint64_t>{1, 2, 3}));
    EXPECT_FALSE(user.events[0].socketProcess);
    ASSERT_TRUE(user.events[1].socketProcess);
    EXPECT_EQ(user.events[1].socketProcess->userID, 0u);
    ASSERT_TRUE(user.events[2].socketProcess);
    EXPECT_EQ(user.events[2].socketProcess->userID, 501u);
    // Everything else about the redacted flow is passed on unchanged.
    NetworkConnectionEvent expected = flowWithSocketProcess(501, 502);
    expected.id = 1;
    expected.socketProcess.reset();
    EXPECT_EQ(user.events[0], expected);

    // Owning the socket process of event 1 does not entitle user 502 to the flow.
    EXPECT_TRUE(j->snapshot(0, 502, 128).events.empty());
    const NetworkObservationSnapshot root = j->snapshot(0, 0, 128);
    ASSERT_EQ(ids(root), (std::vector<std::uint64_t>{4}));
    EXPECT_FALSE(root.events[0].socketProcess);

    // The stored event keeps its socket process for the next reader.
    const NetworkObservationSnapshot again = j->snapshot(0, 501, 128);
    EXPECT_FALSE(again.events[0].socketProcess);
    EXPECT_TRUE(again.events[1].socketProcess);
}

TEST_F(NetworkJournalTest, PagingAndTruncationFollowTheSharedRing) {
    const auto j = journal(4096);
    for (int i = 0; i < 5000; ++i) j->append(makeFlow());
    const NetworkObservationSnapshot first = j->snapshot(0, 501, 128);
    EXPECT_TRUE(first.historyTruncated);
    ASSERT_EQ(first.events.size(), 128u);
    // With 4096 places for 5000 events, 1 to 904 are gone and 905 is the oldest.
    EXPECT_EQ(first.events.front().id, 905u);
    EXPECT_TRUE(first.hasMore);
    EXPECT_EQ(first.cursor, 905u + 127u);
    // Cursor 904 asks for 905 onwards, which is all there. Cursor 903 would also need 904, so that
    // page is marked as truncated.
    EXPECT_FALSE(j->snapshot(904, 501, 128).historyTruncated);
    EXPECT_TRUE(j->snapshot(903, 501, 128).historyTruncated);

    std::uint64_t cursor = 904;
    std::uint64_t expectedID = 905;
    for (;;) {
        // Asks for 500 but gets at most 128 a page, so the 4096 events take at least 32 calls,
        // each continuing from the cursor of the one before.
        const NetworkObservationSnapshot s = j->snapshot(cursor, 501, 500);
        ASSERT_LE(s.events.size(), 128u);
        // Comparing with a running number finds both gaps and repeats between pages.
        for (const auto& event : s.events) ASSERT_EQ(event.id, expectedID++);
        cursor = s.cursor;
        if (!s.hasMore) break;
    }
    EXPECT_EQ(expectedID, 5001u);
    EXPECT_EQ(cursor, 5000u);
}

// EXPECT_DEATH runs the constructor in a child process, so the stop does not end the test run.
TEST(NetworkJournalDeathTest, CapacityBelowOneStopsTheProcess) {
    EXPECT_DEATH(NetworkObservationJournal(0), "journal capacity must be at least 1");
}

}  // namespace
}  // namespace lodestar
