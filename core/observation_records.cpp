/*
 * Turns sensor states, event kinds, observed processes and journal events into JSON and back. The
 * enumerations travel as text through two lookup tables, and the records as objects whose member
 * names are spelled once in a writer and again in its reader, so both must change together. Each
 * reader passes its members through one JsonObjectReader and returns that reader's verdict at the
 * end.
 */
#include "core/observation_records.h"

#include "core/raw_strings.h"

namespace lodestar {

namespace {

// Position is the mapping: entry i names the enumerator whose value is i, so this order must
// follow the enum's declaration. For example, fullDiskAccessRequired has value 2 and gets the
// third string. Swapping two entries still compiles but mislabels both states, and a missing last
// entry would become an empty string that parse matches with empty text.
constexpr RawStringTable<SensorState, 9> sensorStateNames{{
    "starting",
    "observing",
    "fullDiskAccessRequired",
    "entitlementMissing",
    "rootRequired",
    "clientLimitReached",
    "subscriptionFailed",
    "unavailable",
    "stopped",
}};

// Ordered by value like the table above: persistenceRenamed is 5 and takes the sixth string. A
// kind added to the enum needs the size raised as well, because of() returns empty text for any
// value at or past it.
constexpr RawStringTable<ObservationEvent::Kind, 7> eventKindNames{{
    "execution",
    "fork",
    "exit",
    "persistenceCreated",
    "persistenceModified",
    "persistenceRenamed",
    "persistenceDeleted",
}};

}  // namespace

std::string_view rawString(SensorState state) { return sensorStateNames.of(state); }

std::optional<SensorState> sensorStateFromRawString(std::string_view text) { return sensorStateNames.parse(text); }

// out is written only on a match, so unknown text leaves the caller's value as it was.
bool parseRawString(std::string_view text, SensorState& out) {
    const auto state = sensorStateNames.parse(text);
    if (state) out = *state;
    return state.has_value();
}

std::string_view rawString(ObservationEvent::Kind kind) { return eventKindNames.of(kind); }

std::optional<ObservationEvent::Kind> eventKindFromRawString(std::string_view text) {
    return eventKindNames.parse(text);
}

bool parseRawString(std::string_view text, ObservationEvent::Kind& out) {
    const auto kind = eventKindNames.parse(text);
    if (kind) out = *kind;
    return kind.has_value();
}

void writeJson(JsonWriter& writer, SensorState state) { writer.value(rawString(state)); }

void writeJson(JsonWriter& writer, ObservationEvent::Kind kind) { writer.value(rawString(kind)); }

void writeJson(JsonWriter& writer, const ObservedProcess& process) {
    writer.beginObject();
    writer.member("pid", process.pid);
    writer.member("pidVersion", process.pidVersion);
    writer.member("parentPID", process.parentPID);
    writer.member("parentPIDVersion", process.parentPIDVersion);
    writer.member("userID", process.userID);
    writer.member("executable", process.executable);
    writer.member("pathTruncated", process.pathTruncated);
    writer.member("signingID", process.signingID);
    writer.member("teamID", process.teamID);
    writer.member("cdHash", process.cdHash);
    writer.member("codeSigningFlags", process.codeSigningFlags);
    writer.member("platformBinary", process.platformBinary);
    writer.endObject();
}

void writeJson(JsonWriter& writer, const ObservationEvent& event) {
    writer.beginObject();
    writer.member("id", event.id);
    writer.member("timestamp", event.timestamp);
    writer.member("kind", event.kind);
    writer.member("process", event.process);
    writer.member("relatedProcess", event.relatedProcess);
    writer.member("path", event.path);
    writer.member("destinationPath", event.destinationPath);
    writer.member("exitStatus", event.exitStatus);
    writer.endObject();
}

// Members are read straight into out, so a false result can leave it partly filled; use it only
// after true.
bool readJson(const JsonValue& json, ObservedProcess& out, std::string& error) {
    JsonObjectReader reader(json, error);
    reader.required("pid", out.pid);
    reader.required("pidVersion", out.pidVersion);
    reader.required("parentPID", out.parentPID);
    // A process recorded without its parent's version has to read back, so this is the one member
    // that is not required.
    reader.optional("parentPIDVersion", out.parentPIDVersion);
    reader.required("userID", out.userID);
    reader.required("executable", out.executable);
    reader.required("pathTruncated", out.pathTruncated);
    reader.required("signingID", out.signingID);
    reader.required("teamID", out.teamID);
    reader.required("cdHash", out.cdHash);
    reader.required("codeSigningFlags", out.codeSigningFlags);
    reader.required("platformBinary", out.platformBinary);
    return reader.ok();
}

bool readJson(const JsonValue& json, ObservationEvent& out, std::string& error) {
    JsonObjectReader reader(json, error);
    reader.required("id", out.id);
    reader.required("timestamp", out.timestamp);
    reader.required("kind", out.kind);
    reader.required("process", out.process);
    // These last four fields are optional in the record too; requiring them would reject an event
    // that has, say, no exit status.
    reader.optional("relatedProcess", out.relatedProcess);
    reader.optional("path", out.path);
    reader.optional("destinationPath", out.destinationPath);
    reader.optional("exitStatus", out.exitStatus);
    return reader.ok();
}

}  // namespace lodestar
