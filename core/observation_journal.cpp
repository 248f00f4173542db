#include "core/observation_journal.h"

#include <string_view>
#include <utility>

#include "core/lock_wait.h"
#include "platform/system/path_standardization.h"

namespace lodestar {

bool isSystemStartupPath(std::string_view text) {
    const std::string standardized = stringByStandardizingPath(text);
    for (std::string_view prefix : systemPersistencePrefixes) {
        if (standardized.starts_with(prefix)) return true;
    }
    return false;
}

bool isVisibleToUser(const ObservationEvent& event, std::uint32_t userID) {
    return isVisibleToUser(event, userID, [](std::string_view path) { return isSystemStartupPath(path); });
}

bool isVisibleToUser(const ObservationEvent& event, std::uint32_t userID, const SystemStartupPathTest& isSystemPath) {
    if (event.process.userID == userID) return true;
    if (event.process.userID != 0 || !event.path) return false;
    if (!isSystemPath(*event.path)) return false;
    return !event.destinationPath || isSystemPath(*event.destinationPath);
}

ObservationJournal::ObservationJournal(std::int64_t capacity, std::shared_ptr<const Clock> clock,
                                       SystemStartupPathTest isSystemPath)
    : clock_(std::move(clock)),
      isSystemPath_(isSystemPath ? std::move(isSystemPath)
                                 : SystemStartupPathTest([](std::string_view path) { return isSystemStartupPath(path); })),
      ring_(capacity),
      sessionID_(Uuid::random()),
      diagnostics_(clock_) {}

std::uint64_t ObservationJournal::append(ObservationEvent event) {
    // Deferred because lockTimingContention takes the lock itself; try_lock on a guard that
    // already owns its mutex throws.
    std::unique_lock guard(lock_, std::defer_lock);
    const std::uint64_t wait = lockTimingContention(guard, *clock_);
    ring_.append(std::move(event));
    return wait;
}

std::uint64_t ObservationJournal::appendCopy(const ObservationEvent& event) {
    std::unique_lock guard(lock_, std::defer_lock);
    const std::uint64_t wait = lockTimingContention(guard, *clock_);
    ring_.appendCopy(event);
    return wait;
}

void ObservationJournal::updateState(SensorState state, std::string detail) {
    std::lock_guard guard(lock_);
    state_ = state;
    detail_ = std::move(detail);
    // Each update to observing restamps the start time; other states leave it alone.
    if (state == SensorState::observing) startedAt_ = clock_->now();
}

// Ids restart at 1, so old cursors lose their meaning; the new session ID, set under the same
// lock, lets a client notice.
void ObservationJournal::resetSession() {
    std::lock_guard guard(lock_);
    sessionID_ = Uuid::random();
    ring_.reset();
    startedAt_.reset();
    diagnostics_.resetDiagnostics();  // journal lock, then diagnostics lock
    state_ = SensorState::starting;
}

ObservationSnapshot ObservationJournal::snapshot(std::uint64_t after, std::uint32_t userID, std::int64_t limit) const {
    // Captured before the journal lock so the two locks are never held together here.
    CapturedDiagnostics captured = diagnostics_.captureDiagnostics(clock_->now());

    std::lock_guard guard(lock_);
    JournalPage<ObservationEvent> page =
        ring_.page(after, limit, [&](const ObservationEvent& event) { return isVisibleToUser(event, userID, isSystemPath_); });

    ObservationSnapshot snapshot;
    snapshot.sessionID = sessionID_;
    snapshot.state = state_;
    snapshot.detail = detail_;
    snapshot.startedAt = startedAt_;
    snapshot.heartbeat = clock_->now();
    snapshot.cursor = page.cursor;
    snapshot.kernelDroppedEvents = captured.kernelDroppedEvents;
    snapshot.historyTruncated = page.historyTruncated;
    snapshot.hasMore = page.hasMore;
    snapshot.events = std::move(page.events);
    snapshot.diagnostics = std::move(captured.diagnostics);
    return snapshot;
}

void writeJson(JsonWriter& writer, const ObservationSnapshot& s) {
    writer.beginObject();
    writer.member("protocolVersion", s.protocolVersion);
    writer.member("sessionID", s.sessionID);
    writer.member("state", s.state);
    writer.member("detail", s.detail);
    writer.member("startedAt", s.startedAt);
    writer.member("heartbeat", s.heartbeat);
    writer.member("cursor", s.cursor);
    writer.member("kernelDroppedEvents", s.kernelDroppedEvents);
    writer.member("historyTruncated", s.historyTruncated);
    writer.member("hasMore", s.hasMore);
    writer.member("events", s.events);
    writer.member("diagnostics", s.diagnostics);
    writer.endObject();
}

bool readJson(const JsonValue& json, ObservationSnapshot& s, std::string& error) {
    JsonObjectReader reader(json, error);
    reader.required("protocolVersion", s.protocolVersion);
    reader.required("sessionID", s.sessionID);
    reader.required("state", s.state);
    reader.required("detail", s.detail);
    reader.optional("startedAt", s.startedAt);
    reader.required("heartbeat", s.heartbeat);
    reader.required("cursor", s.cursor);
    reader.required("kernelDroppedEvents", s.kernelDroppedEvents);
    reader.required("historyTruncated", s.historyTruncated);
    reader.required("hasMore", s.hasMore);
    reader.required("events", s.events);
    reader.optional("diagnostics", s.diagnostics);
    return reader.ok();
}

}  // namespace lodestar
