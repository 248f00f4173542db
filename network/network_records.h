#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_reader.h"
#include "core/json_writer.h"
#include "network/policy_records.h"
#include "platform/system/date.h"
#include "platform/system/uuid.h"

namespace lodestar {

// The network observer's state, reported in every network snapshot.
enum class NetworkSensorState {
    starting,
    observing,
    stopped,
    failed,
};

// Who opened the flow: a local process (outgoing) or a remote peer (incoming).
enum class NetworkFlowDirection {
    outgoing,
    incoming,
};

std::string_view rawString(NetworkSensorState state);
bool parseRawString(std::string_view text, NetworkSensorState& out);
std::string_view rawString(NetworkFlowDirection direction);
bool parseRawString(std::string_view text, NetworkFlowDirection& out);

// The identity of one process behind a flow.
struct NetworkSource {
    std::uint32_t userID = 0;
    std::int32_t pid = 0;
    std::uint32_t pidVersion = 0;
    std::optional<std::string> executable;
    std::optional<std::string> signingID;
    std::optional<std::string> teamID;
    bool signatureVerified = false;
    // Present only for a verified app identity registered with the policy engine.
    std::optional<Uuid> policySubjectID;

    // The name under which the app is shown: the outermost ".app" bundle of
    // the executable, else its last path component, else a placeholder
    // naming the pid.
    std::string displayName() const;

    friend bool operator==(const NetworkSource&, const NetworkSource&) = default;
};

// One observed flow.
struct NetworkConnectionEvent {
    // Which identity `source` holds.
    enum class Attribution {
        sourceApp,
        socketProcessOnly,
    };

    // Assigned by the journal on append; whatever a producer puts here is overwritten.
    std::uint64_t id = 0;
    Uuid flowID;
    Date timestamp;
    NetworkSource source;
    NetworkFlowDirection direction = NetworkFlowDirection::outgoing;
    Attribution attribution = Attribution::sourceApp;
    // Present only when resolved and different from the source app.
    std::optional<NetworkSource> socketProcess;
    std::optional<std::string> localAddress;
    std::optional<std::string> localPort;
    std::optional<std::string> remoteAddress;
    std::optional<std::string> remotePort;
    std::optional<std::string> hostname;
    std::string transport;
    std::string addressFamily;
    bool blockedByAppRule = false;

    friend bool operator==(const NetworkConnectionEvent&, const NetworkConnectionEvent&) = default;
};

std::string_view rawString(NetworkConnectionEvent::Attribution attribution);
bool parseRawString(std::string_view text, NetworkConnectionEvent::Attribution& out);

// The traffic of one app of one account since the observer began counting:
// IP packets (headers included) in and out. An addition to the snapshot
// that older readers ignore.
struct NetworkAppTraffic {
    std::uint32_t userID = 0;
    // The app as its latest flow named it; absent for this account's
    // sockets whose owner the observer never learned (opened before it
    // started).
    std::optional<NetworkSource> source;
    std::uint64_t bytesIn = 0;
    std::uint64_t bytesOut = 0;
    std::uint64_t packetsIn = 0;
    std::uint64_t packetsOut = 0;

    friend bool operator==(const NetworkAppTraffic&, const NetworkAppTraffic&) = default;
};

inline constexpr std::int64_t networkProtocolVersion = 3;

// One page of the network journal as sent to the client.
struct NetworkObservationSnapshot {
    std::int64_t protocolVersion = networkProtocolVersion;
    Uuid sessionID;
    NetworkSensorState state = NetworkSensorState::starting;
    std::string detail;
    std::optional<Date> startedAt;
    Date heartbeat;
    std::uint64_t cursor = 0;
    bool historyTruncated = false;
    bool hasMore = false;
    std::vector<NetworkConnectionEvent> events;
    // Filled in by the network service before it replies.
    std::optional<NetworkPolicySnapshot> policy;
    // This account's traffic per app, on the last page of a round (hasMore
    // false) while the platform counts traffic; absent otherwise. With it,
    // when those counts were read (at most once a second, so two pages
    // may carry the same read).
    std::optional<std::vector<NetworkAppTraffic>> traffic;
    std::optional<Date> trafficCountedAt;

    friend bool operator==(const NetworkObservationSnapshot&, const NetworkObservationSnapshot&) = default;
};

void writeJson(JsonWriter& writer, NetworkSensorState state);
void writeJson(JsonWriter& writer, NetworkFlowDirection direction);
void writeJson(JsonWriter& writer, NetworkConnectionEvent::Attribution attribution);
void writeJson(JsonWriter& writer, const NetworkSource& source);
void writeJson(JsonWriter& writer, const NetworkConnectionEvent& event);
void writeJson(JsonWriter& writer, const NetworkAppTraffic& traffic);
void writeJson(JsonWriter& writer, const NetworkObservationSnapshot& snapshot);

bool readJson(const JsonValue& json, NetworkSource& out, std::string& error);
bool readJson(const JsonValue& json, NetworkConnectionEvent& out, std::string& error);
bool readJson(const JsonValue& json, NetworkAppTraffic& out, std::string& error);
bool readJson(const JsonValue& json, NetworkObservationSnapshot& out, std::string& error);

}  // namespace lodestar
