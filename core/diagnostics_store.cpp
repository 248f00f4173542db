/*
 * Keeps running figures on message delivery and merges them on request into one diagnostics block.
 * Each delivery feeds a per-type sequence tracker, from message version 4 also a global one, and
 * then the callback totals and maxima. One mutex covers all of this, so a capture sees whole
 * deliveries and never half of one. Configured names label the event types and also bring types
 * that have not arrived into the list. After a reset, configure must run again before a capture
 * shows a real selection.
 */
#include "core/diagnostics_store.h"

#include <algorithm>
#include <utility>

#include "core/lock_wait.h"
#include "platform/system/precondition.h"

namespace lodestar {

ObservationDiagnosticsStore::ObservationDiagnosticsStore(std::shared_ptr<const Clock> clock)
    : clock_(std::move(clock)) {
    precondition(clock_ != nullptr, "diagnostics store needs a clock");
}

void ObservationDiagnosticsStore::configure(std::map<std::uint32_t, std::string> names, std::string selection) {
    std::lock_guard guard(lock_);
    names_ = std::move(names);
    selection_ = std::move(selection);
}

void ObservationDiagnosticsStore::recordDelivery(std::uint32_t eventType, std::uint32_t messageVersion,
                                                 std::uint64_t sequenceNumber, std::uint64_t globalSequenceNumber,
                                                 std::uint64_t callbackNanoseconds,
                                                 std::uint64_t deliveryLagNanoseconds,
                                                 std::uint64_t journalLockWaitNanoseconds) {
    std::unique_lock guard(lock_, std::defer_lock);
    // The guard starts unlocked so that this helper can take the lock and return the time spent
    // waiting for it.
    const std::uint64_t wait = lockTimingContention(guard, *clock_);

    // Every version is recorded, but version 1 passes false to mark its sequence number as
    // unusable.
    sequences_.recordSequence(eventType, sequenceNumber, messageVersion >= 2, *clock_);
    if (messageVersion >= 4) {
        globalAvailable_ = true;
        globalSequences_.recordSequence(globalSequenceKey, globalSequenceNumber, true, *clock_);
    }
    // Once set, this stays true until a reset, even if a version 1 message follows.
    sequenceAvailable_ = sequenceAvailable_ || messageVersion >= 2;

    // The callback's time includes its wait for this lock.
    const std::uint64_t duration = callbackNanoseconds + wait;
    ++count_;
    total_ += duration;
    maximum_ = std::max(maximum_, duration);
    // The threshold itself counts: a callback of 700,000 ns that waited 300,000 ns here lasts
    // 1,000,000 ns and is slow.
    if (duration >= slowCallbackThreshold) ++slow_;
    lag_ = std::max(lag_, deliveryLagNanoseconds);
    journalWait_ = std::max(journalWait_, journalLockWaitNanoseconds);
    diagnosticsWait_ = std::max(diagnosticsWait_, wait);
}

void ObservationDiagnosticsStore::resetDiagnostics() {
    std::lock_guard guard(lock_);
    // Fresh trackers also forget the last numbers seen, so the next message is not compared with
    // one from before the reset.
    sequences_ = SequenceTracker{};
    globalSequences_ = SequenceTracker{};
    sequenceAvailable_ = false;
    globalAvailable_ = false;
    count_ = total_ = maximum_ = slow_ = lag_ = journalWait_ = diagnosticsWait_ = 0;
    selection_ = unconfiguredSelection;
}

CapturedDiagnostics ObservationDiagnosticsStore::captureDiagnostics(Date capturedAt) const {
    std::lock_guard guard(lock_);
    CapturedDiagnostics captured;
    EndpointDiagnostics& d = captured.diagnostics;
    d.capturedAt = capturedAt;
    d.selection = selection_;

    // Both maps are ordered, so a merge yields the union in ascending order.
    auto name = names_.begin();
    auto seen = sequences_.received.begin();
    // With names for 1 and 5 and messages of types 3 and 5, the rounds yield 1, 3 and 5. At 5 both
    // iterators advance, so no type is listed twice.
    while (name != names_.end() || seen != sequences_.received.end()) {
        std::uint32_t type;
        if (seen == sequences_.received.end() || (name != names_.end() && name->first <= seen->first)) {
            type = name->first;
        } else {
            type = seen->first;
        }
        EndpointDiagnostics::EventType entry;
        entry.type = type;
        if (name != names_.end() && name->first == type) {
            entry.name = name->second;
            ++name;
        } else {
            entry.name = "Event " + std::to_string(type);
        }
        if (seen != sequences_.received.end() && seen->first == type) {
            entry.received = seen->second;
            ++seen;
        }
        if (const auto missing = sequences_.droppedByType.find(type); missing != sequences_.droppedByType.end()) {
            entry.missing = missing->second;
        }
        d.eventTypes.push_back(std::move(entry));
    }

    d.firstLossAt = sequences_.firstLossAt;
    d.lastLossAt = sequences_.lastLossAt;
    // What counts as recent is measured from the caller's date, not from the store's clock.
    d.recentKernelDroppedEvents = sequences_.recentLosses(capturedAt);
    d.globalSequenceMissing = globalSequences_.dropped;
    d.globalSequenceAvailable = globalAvailable_;
    d.sequenceAvailable = sequenceAvailable_;
    d.callbackCount = count_;
    d.callbackTotalNanoseconds = total_;
    d.callbackMaxNanoseconds = maximum_;
    d.slowCallbacks = slow_;
    d.deliveryLagMaxNanoseconds = lag_;
    d.journalLockWaitMaxNanoseconds = journalWait_;
    d.diagnosticsLockWaitMaxNanoseconds = diagnosticsWait_;
    captured.kernelDroppedEvents = sequences_.dropped;
    return captured;
}

}  // namespace lodestar
