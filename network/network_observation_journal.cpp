/*
 * Keeps the recent connection events and the sensor state of one session, and hands out pages of
 * them cut to what one user may see. The provider's side writes through append, updateState and
 * resetSession, while readers call snapshot. All four share one lock, so a snapshot never mixes
 * the events of one session with the identifier of another.
 */
#include "network/network_observation_journal.h"

#include <utility>

namespace lodestar {

bool isVisibleToUser(const NetworkConnectionEvent& event, std::uint32_t userID) {
    return event.source.userID == userID;
}

namespace {

// Another account's socket process is not revealed to the client; its own
// and root's are.
void redactForUser(NetworkConnectionEvent& event, std::uint32_t userID) {
    // For user 501, a socket process of 501 or 0 stays and one of 502 is removed; the event itself
    // is still shown.
    if (event.socketProcess && event.socketProcess->userID != userID && event.socketProcess->userID != 0) {
        event.socketProcess.reset();
    }
}

}  // namespace

NetworkObservationJournal::NetworkObservationJournal(std::int64_t capacity, std::shared_ptr<const Clock> clock)
    : clock_(std::move(clock)), ring_(capacity), sessionID_(Uuid::random()) {}

void NetworkObservationJournal::append(NetworkConnectionEvent event) {
    std::lock_guard guard(lock_);
    ring_.append(std::move(event));
}

void NetworkObservationJournal::updateState(NetworkSensorState state, std::string detail) {
    std::lock_guard guard(lock_);
    state_ = state;
    detail_ = std::move(detail);
    // Only observing sets the start time. A later failed or stopped state keeps it, and
    // resetSession clears it.
    if (state == NetworkSensorState::observing) startedAt_ = clock_->now();
}

void NetworkObservationJournal::resetSession() {
    // Drawn outside the lock: it reads the kernel's random source.
    const Uuid session = Uuid::random();
    std::lock_guard guard(lock_);
    sessionID_ = session;
    ring_.reset();
    startedAt_.reset();
    state_ = NetworkSensorState::starting;
    detail_ = networkSessionResetDetail;
}

NetworkObservationSnapshot NetworkObservationJournal::snapshot(std::uint64_t after, std::uint32_t userID,
                                                               std::int64_t limit) const {
    std::lock_guard guard(lock_);
    // Visibility is judged by the user of the event's source alone, so user 0 gets no wider view
    // than others.
    JournalPage<NetworkConnectionEvent> page = ring_.page(
        after, limit, [userID](const NetworkConnectionEvent& event) { return isVisibleToUser(event, userID); });

    NetworkObservationSnapshot snapshot;
    snapshot.sessionID = sessionID_;
    snapshot.state = state_;
    snapshot.detail = detail_;
    snapshot.startedAt = startedAt_;
    snapshot.heartbeat = clock_->now();
    snapshot.cursor = page.cursor;
    snapshot.historyTruncated = page.historyTruncated;
    snapshot.hasMore = page.hasMore;
    snapshot.events = std::move(page.events);
    // The page holds copies, so the stored events keep their socket process.
    for (NetworkConnectionEvent& event : snapshot.events) redactForUser(event, userID);
    return snapshot;
}

}  // namespace lodestar
