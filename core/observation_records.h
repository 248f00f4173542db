#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_reader.h"
#include "core/json_writer.h"
#include "platform/system/date.h"

namespace lodestar {

// The endpoint observer's state, reported in every snapshot.
enum class SensorState {
    starting,
    observing,
    fullDiskAccessRequired,
    entitlementMissing,
    rootRequired,
    clientLimitReached,
    subscriptionFailed,
    unavailable,
    stopped,
};

std::string_view rawString(SensorState state);
bool parseRawString(std::string_view text, SensorState& out);
std::optional<SensorState> sensorStateFromRawString(std::string_view text);

// The identity of one process as the kernel reported it.
struct ObservedProcess {
    std::int32_t pid = 0;
    std::uint32_t pidVersion = 0;
    std::int32_t parentPID = 0;
    // Absent when the message does not carry the parent's identity token.
    std::optional<std::uint32_t> parentPIDVersion;
    std::uint32_t userID = 0;
    std::string executable;
    bool pathTruncated = false;
    std::string signingID;
    std::string teamID;
    std::string cdHash;
    std::uint32_t codeSigningFlags = 0;
    bool platformBinary = false;

    friend bool operator==(const ObservedProcess&, const ObservedProcess&) = default;
};

// One journal entry.
struct ObservationEvent {
    enum class Kind {
        execution,
        fork,
        exit,
        persistenceCreated,
        persistenceModified,
        persistenceRenamed,
        persistenceDeleted,
    };

    // Assigned by the journal on append; whatever a producer puts here is overwritten.
    std::uint64_t id = 0;
    Date timestamp;
    Kind kind = Kind::execution;
    ObservedProcess process;
    std::optional<ObservedProcess> relatedProcess;
    std::optional<std::string> path;
    std::optional<std::string> destinationPath;
    std::optional<std::int32_t> exitStatus;

    friend bool operator==(const ObservationEvent&, const ObservationEvent&) = default;
};

std::string_view rawString(ObservationEvent::Kind kind);
bool parseRawString(std::string_view text, ObservationEvent::Kind& out);
std::optional<ObservationEvent::Kind> eventKindFromRawString(std::string_view text);

void writeJson(JsonWriter& writer, SensorState state);
void writeJson(JsonWriter& writer, ObservationEvent::Kind kind);
void writeJson(JsonWriter& writer, const ObservedProcess& process);
void writeJson(JsonWriter& writer, const ObservationEvent& event);

bool readJson(const JsonValue& json, ObservedProcess& out, std::string& error);
bool readJson(const JsonValue& json, ObservationEvent& out, std::string& error);

}  // namespace lodestar
