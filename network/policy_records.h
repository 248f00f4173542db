#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_reader.h"
#include "core/json_writer.h"
#include "platform/system/date.h"
#include "platform/system/uuid.h"

namespace lodestar {

// Defined with the flow records, which in turn embed the policy snapshot.
enum class NetworkFlowDirection;

// The directions of an app's flows that a rule drops.
enum class NetworkAppBlock {
    outgoing,
    incoming,
    both,
};

std::string_view rawString(NetworkAppBlock block);
bool parseRawString(std::string_view text, NetworkAppBlock& out);

// `both` covers every direction; otherwise the block covers the direction of
// the same name only. Verdicts use blocks through this relation alone.
bool covers(NetworkAppBlock block, NetworkFlowDirection direction);

// One verified app identity as the policy engine registered it. Identified
// by `id`; every field is fixed once made.
struct NetworkPolicySubject {
    Uuid id;
    // The account the identity was first seen under, which owns the subject.
    std::uint32_t userID = 0;
    std::string name;
    std::string signingID;
    std::optional<std::string> teamID;

    friend bool operator==(const NetworkPolicySubject&, const NetworkPolicySubject&) = default;
};

// One block rule; stored under its subject's id.
struct NetworkAppRule {
    NetworkPolicySubject subject;
    NetworkAppBlock block = NetworkAppBlock::both;

    friend bool operator==(const NetworkAppRule&, const NetworkAppRule&) = default;
};

// One change requested by the controlling app, valid only against the
// session and revision it names and until it expires.
struct NetworkPolicyRequest {
    enum class Action {
        setAppRule,
        removeAppRule,
        isolate,
        restoreAll,
    };

    Uuid id;
    Uuid sessionID;
    std::uint64_t expectedRevision = 0;
    Date expiresAt;
    Action action = Action::setAppRule;
    // Used by setAppRule and removeAppRule only.
    std::optional<Uuid> subjectID;
    // Used by setAppRule only.
    std::optional<NetworkAppBlock> block;

    friend bool operator==(const NetworkPolicyRequest&, const NetworkPolicyRequest&) = default;
};

std::string_view rawString(NetworkPolicyRequest::Action action);
bool parseRawString(std::string_view text, NetworkPolicyRequest::Action& out);

// The policy state as one account sees it.
struct NetworkPolicySnapshot {
    Uuid sessionID;
    std::uint64_t revision = 0;
    Date heartbeat;
    bool dataReady = false;
    bool packetReady = false;
    bool isolated = false;
    // Any account's rules, not only the caller's.
    bool anyRulesActive = false;
    // The caller's rules, ordered by the text of the subject id.
    std::vector<NetworkAppRule> rules;
    std::uint64_t blockedAttempts = 0;
    std::uint64_t droppedPackets = 0;

    friend bool operator==(const NetworkPolicySnapshot&, const NetworkPolicySnapshot&) = default;
};

// The answer to one request; always carries the state right after it.
struct NetworkPolicyReply {
    Uuid requestID;
    bool accepted = false;
    std::string detail;
    NetworkPolicySnapshot policy;

    friend bool operator==(const NetworkPolicyReply&, const NetworkPolicyReply&) = default;
};

void writeJson(JsonWriter& writer, NetworkAppBlock block);
void writeJson(JsonWriter& writer, NetworkPolicyRequest::Action action);
void writeJson(JsonWriter& writer, const NetworkPolicySubject& subject);
void writeJson(JsonWriter& writer, const NetworkAppRule& rule);
void writeJson(JsonWriter& writer, const NetworkPolicyRequest& request);
void writeJson(JsonWriter& writer, const NetworkPolicySnapshot& snapshot);
void writeJson(JsonWriter& writer, const NetworkPolicyReply& reply);

bool readJson(const JsonValue& json, NetworkPolicySubject& out, std::string& error);
bool readJson(const JsonValue& json, NetworkAppRule& out, std::string& error);
bool readJson(const JsonValue& json, NetworkPolicyRequest& out, std::string& error);
bool readJson(const JsonValue& json, NetworkPolicySnapshot& out, std::string& error);
bool readJson(const JsonValue& json, NetworkPolicyReply& out, std::string& error);

}  // namespace lodestar
