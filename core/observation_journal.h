#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/diagnostics_store.h"
#include "core/journal_ring.h"
#include "core/observation_records.h"
#include "platform/system/clock.h"
#include "platform/system/uuid.h"

namespace lodestar {

inline constexpr std::int64_t endpointJournalCapacity = 4096;
inline constexpr std::int64_t endpointProtocolVersion = 1;
inline constexpr const char* initialEndpointDetail = "Waiting for Endpoint Security.";

// Root-owned events under these folders are visible to every user.
inline constexpr const char* systemPersistencePrefixes[] = {
    "/Library/LaunchAgents/",
    "/Library/LaunchDaemons/",
    "/Library/StartupItems/",
};

// One page of the endpoint journal as sent to the client.
struct ObservationSnapshot {
    std::int64_t protocolVersion = endpointProtocolVersion;
    Uuid sessionID;
    SensorState state = SensorState::starting;
    std::string detail;
    std::optional<Date> startedAt;
    Date heartbeat;
    std::uint64_t cursor = 0;
    std::uint64_t kernelDroppedEvents = 0;
    bool historyTruncated = false;
    bool hasMore = false;
    std::vector<ObservationEvent> events;
    std::optional<EndpointDiagnostics> diagnostics;

    friend bool operator==(const ObservationSnapshot&, const ObservationSnapshot&) = default;
};

void writeJson(JsonWriter& writer, const ObservationSnapshot& snapshot);
bool readJson(const JsonValue& json, ObservationSnapshot& out, std::string& error);

// The standardised path lies under one of the system persistence prefixes.
bool isSystemStartupPath(std::string_view text);

// Whether a client running as userID may see the event: its own events, and
// root's events whose every path lies under a system persistence prefix.
bool isVisibleToUser(const ObservationEvent& event, std::uint32_t userID);
// The same with another test of what is a system startup path (the table of
// the system the observer runs on).
using SystemStartupPathTest = std::function<bool(std::string_view)>;
bool isVisibleToUser(const ObservationEvent& event, std::uint32_t userID, const SystemStartupPathTest& isSystemPath);

// The endpoint observer's bounded event history and its current state.
// Lock order: the journal lock, then the diagnostics lock; only
// resetSession holds both.
class ObservationJournal {
public:
    // A capacity below 1 stops the process. isSystemPath: which of root's
    // paths every account may see (nothing: the system persistence prefixes).
    explicit ObservationJournal(std::int64_t capacity, std::shared_ptr<const Clock> clock = systemClock(),
                                SystemStartupPathTest isSystemPath = {});

    // Stores the event under the next id; returns the nanoseconds spent
    // waiting for the lock (0 when it was free), for the caller's diagnostics.
    std::uint64_t append(ObservationEvent event);
    // The same with a copy of the event, made into the storage of the event
    // it overwrites: no allocation once the ring holds events of its size.
    std::uint64_t appendCopy(const ObservationEvent& event);
    // Entering observing (re)stamps startedAt; leaving it keeps startedAt.
    void updateState(SensorState state, std::string detail);
    // A new session: new id, empty ring, ids from 1, diagnostics cleared.
    void resetSession();
    ObservationSnapshot snapshot(std::uint64_t after, std::uint32_t userID, std::int64_t limit) const;

    ObservationDiagnosticsStore& diagnostics() { return diagnostics_; }
    const ObservationDiagnosticsStore& diagnostics() const { return diagnostics_; }

private:
    const std::shared_ptr<const Clock> clock_;
    // Called under the journal lock; takes no lock of the journal's.
    const SystemStartupPathTest isSystemPath_;
    mutable std::mutex lock_;
    JournalRing<ObservationEvent> ring_;
    Uuid sessionID_;
    SensorState state_ = SensorState::starting;
    std::string detail_ = initialEndpointDetail;
    std::optional<Date> startedAt_;
    ObservationDiagnosticsStore diagnostics_;
};

}  // namespace lodestar
