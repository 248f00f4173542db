/*
 * Runs a journal under two threads: a producer appends one prototype event many times and records
 * each delivery, while the test thread takes snapshots and, in one test, resets the session. Each
 * page must hold whole events with consecutive ids. Once the producer has been joined, the final
 * counts are compared with the number of appends.
 */
#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "core/observation_journal.h"
#include "tests/support/observation_builders.h"

namespace lodestar {
namespace {

constexpr int appends = 20'000;

// Runs the delivery queue's work (append, then bookkeeping) on its own
// thread while the caller's loop plays the main queue.
template <typename MainQueueStep>
int runAgainstProducer(ObservationJournal& journal, const ObservationEvent& prototype, MainQueueStep step) {
    std::atomic<bool> done{false};
    std::thread producer([&] {
        for (int i = 0; i < appends; ++i) {
            // append returns a wait time, which goes into the delivery's lock wait figure. The
            // numbers run from 1 without gaps, so a reported loss would come from the bookkeeping
            // itself.
            const std::uint64_t wait = journal.append(prototype);
            const auto n = static_cast<std::uint64_t>(i) + 1;
            journal.diagnostics().recordDelivery(9, 4, n, n, 100, 0, wait);
        }
        done = true;
    });
    int steps = 0;
    while (!done.load()) step(++steps);
    // The producer refers to this function's locals and to the caller's journal, so it must end
    // before they go. The join also makes the final checks free of concurrent appends.
    producer.join();
    return steps;
}

void expectWholeConsecutivePage(const ObservationSnapshot& s, const ObservationEvent& prototype) {
    for (std::size_t i = 0; i < s.events.size(); ++i) {
        ObservationEvent copy = s.events[i];
        // The journal gives each stored event its id, so that field is cleared before comparing
        // the rest with the prototype.
        copy.id = 0;
        ASSERT_EQ(copy, prototype) << "torn event";
        if (i > 0) {
            ASSERT_EQ(s.events[i].id, s.events[i - 1].id + 1);
        }
    }
    if (s.hasMore) {
        // With more to come, the cursor must stop at the last event handed out, or the next page
        // would skip or repeat events.
        ASSERT_EQ(s.cursor, s.events.back().id);
    }
}

TEST(JournalConcurrency, SnapshotsDuringAppendsLoseNothing) {
    ObservationJournal journal(256, systemClock());
    const ObservationEvent prototype = testing::makeExecEvent();
    runAgainstProducer(journal, prototype, [&](int) {
        expectWholeConsecutivePage(journal.snapshot(0, 501, 128), prototype);
    });
    // The journal holds far fewer events than were appended, so the check uses the cursor. Asking
    // from the largest possible one yields the newest id, which equals the number of appends.
    const ObservationSnapshot last = journal.snapshot(std::numeric_limits<std::uint64_t>::max(), 501, 128);
    EXPECT_EQ(last.cursor, static_cast<std::uint64_t>(appends));
    ASSERT_TRUE(last.diagnostics);
    EXPECT_EQ(last.diagnostics->callbackCount, static_cast<std::uint64_t>(appends));
    EXPECT_EQ(last.kernelDroppedEvents, 0u);
    EXPECT_EQ(last.diagnostics->globalSequenceMissing, 0u);
}

TEST(JournalConcurrency, ResetsDuringAppendsRestartIdsCleanly) {
    ObservationJournal journal(256, systemClock());
    const ObservationEvent prototype = testing::makeExecEvent();
    runAgainstProducer(journal, prototype, [&](int step) {
        expectWholeConsecutivePage(journal.snapshot(0, 501, 128), prototype);
        // The reset runs on this thread between snapshots, so it can fall at any point of the
        // producer's append and bookkeeping.
        if (step % 50 == 0) journal.resetSession();
    });
    const ObservationSnapshot last = journal.snapshot(0, 501, 128);
    expectWholeConsecutivePage(last, prototype);
    // Every event held after the last reset was numbered from 1 in that session.
    const ObservationSnapshot tail = journal.snapshot(std::numeric_limits<std::uint64_t>::max(), 501, 128);
    EXPECT_LE(tail.cursor, static_cast<std::uint64_t>(appends));
    ASSERT_TRUE(tail.diagnostics);
    // A reset may fall between an append and its bookkeeping, counting one
    // delivery whose event belongs to the previous session.
    EXPECT_GE(tail.diagnostics->callbackCount, tail.cursor);
    // If the last reset falls after append 100 but before its recordDelivery, the new session ends
    // with cursor 19,900 and 19,901 callbacks.
    EXPECT_LE(tail.diagnostics->callbackCount, tail.cursor + 1);
}

}  // namespace
}  // namespace lodestar
