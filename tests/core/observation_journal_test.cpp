/*
 * Checks the journal's ring of events through its public calls: append and appendCopy put events
 * in, and snapshot hands them back in pages chosen by cursor, user ID and limit. The cursor of one
 * snapshot is the argument for the next, so the tests pin down how it moves past returned, hidden
 * and overwritten events. Ids count up from 1 in each session, which lets a test name an event by
 * its place in the append order.
 */
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "core/observation_journal.h"
#include "tests/support/observation_builders.h"

namespace lodestar {
namespace {

using testing::makeExecEvent;
using testing::makePersistenceEvent;
using testing::makeRenameEvent;

class ObservationJournalTest : public ::testing::Test {
protected:
    // Shared with each journal built below, so a stamp taken by the journal can be compared for
    // equality with clock->now().
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(Date{800'000'000.0});

    std::unique_ptr<ObservationJournal> journal(std::int64_t capacity = endpointJournalCapacity) {
        return std::make_unique<ObservationJournal>(capacity, clock);
    }
    static void appendExecs(ObservationJournal& journal, int n, std::uint32_t userID = 501) {
        for (int i = 0; i < n; ++i) journal.append(makeExecEvent(userID));
    }
};

TEST_F(ObservationJournalTest, NewJournalReportsItsInitialState) {
    const auto j = journal();
    const ObservationSnapshot s = j->snapshot(0, 501, snapshotPageLimit);
    EXPECT_EQ(s.protocolVersion, 1);
    EXPECT_TRUE(s.events.empty());
    EXPECT_EQ(s.cursor, 0u);
    EXPECT_FALSE(s.hasMore);
    EXPECT_FALSE(s.historyTruncated);
    EXPECT_FALSE(s.startedAt);
    EXPECT_EQ(s.state, SensorState::starting);
    EXPECT_EQ(s.detail, "Waiting for Endpoint Security.");
    ASSERT_TRUE(s.diagnostics);
    EXPECT_EQ(s.diagnostics->capturedAt, clock->now());
    EXPECT_EQ(s.heartbeat, clock->now());
    // An unset startedAt must leave no key in the JSON at all, not a null, so the search is for
    // the key itself.
    const std::string json = encodeJson(s);
    EXPECT_EQ(json.find("startedAt"), std::string::npos);
    EXPECT_NE(json.find(R"("state":"starting")"), std::string::npos);
}

TEST_F(ObservationJournalTest, OverwrittenHistoryIsReportedOnlyWhenCursorFallsBehind) {
    const auto j = journal(4096);
    appendExecs(*j, 4096);
    EXPECT_FALSE(j->snapshot(0, 501, 128).historyTruncated);  // full, nothing lost

    appendExecs(*j, 5000 - 4096);
    // 904 events were added to a full ring of 4096, so ids 1 to 904 are gone and 905 is the oldest
    // one left.
    const ObservationSnapshot fromStart = j->snapshot(0, 501, 128);
    EXPECT_TRUE(fromStart.historyTruncated);
    ASSERT_FALSE(fromStart.events.empty());
    EXPECT_EQ(fromStart.events.front().id, 905u);
    // Cursor 904 asks for 905 onward, all of which is still held. Cursor 903 also asks for 904,
    // which is lost.
    EXPECT_FALSE(j->snapshot(904, 501, 128).historyTruncated);
    EXPECT_TRUE(j->snapshot(903, 501, 128).historyTruncated);
}

TEST_F(ObservationJournalTest, PagesAreBoundedAndChainedByCursor) {
    const auto j = journal();
    appendExecs(*j, 10);
    appendExecs(*j, 300);
    // The limit is clamped to 1 through 128: 500 gives 128, while 0 and -5 still give one event,
    // so a reader that follows the cursor moves forward. With 310 events and a start at 10, more
    // remains after each of these pages.
    const struct {
        std::int64_t limit;
        std::size_t expected;
    } limits[] = {{128, 128}, {500, 128}, {5, 5}, {1, 1}, {0, 1}, {-5, 1}};
    for (const auto& c : limits) {
        const ObservationSnapshot s = j->snapshot(10, 501, c.limit);
        ASSERT_EQ(s.events.size(), c.expected) << c.limit;
        EXPECT_EQ(s.events.front().id, 11u);
        EXPECT_EQ(s.events.back().id, 10 + c.expected);
        EXPECT_TRUE(s.hasMore);
        EXPECT_EQ(s.cursor, 10 + c.expected);
    }
    // Following the cursor visits every event once, in order.
    std::uint64_t cursor = 0;
    // Rises once for each event received, so a gap, a repeat or a swap breaks the comparison. It
    // ends one past the last id.
    std::uint64_t expectedID = 1;
    for (;;) {
        const ObservationSnapshot s = j->snapshot(cursor, 501, 128);
        for (const auto& event : s.events) EXPECT_EQ(event.id, expectedID++);
        cursor = s.cursor;
        // 310 events in pages of 128 arrive as 128, 128 and 54, so the third page ends the loop.
        if (!s.hasMore) break;
    }
    EXPECT_EQ(expectedID, 311u);
    EXPECT_EQ(cursor, 310u);
}

TEST_F(ObservationJournalTest, LastVisiblePageJumpsPastInvisibleEvents) {
    const auto j = journal();
    appendExecs(*j, 3, 501);
    appendExecs(*j, 5, 502);
    // The page is exactly full and ids 4 to 8 belong to another user. With nothing visible left,
    // hasMore is false and the cursor goes to 8, not 3, so the next poll need not pass over the
    // hidden events again.
    const ObservationSnapshot s = j->snapshot(0, 501, 3);
    EXPECT_EQ(s.events.size(), 3u);
    EXPECT_FALSE(s.hasMore);
    EXPECT_EQ(s.cursor, 8u);
}

TEST_F(ObservationJournalTest, CursorAheadOfNewestIsBroughtBack) {
    const auto j = journal();
    appendExecs(*j, 4);
    // Ids restart at 1 after a reset, so a reader may hold a cursor beyond the newest id. Left at
    // 1000, it would hide event 5 and those after it.
    const ObservationSnapshot s = j->snapshot(1000, 501, 128);
    EXPECT_TRUE(s.events.empty());
    EXPECT_FALSE(s.hasMore);
    EXPECT_EQ(s.cursor, 4u);
}

TEST_F(ObservationJournalTest, VisibilityFollowsUserAndSystemPersistencePaths) {
    const auto j = journal();
    using Kind = ObservationEvent::Kind;
    j->append(makeExecEvent(501));                                                                  // 1 own
    j->append(makePersistenceEvent(Kind::persistenceCreated, "/Library/LaunchDaemons/x.plist", 0));  // 2 system
    // A rename counts as system-wide only when both paths lie in system startup locations. This
    // one begins in /tmp, so of the three users just user 0 sees it, while event 9 is shown to all
    // three.
    j->append(makeRenameEvent("/tmp/x.plist", "/Library/LaunchDaemons/x.plist", 0));                 // 3 one path outside
    j->append(makeExecEvent(0));                                                                     // 4 root, no path
    j->append(makeExecEvent(502));                                                                   // 5 other user
    // A path with .. is judged by where it leads: this one stays in LaunchAgents, the next one
    // ends at /Library/x.plist and is outside.
    j->append(makePersistenceEvent(Kind::persistenceModified, "/Library/LaunchAgents/../LaunchAgents/y.plist", 0));  // 6
    j->append(makePersistenceEvent(Kind::persistenceModified, "/Library/LaunchDaemons/../x.plist", 0));  // 7 escapes
    j->append(makePersistenceEvent(Kind::persistenceCreated, "/Users/ann/Library/LaunchAgents/z.plist", 502));  // 8
    j->append(makeRenameEvent("/Library/StartupItems/a", "/Library/LaunchAgents/a.plist", 0));  // 9 both inside

    const auto ids = [&](std::uint32_t userID) {
        std::vector<std::uint64_t> seen;
        for (const auto& event : j->snapshot(0, userID, 128).events) seen.push_back(event.id);
        return seen;
    };
    EXPECT_EQ(ids(501), (std::vector<std::uint64_t>{1, 2, 6, 9}));
    EXPECT_EQ(ids(502), (std::vector<std::uint64_t>{2, 5, 6, 8, 9}));
    // User 0 has no wider view than others: 1, 5 and 8 belong to other users and stay hidden from
    // it.
    EXPECT_EQ(ids(0), (std::vector<std::uint64_t>{2, 3, 4, 6, 7, 9}));
}

TEST_F(ObservationJournalTest, ResetSessionStartsOverButKeepsDetail) {
    const auto j = journal();
    j->updateState(SensorState::observing, "Observing the system.");
    appendExecs(*j, 3);
    const Uuid before = j->snapshot(0, 501, 128).sessionID;
    // The changed session ID tells a reader that ids begin again, so a cursor from before no
    // longer refers to the same events.
    j->resetSession();
    const ObservationSnapshot s = j->snapshot(0, 501, 128);
    EXPECT_NE(s.sessionID, before);
    EXPECT_TRUE(s.events.empty());
    EXPECT_EQ(s.cursor, 0u);
    EXPECT_FALSE(s.startedAt);
    EXPECT_EQ(s.state, SensorState::starting);
    EXPECT_EQ(s.detail, "Observing the system.");
    j->append(makeExecEvent());
    EXPECT_EQ(j->snapshot(0, 501, 128).events.at(0).id, 1u);
}

TEST_F(ObservationJournalTest, EnteringObservingRestampsStartedAt) {
    const auto j = journal();
    j->updateState(SensorState::observing, "a");
    clock->advance(5);
    // Reporting observing a second time counts as a new start, so startedAt moves on by 5 seconds.
    // Stopping later leaves it in place.
    j->updateState(SensorState::observing, "b");
    const Date second = clock->now();
    clock->advance(5);
    j->updateState(SensorState::stopped, "c");
    const ObservationSnapshot s = j->snapshot(0, 501, 128);
    EXPECT_EQ(s.startedAt, second);
    EXPECT_EQ(s.state, SensorState::stopped);
    EXPECT_EQ(s.detail, "c");
}

TEST_F(ObservationJournalTest, ProducerIdsAreOverwritten) {
    const auto j = journal();
    ObservationEvent event = makeExecEvent();
    // Cursors rely on ids that rise without gaps, so the journal numbers events itself and ignores
    // this one.
    event.id = 99;
    j->append(event);
    EXPECT_EQ(j->snapshot(0, 501, 128).events.at(0).id, 1u);
}

TEST_F(ObservationJournalTest, AppendCopyStoresWhatAppendWouldAndLeavesTheEventAsItWas) {
    using Kind = ObservationEvent::Kind;
    // Events of different shapes through a ring smaller than their number,
    // so that each copy lands on a slot holding another kind of event.
    const ObservationEvent events[] = {
        makeExecEvent(0),
        makePersistenceEvent(Kind::persistenceCreated, "/Library/LaunchDaemons/" + std::string(300, 'd') + ".plist"),
        makeRenameEvent("/tmp/a.plist", "/Library/LaunchAgents/a.plist"),
        makePersistenceEvent(Kind::persistenceDeleted, "/Library/LaunchAgents/b.plist"),
    };
    // Twelve appends pass through three slots. As 3 and 4 share no factor, each slot receives all
    // four events in turn, and a field left over from its previous holder would make the two
    // journals differ.
    const auto byValue = journal(3);
    const auto byCopy = journal(3);
    for (int round = 0; round < 3; ++round) {
        for (const ObservationEvent& event : events) {
            byValue->append(event);
            ObservationEvent copied = event;
            // A marker: the journal has to number its own copy without writing to the caller's
            // event, so 99 must survive the call.
            copied.id = 99;
            byCopy->appendCopy(copied);
            EXPECT_EQ(copied.id, 99u);
            copied.id = event.id;
            EXPECT_EQ(copied, event);
        }
    }
    const ObservationSnapshot expected = byValue->snapshot(0, 0, 128);
    // Keeps two empty snapshots from passing as equal.
    ASSERT_EQ(expected.events.size(), 3u);
    EXPECT_EQ(byCopy->snapshot(0, 0, 128).events, expected.events);
}

TEST(ObservationJournalDeathTest, CapacityBelowOneStopsTheProcess) {
    // The constructor runs in a child process, so its abort does not end the test run; the text is
    // matched against the child's standard error.
    EXPECT_DEATH(ObservationJournal(0), "journal capacity must be at least 1");
}

}  // namespace
}  // namespace lodestar
