#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/endpoint_diagnostics.h"
#include "core/sequence_tracker.h"
#include "platform/system/clock.h"

namespace lodestar {

// A callback of at least this long counts as slow.
inline constexpr std::uint64_t slowCallbackThreshold = 1'000'000;  // nanoseconds
// The one key of the global sequence tracker.
inline constexpr std::uint32_t globalSequenceKey = 0;
inline constexpr const char* unconfiguredSelection = "Not configured";

// What a capture yields: the missing messages by per-type numbers since the
// last reset, and the block the client sees.
struct CapturedDiagnostics {
    std::uint64_t kernelDroppedEvents = 0;
    EndpointDiagnostics diagnostics;

    friend bool operator==(const CapturedDiagnostics&, const CapturedDiagnostics&) = default;
};

// The endpoint observer's delivery figures: losses by sequence number,
// handler durations, delivery lag and lock waits. It never takes another
// lock while holding its own; the journal may hold its lock while calling
// resetDiagnostics.
class ObservationDiagnosticsStore {
public:
    explicit ObservationDiagnosticsStore(std::shared_ptr<const Clock> clock);

    void configure(std::map<std::uint32_t, std::string> names, std::string selection);
    // Called once per notification message, on the delivery queue.
    void recordDelivery(std::uint32_t eventType, std::uint32_t messageVersion, std::uint64_t sequenceNumber,
                        std::uint64_t globalSequenceNumber, std::uint64_t callbackNanoseconds,
                        std::uint64_t deliveryLagNanoseconds, std::uint64_t journalLockWaitNanoseconds);
    // Clears every figure and the selection; the names stay as configured.
    void resetDiagnostics();
    CapturedDiagnostics captureDiagnostics(Date capturedAt) const;

private:
    const std::shared_ptr<const Clock> clock_;
    mutable std::mutex lock_;
    SequenceTracker sequences_;
    SequenceTracker globalSequences_;
    std::map<std::uint32_t, std::string> names_;
    std::string selection_ = unconfiguredSelection;
    bool sequenceAvailable_ = false;
    bool globalAvailable_ = false;
    std::uint64_t count_ = 0;
    std::uint64_t total_ = 0;
    std::uint64_t maximum_ = 0;
    std::uint64_t slow_ = 0;
    std::uint64_t lag_ = 0;
    std::uint64_t journalWait_ = 0;
    std::uint64_t diagnosticsWait_ = 0;
};

}  // namespace lodestar
