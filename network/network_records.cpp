#include "network/network_records.h"

#include "core/raw_strings.h"

namespace lodestar {

namespace {

// The texts stand in the order in which the enum declares its values. They are also the JSON form,
// so changing one changes both what is written and what is accepted.
constexpr RawStringTable<NetworkSensorState, 4> sensorStateNames{{
    "starting",
    "observing",
    "stopped",
    "failed",
}};

constexpr RawStringTable<NetworkFlowDirection, 2> directionNames{{
    "outgoing",
    "incoming",
}};

constexpr RawStringTable<NetworkConnectionEvent::Attribution, 2> attributionNames{{
    "sourceApp",
    "socketProcessOnly",
}};

// Assigns out only on a match, so text that is not in the table leaves the caller's value
// untouched.
template <typename E, std::size_t N>
bool parseWith(const RawStringTable<E, N>& table, std::string_view text, E& out) {
    const auto value = table.parse(text);
    if (value) out = *value;
    return value.has_value();
}

// The last component of a file path: trailing separators do not count, and
// a path of separators only is the root itself.
std::string_view lastPathComponent(std::string_view path) {
    // For "/usr/bin/" the last character that is not a separator is at index 7, trimming gives
    // "/usr/bin", and the part after its last slash is "bin". The result is a view into the
    // caller's text or a literal, so it must not outlive that text.
    const std::size_t end = path.find_last_not_of('/');
    // No such character exists in an empty path either, and that one stays empty instead of
    // becoming the root.
    if (end == std::string_view::npos) return path.empty() ? path : std::string_view("/");
    const std::string_view trimmed = path.substr(0, end + 1);
    const std::size_t slash = trimmed.rfind('/');
    return slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1);
}

}  // namespace

std::string_view rawString(NetworkSensorState state) { return sensorStateNames.of(state); }
bool parseRawString(std::string_view text, NetworkSensorState& out) { return parseWith(sensorStateNames, text, out); }

std::string_view rawString(NetworkFlowDirection direction) { return directionNames.of(direction); }
bool parseRawString(std::string_view text, NetworkFlowDirection& out) { return parseWith(directionNames, text, out); }

std::string_view rawString(NetworkConnectionEvent::Attribution attribution) { return attributionNames.of(attribution); }
bool parseRawString(std::string_view text, NetworkConnectionEvent::Attribution& out) {
    return parseWith(attributionNames, text, out);
}

std::string NetworkSource::displayName() const {
    // An absent and an empty path are treated alike; pid 42 then gives "Unresolved app (PID 42)".
    // The policy engine copies this name when it first registers a subject, so it also appears in
    // rules.
    if (!executable || executable->empty()) {
        return "Unresolved app (PID " + std::to_string(pid) + ")";
    }
    constexpr std::string_view bundleSuffix = ".app";
    // The outermost bundle names the app, so a helper app nested inside
    // another bundle is shown under the bundle that ships it.
    const std::string_view path = *executable;
    // Components are tried from left to right and the first match returns, which is what picks the
    // outermost bundle: "/Applications/Foo.app/Contents/Bar.app/Contents/MacOS/Bar" gives "Foo".
    // The leading slash only yields an empty component, which does not match.
    std::size_t start = 0;
    while (start < path.size()) {
        std::size_t end = path.find('/', start);
        // The last component has no slash after it. Ending it at the path's size puts the next
        // start past the end, which stops the loop.
        if (end == std::string_view::npos) end = path.size();
        const std::string_view component = path.substr(start, end - start);
        // The match is on text alone and is case-sensitive; the file system is not consulted.
        if (component.ends_with(bundleSuffix)) {
            return std::string(component.substr(0, component.size() - bundleSuffix.size()));
        }
        start = end + 1;
    }
    // No component carried the suffix, so "/usr/bin/curl" is shown as "curl".
    return std::string(lastPathComponent(path));
}

// Enums are written as their raw strings, so their numeric values never reach the JSON.
void writeJson(JsonWriter& writer, NetworkSensorState state) { writer.value(rawString(state)); }
void writeJson(JsonWriter& writer, NetworkFlowDirection direction) { writer.value(rawString(direction)); }
void writeJson(JsonWriter& writer, NetworkConnectionEvent::Attribution attribution) {
    writer.value(rawString(attribution));
}

void writeJson(JsonWriter& writer, const NetworkSource& source) {
    writer.beginObject();
    writer.member("userID", source.userID);
    writer.member("pid", source.pid);
    writer.member("pidVersion", source.pidVersion);
    writer.member("executable", source.executable);
    writer.member("signingID", source.signingID);
    writer.member("teamID", source.teamID);
    writer.member("signatureVerified", source.signatureVerified);
    writer.member("policySubjectID", source.policySubjectID);
    writer.endObject();
}

void writeJson(JsonWriter& writer, const NetworkConnectionEvent& event) {
    writer.beginObject();
    writer.member("id", event.id);
    writer.member("flowID", event.flowID);
    writer.member("timestamp", event.timestamp);
    writer.member("source", event.source);
    writer.member("direction", event.direction);
    writer.member("attribution", event.attribution);
    writer.member("socketProcess", event.socketProcess);
    writer.member("localAddress", event.localAddress);
    // Ports are held as text, like the addresses, and not as numbers.
    writer.member("localPort", event.localPort);
    writer.member("remoteAddress", event.remoteAddress);
    writer.member("remotePort", event.remotePort);
    writer.member("hostname", event.hostname);
    writer.member("transport", event.transport);
    writer.member("addressFamily", event.addressFamily);
    writer.member("blockedByAppRule", event.blockedByAppRule);
    writer.endObject();
}

void writeJson(JsonWriter& writer, const NetworkAppTraffic& traffic) {
    writer.beginObject();
    writer.member("userID", traffic.userID);
    writer.member("source", traffic.source);
    writer.member("bytesIn", traffic.bytesIn);
    writer.member("bytesOut", traffic.bytesOut);
    writer.member("packetsIn", traffic.packetsIn);
    writer.member("packetsOut", traffic.packetsOut);
    writer.endObject();
}

void writeJson(JsonWriter& writer, const NetworkObservationSnapshot& s) {
    writer.beginObject();
    writer.member("protocolVersion", s.protocolVersion);
    writer.member("sessionID", s.sessionID);
    writer.member("state", s.state);
    writer.member("detail", s.detail);
    writer.member("startedAt", s.startedAt);
    writer.member("heartbeat", s.heartbeat);
    writer.member("cursor", s.cursor);
    writer.member("historyTruncated", s.historyTruncated);
    writer.member("hasMore", s.hasMore);
    writer.member("events", s.events);
    writer.member("policy", s.policy);
    writer.member("traffic", s.traffic);
    writer.member("trafficCountedAt", s.trafficCountedAt);
    writer.endObject();
}

// Fields are read straight into out and nothing here restores them on failure, so use out only
// when the result is true.
bool readJson(const JsonValue& json, NetworkSource& out, std::string& error) {
    JsonObjectReader reader(json, error);
    reader.required("userID", out.userID);
    reader.required("pid", out.pid);
    reader.required("pidVersion", out.pidVersion);
    reader.optional("executable", out.executable);
    reader.optional("signingID", out.signingID);
    reader.optional("teamID", out.teamID);
    reader.required("signatureVerified", out.signatureVerified);
    reader.optional("policySubjectID", out.policySubjectID);
    return reader.ok();
}

// Here and in the other readers, a plain field is required and a std::optional field is optional.
// A new plain field read as required therefore makes JSON written without it fail to parse.
bool readJson(const JsonValue& json, NetworkConnectionEvent& out, std::string& error) {
    JsonObjectReader reader(json, error);
    reader.required("id", out.id);
    reader.required("flowID", out.flowID);
    reader.required("timestamp", out.timestamp);
    reader.required("source", out.source);
    reader.required("direction", out.direction);
    reader.required("attribution", out.attribution);
    reader.optional("socketProcess", out.socketProcess);
    reader.optional("localAddress", out.localAddress);
    reader.optional("localPort", out.localPort);
    reader.optional("remoteAddress", out.remoteAddress);
    reader.optional("remotePort", out.remotePort);
    reader.optional("hostname", out.hostname);
    reader.required("transport", out.transport);
    reader.required("addressFamily", out.addressFamily);
    reader.required("blockedByAppRule", out.blockedByAppRule);
    return reader.ok();
}

bool readJson(const JsonValue& json, NetworkAppTraffic& out, std::string& error) {
    JsonObjectReader reader(json, error);
    reader.required("userID", out.userID);
    reader.optional("source", out.source);
    reader.required("bytesIn", out.bytesIn);
    reader.required("bytesOut", out.bytesOut);
    reader.required("packetsIn", out.packetsIn);
    reader.required("packetsOut", out.packetsOut);
    return reader.ok();
}

bool readJson(const JsonValue& json, NetworkObservationSnapshot& s, std::string& error) {
    JsonObjectReader reader(json, error);
    reader.required("protocolVersion", s.protocolVersion);
    reader.required("sessionID", s.sessionID);
    reader.required("state", s.state);
    reader.required("detail", s.detail);
    reader.optional("startedAt", s.startedAt);
    reader.required("heartbeat", s.heartbeat);
    reader.required("cursor", s.cursor);
    reader.required("historyTruncated", s.historyTruncated);
    reader.required("hasMore", s.hasMore);
    reader.required("events", s.events);
    reader.optional("policy", s.policy);
    reader.optional("traffic", s.traffic);
    reader.optional("trafficCountedAt", s.trafficCountedAt);
    return reader.ok();
}

}  // namespace lodestar
