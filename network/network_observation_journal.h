#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/journal_ring.h"
#include "network/network_records.h"
#include "platform/system/clock.h"
#include "platform/system/uuid.h"

namespace lodestar {

inline constexpr std::int64_t networkJournalCapacity = 4096;
inline constexpr const char* initialNetworkDetail = "The network provider has not started.";
inline constexpr const char* networkSessionResetDetail = "Applying incoming and outgoing observation settings.";

// A client sees only flows whose source runs under its own account; root
// gets no exception.
bool isVisibleToUser(const NetworkConnectionEvent& event, std::uint32_t userID);

// The network observer's bounded flow history and its current state. Takes
// no other lock and calls out to nothing while holding its own, so the
// provider's flows lock may be held around append.
class NetworkObservationJournal {
public:
    // A capacity below 1 stops the process.
    explicit NetworkObservationJournal(std::int64_t capacity, std::shared_ptr<const Clock> clock = systemClock());

    // Stores the event under the next id.
    void append(NetworkConnectionEvent event);
    // Entering observing (re)stamps startedAt; leaving it keeps startedAt.
    void updateState(NetworkSensorState state, std::string detail);
    // A new session as the provider starts: new id, empty ring, ids from 1,
    // state starting with the settings-in-progress detail.
    void resetSession();
    // One page of the caller's flows; `policy` is left for the service to fill.
    NetworkObservationSnapshot snapshot(std::uint64_t after, std::uint32_t userID, std::int64_t limit) const;

private:
    const std::shared_ptr<const Clock> clock_;
    mutable std::mutex lock_;
    JournalRing<NetworkConnectionEvent> ring_;
    Uuid sessionID_;
    NetworkSensorState state_ = NetworkSensorState::starting;
    std::string detail_ = initialNetworkDetail;
    std::optional<Date> startedAt_;
};

}  // namespace lodestar
