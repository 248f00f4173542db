/*
 * Builds observation events for tests from fixed, plausible values, leaving each caller to state
 * only what its scenario varies. The event builders take their processes from makeProcess, and the
 * rename builder extends the persistence one, so a default changed there reaches the events built
 * on it.
 */
#pragma once

#include <string>

#include "core/observation_records.h"

namespace lodestar::testing {

// A realistic user process; tests override what their scenario is about.
inline ObservedProcess makeProcess(std::int32_t pid = 4242, std::uint32_t userID = 501) {
    ObservedProcess process;
    process.pid = pid;
    process.pidVersion = 7;
    process.parentPID = 1;
    process.parentPIDVersion = 1;
    process.userID = userID;
    process.executable = "/Applications/Utilities/Terminal.app/Contents";
    process.signingID = "com.example.terminal";
    process.teamID = "ABCDE12345";
    process.cdHash = "0123456789abcdef0123456789abcdef01234567";
    process.codeSigningFlags = 0x2000'0001;
    return process;
}

// The related process differs from the acting one in pid, 4243 against 4242, and in executable, so
// a test can tell which of the two a result came from.
inline ObservationEvent makeExecEvent(std::uint32_t userID = 501) {
    ObservationEvent event;
    event.timestamp = Date{787'000'000.25};
    event.kind = ObservationEvent::Kind::execution;
    event.process = makeProcess(4242, userID);
    event.relatedProcess = makeProcess(4243, userID);
    event.relatedProcess->executable = "/usr/local/bin/some-tool-with-a-name";
    return event;
}

// The user defaults to 0 here, not to 501 as for executions. The kind is taken as given, and no
// related process is set.
inline ObservationEvent makePersistenceEvent(ObservationEvent::Kind kind, std::string path, std::uint32_t userID = 0) {
    ObservationEvent event;
    event.timestamp = Date{787'000'001.5};
    event.kind = kind;
    event.process = makeProcess(99, userID);
    event.path = std::move(path);
    return event;
}

// The old path stays in the event's path and the new one goes to destinationPath.
inline ObservationEvent makeRenameEvent(std::string from, std::string to, std::uint32_t userID = 0) {
    ObservationEvent event = makePersistenceEvent(ObservationEvent::Kind::persistenceRenamed, std::move(from), userID);
    event.destinationPath = std::move(to);
    return event;
}

}  // namespace lodestar::testing
