/*
 * Tests how delivery numbers become loss figures, at three levels: the sequence tracker alone, the
 * diagnostics store that feeds on deliveries, and the journal that exposes a store and puts its
 * figures into snapshots. A manual clock drives them, so the sixty-second window and the loss
 * times can be checked exactly. Most cases record deliveries with chosen gaps and compare the
 * captured counts.
 */
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/diagnostics_store.h"
#include "core/observation_journal.h"
#include "core/sequence_tracker.h"

namespace lodestar {
namespace {

constexpr double someUnixTime = 1'790'000'000.0;

// Deliberately not in numeric order, although the store's listing is expected to be.
const std::map<std::uint32_t, std::string> configuredNames = {
    {9, "EXEC"}, {11, "FORK"}, {15, "EXIT"}, {13, "CREATE"}, {12, "CLOSE"}, {25, "RENAME"}, {32, "UNLINK"},
};

// The first number sets the baseline. From 5 to 9 the numbers 6, 7 and 8 are missing; when 7 and 8
// turn up late they count as received, but the loss stays at 3, and 10 then follows 9 without a
// gap.
TEST(SequenceTracker, CountsOnlyNumbersSkippedAboveTheHighestSeen) {
    const struct {
        const char* name;
        std::vector<std::uint64_t> numbers;
        std::uint64_t missing;
    } cases[] = {
        {"consecutive", {5, 6, 7}, 0},
        {"one gap", {5, 9}, 3},
        {"late numbers ignored", {5, 9, 7, 8, 10}, 3},
        {"repeat ignored", {5, 5, 6}, 0},
        {"baseline from first", {1000}, 0},
    };
    ManualClock clock(Date::fromUnixSeconds(someUnixTime));
    for (const auto& c : cases) {
        // A fresh tracker for each case, since the highest number seen carries over between calls.
        SequenceTracker tracker;
        for (std::uint64_t n : c.numbers) tracker.recordSequence(9, n, true, clock);
        EXPECT_EQ(tracker.received[9], c.numbers.size()) << c.name;
        EXPECT_EQ(tracker.dropped, c.missing) << c.name;
        EXPECT_EQ(tracker.droppedByType[9], c.missing) << c.name;
        EXPECT_EQ(tracker.firstLossAt.has_value(), c.missing > 0) << c.name;
    }
}

// Losses are kept by whole second, so the window is measured from the start of the second in which
// the loss fell, not from its exact time.
TEST(SequenceTracker, RecentLossesCoverTheLastSixtySeconds) {
    ManualClock clock(Date::fromUnixSeconds(someUnixTime + 0.7));
    SequenceTracker tracker;
    tracker.recordSequence(9, 1, true, clock);
    tracker.recordSequence(9, 5, true, clock);  // 3 missing at second s
    const Date lossTime = clock.now();
    EXPECT_EQ(tracker.firstLossAt, lossTime);
    EXPECT_EQ(tracker.recentLosses(lossTime), 3u);
    EXPECT_EQ(tracker.recentLosses(Date::fromUnixSeconds(someUnixTime + 59.9)), 3u);
    // The loss came at 0.7 s, only 59.3 s earlier, yet it is out of the window because its second
    // began 60 s ago.
    EXPECT_EQ(tracker.recentLosses(Date::fromUnixSeconds(someUnixTime + 60.0)), 0u);
    EXPECT_EQ(tracker.recentLosses(Date::fromUnixSeconds(someUnixTime - 1.0)), 0u);  // before the loss

    clock.advance(61);
    // Going from 5 to 7 skips 6. The total grows to 4 and the first loss time stays, while the
    // recent figure covers this loss alone.
    tracker.recordSequence(9, 7, true, clock);  // 1 more; the old bucket is pruned
    EXPECT_EQ(tracker.lossBuckets.size(), 1u);
    EXPECT_EQ(tracker.recentLosses(clock.now()), 1u);
    EXPECT_EQ(tracker.firstLossAt, lossTime);
    EXPECT_EQ(tracker.lastLossAt, clock.now());
    EXPECT_EQ(tracker.dropped, 4u);
}

class DiagnosticsStoreTest : public ::testing::Test {
protected:
    // Declared before store, which is initialised from it; members are initialised in the order of
    // declaration.
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(Date::fromUnixSeconds(someUnixTime));
    ObservationDiagnosticsStore store{clock};

    // The two trailing zeros are the delivery lag and the journal lock wait, which
    // CallbackFiguresAndSlowThreshold covers.
    void deliver(std::uint32_t type, std::uint32_t version, std::uint64_t sequence, std::uint64_t global = 0,
                 std::uint64_t callback = 10) {
        store.recordDelivery(type, version, sequence, global, callback, 0, 0);
    }
    EndpointDiagnostics capture() { return store.captureDiagnostics(clock->now()).diagnostics; }
};

TEST_F(DiagnosticsStoreTest, LossesByTypeAndGlobalSequence) {
    deliver(9, 4, 5, 100);
    // Two independent gaps of three: 6 to 8 in the numbers of type 9, and 101 to 103 in the global
    // ones.
    deliver(9, 4, 9, 104);
    const CapturedDiagnostics captured = store.captureDiagnostics(clock->now());
    EXPECT_EQ(captured.kernelDroppedEvents, 3u);
    EXPECT_EQ(captured.diagnostics.recentKernelDroppedEvents, 3u);
    EXPECT_EQ(captured.diagnostics.globalSequenceMissing, 3u);
    EXPECT_TRUE(captured.diagnostics.globalSequenceAvailable);
    EXPECT_TRUE(captured.diagnostics.sequenceAvailable);
    EXPECT_EQ(captured.diagnostics.firstLossAt, clock->now());

    // Global numbers count across types.
    deliver(11, 4, 1, 106);
    // Type 11 starts its own baseline at 1 and loses nothing, but the global number went from 104
    // to 106, so 105 joins the three missing before.
    EXPECT_EQ(capture().globalSequenceMissing, 4u);

    clock->advance(61);
    const CapturedDiagnostics later = store.captureDiagnostics(clock->now());
    // The recent figure forgets the loss after its window, whereas the total keeps it.
    EXPECT_EQ(later.diagnostics.recentKernelDroppedEvents, 0u);
    EXPECT_EQ(later.kernelDroppedEvents, 3u);
}

TEST_F(DiagnosticsStoreTest, OldMessageVersionsCountButCarryNoNumbers) {
    // With version 1 the sequence argument is ignored: 5 followed by 50 would otherwise count 44
    // missing.
    deliver(9, 1, 5);
    deliver(9, 1, 50);
    // Version 3 has a sequence number but no global one, so 999 is disregarded. The 60 becomes the
    // first baseline, which is why nothing is missing.
    deliver(9, 3, 60, 999);
    const EndpointDiagnostics d = capture();
    ASSERT_EQ(d.eventTypes.size(), 1u);
    EXPECT_EQ(d.eventTypes[0].received, 3u);
    EXPECT_EQ(d.eventTypes[0].missing, 0u);
    EXPECT_TRUE(d.sequenceAvailable);  // the version-3 message
    EXPECT_FALSE(d.globalSequenceAvailable);

    // A separate store is needed, because the version-3 message above has already made sequence
    // numbers available in the shared one.
    ObservationDiagnosticsStore fresh{clock};
    fresh.recordDelivery(9, 1, 1, 0, 0, 0, 0);
    EXPECT_FALSE(fresh.captureDiagnostics(clock->now()).diagnostics.sequenceAvailable);
}

TEST_F(DiagnosticsStoreTest, ListsConfiguredAndSeenTypesInOrder) {
    store.configure(configuredNames, "Kernel target selection: startup locations and all /Users; global process lifecycle");
    EndpointDiagnostics d = capture();
    ASSERT_EQ(d.eventTypes.size(), 7u);
    // Configured types are listed before any delivery, sorted by number: 9 comes first and 32
    // last.
    EXPECT_EQ(d.eventTypes.front().type, 9u);
    EXPECT_EQ(d.eventTypes.back().type, 32u);
    for (const auto& entry : d.eventTypes) {
        EXPECT_EQ(entry.name, configuredNames.at(entry.type));
        EXPECT_EQ(entry.received, 0u);
        EXPECT_EQ(entry.missing, 0u);
    }
    // Neither 33 nor 1 is configured. Each gets an entry at its sorted place, with a name made
    // from its number.
    deliver(33, 2, 1);
    deliver(1, 2, 1);
    d = capture();
    ASSERT_EQ(d.eventTypes.size(), 9u);
    EXPECT_EQ(d.eventTypes.front().type, 1u);
    EXPECT_EQ(d.eventTypes.front().name, "Event 1");
    EXPECT_EQ(d.eventTypes.back().type, 33u);
    EXPECT_EQ(d.eventTypes.back().name, "Event 33");
    EXPECT_EQ(d.eventTypes.back().received, 1u);
}

TEST_F(DiagnosticsStoreTest, CallbackFiguresAndSlowThreshold) {
    // One nanosecond under the threshold of 1,000,000, which is itself counted as slow by the next
    // delivery.
    store.recordDelivery(9, 2, 1, 0, 999'999, 40, 7);
    // The manual clock does not move, so the store's own lock wait is 0.
    EndpointDiagnostics d = capture();
    EXPECT_EQ(d.slowCallbacks, 0u);
    store.recordDelivery(9, 2, 2, 0, 1'000'000, 20, 3);
    d = capture();
    EXPECT_EQ(d.slowCallbacks, 1u);
    EXPECT_EQ(d.callbackCount, 2u);
    EXPECT_EQ(d.callbackTotalNanoseconds, 1'999'999u);
    EXPECT_EQ(d.callbackMaxNanoseconds, 1'000'000u);
    // Lag and lock wait keep the larger of the two deliveries' values, 40 over 20 and 7 over 3.
    EXPECT_EQ(d.deliveryLagMaxNanoseconds, 40u);
    EXPECT_EQ(d.journalLockWaitMaxNanoseconds, 7u);
}

TEST_F(DiagnosticsStoreTest, ResetClearsFiguresButKeepsNames) {
    store.configure(configuredNames, "configured");
    // These two deliveries give every figure checked below something to clear: a slow callback,
    // three missing numbers of the type and three missing global ones.
    deliver(9, 4, 5, 1, 2'000'000);
    deliver(9, 4, 9, 5);
    store.resetDiagnostics();
    const CapturedDiagnostics captured = store.captureDiagnostics(clock->now());
    const EndpointDiagnostics& d = captured.diagnostics;
    // The selection text goes back to its default, although the seven configured names stay.
    EXPECT_EQ(d.selection, "Not configured");
    EXPECT_EQ(captured.kernelDroppedEvents, 0u);
    EXPECT_EQ(d.callbackCount, 0u);
    EXPECT_EQ(d.callbackTotalNanoseconds, 0u);
    EXPECT_EQ(d.slowCallbacks, 0u);
    EXPECT_EQ(d.globalSequenceMissing, 0u);
    EXPECT_FALSE(d.sequenceAvailable);
    EXPECT_FALSE(d.globalSequenceAvailable);
    EXPECT_FALSE(d.firstLossAt);
    ASSERT_EQ(d.eventTypes.size(), 7u);
    for (const auto& entry : d.eventTypes) EXPECT_EQ(entry.received, 0u);
    // A new baseline after the reset: no loss between the old and new numbers.
    deliver(9, 4, 100, 100);
    // Had the old baseline of 9 survived, the numbers 10 to 99 would count as 90 losses.
    EXPECT_EQ(store.captureDiagnostics(clock->now()).kernelDroppedEvents, 0u);
}

TEST(JournalDiagnostics, SnapshotCarriesDiagnosticsAndResetSessionClearsThem) {
    auto clock = std::make_shared<ManualClock>(Date::fromUnixSeconds(someUnixTime));
    ObservationJournal journal(16, clock);
    journal.diagnostics().recordDelivery(9, 2, 1, 0, 5, 0, 0);
    // The step from 1 to 4 leaves 2 and 3 missing. No event is appended: the snapshot takes these
    // figures from the store, not from the journal's events.
    journal.diagnostics().recordDelivery(9, 2, 4, 0, 5, 0, 0);
    ObservationSnapshot s = journal.snapshot(0, 501, 128);
    EXPECT_EQ(s.kernelDroppedEvents, 2u);
    ASSERT_TRUE(s.diagnostics);
    EXPECT_EQ(s.diagnostics->callbackCount, 2u);
    journal.resetSession();
    s = journal.snapshot(0, 501, 128);
    EXPECT_EQ(s.kernelDroppedEvents, 0u);
    EXPECT_EQ(s.diagnostics->callbackCount, 0u);
}

}  // namespace
}  // namespace lodestar
