/*
 * Translates the policy records to and from JSON and decides which flow directions a block covers.
 * Enums travel as names taken from two tables, and records are written member by member, with
 * nested records handled by the overload for their own type. Reading mirrors writing: each
 * record's readJson gathers its members through one JsonObjectReader, whose ok() is the result.
 * Member names must be the same on both sides, or a written record no longer reads back.
 */
#include "network/policy_records.h"

#include "core/raw_strings.h"
#include "network/network_records.h"

namespace lodestar {

namespace {

// The names stand in the enum's declaration order, so adding or moving an enumerator needs the
// same change here, along with the count.
constexpr RawStringTable<NetworkAppBlock, 3> appBlockNames{{
    "outgoing",
    "incoming",
    "both",
}};

// These strings are what requests carry: after a rename, parseRawString refuses the old name.
constexpr RawStringTable<NetworkPolicyRequest::Action, 4> actionNames{{
    "setAppRule",
    "removeAppRule",
    "isolate",
    "restoreAll",
}};

}  // namespace

std::string_view rawString(NetworkAppBlock block) { return appBlockNames.of(block); }

// An unknown name such as "sideways" returns false and leaves out as it was, so callers must go by
// the result and not by out.
bool parseRawString(std::string_view text, NetworkAppBlock& out) {
    const auto block = appBlockNames.parse(text);
    if (block) out = *block;
    return block.has_value();
}

std::string_view rawString(NetworkPolicyRequest::Action action) { return actionNames.of(action); }

// A new request already holds setAppRule, so only the false result tells an unknown action from a
// real setAppRule.
bool parseRawString(std::string_view text, NetworkPolicyRequest::Action& out) {
    const auto action = actionNames.parse(text);
    if (action) out = *action;
    return action.has_value();
}

bool covers(NetworkAppBlock block, NetworkFlowDirection direction) {
    switch (block) {
        case NetworkAppBlock::both:
            return true;
        case NetworkAppBlock::outgoing:
            return direction == NetworkFlowDirection::outgoing;
        case NetworkAppBlock::incoming:
            return direction == NetworkFlowDirection::incoming;
    }
    // Reached only by a value outside the enumerators, which then covers no direction.
    return false;
}

void writeJson(JsonWriter& writer, NetworkAppBlock block) { writer.value(rawString(block)); }

void writeJson(JsonWriter& writer, NetworkPolicyRequest::Action action) { writer.value(rawString(action)); }

void writeJson(JsonWriter& writer, const NetworkPolicySubject& subject) {
    writer.beginObject();
    writer.member("id", subject.id);
    writer.member("userID", subject.userID);
    writer.member("name", subject.name);
    writer.member("signingID", subject.signingID);
    writer.member("teamID", subject.teamID);
    writer.endObject();
}

void writeJson(JsonWriter& writer, const NetworkAppRule& rule) {
    writer.beginObject();
    writer.member("subject", rule.subject);
    writer.member("block", rule.block);
    writer.endObject();
}

void writeJson(JsonWriter& writer, const NetworkPolicyRequest& request) {
    writer.beginObject();
    writer.member("id", request.id);
    writer.member("sessionID", request.sessionID);
    writer.member("expectedRevision", request.expectedRevision);
    writer.member("expiresAt", request.expiresAt);
    writer.member("action", request.action);
    // This and block may be empty, since isolate and restoreAll use neither.
    writer.member("subjectID", request.subjectID);
    writer.member("block", request.block);
    writer.endObject();
}

void writeJson(JsonWriter& writer, const NetworkPolicySnapshot& s) {
    writer.beginObject();
    writer.member("sessionID", s.sessionID);
    writer.member("revision", s.revision);
    writer.member("heartbeat", s.heartbeat);
    writer.member("dataReady", s.dataReady);
    writer.member("packetReady", s.packetReady);
    writer.member("isolated", s.isolated);
    writer.member("anyRulesActive", s.anyRulesActive);
    // Each rule is written with its whole subject, so the receiver needs no separate lookup to
    // name the app.
    writer.member("rules", s.rules);
    writer.member("blockedAttempts", s.blockedAttempts);
    writer.member("droppedPackets", s.droppedPackets);
    writer.endObject();
}

void writeJson(JsonWriter& writer, const NetworkPolicyReply& reply) {
    writer.beginObject();
    writer.member("requestID", reply.requestID);
    writer.member("accepted", reply.accepted);
    writer.member("detail", reply.detail);
    // The snapshot goes out with refusals too, so an app refused as stale can take the session and
    // revision for its next request from here.
    writer.member("policy", reply.policy);
    writer.endObject();
}

// Members are read straight into out, so use out only when the result is true.
bool readJson(const JsonValue& json, NetworkPolicySubject& out, std::string& error) {
    JsonObjectReader reader(json, error);
    reader.required("id", out.id);
    reader.required("userID", out.userID);
    reader.required("name", out.name);
    reader.required("signingID", out.signingID);
    // Code can be signed without a team, so this is the one subject member that may be absent.
    reader.optional("teamID", out.teamID);
    return reader.ok();
}

bool readJson(const JsonValue& json, NetworkAppRule& out, std::string& error) {
    JsonObjectReader reader(json, error);
    reader.required("subject", out.subject);
    reader.required("block", out.block);
    return reader.ok();
}

bool readJson(const JsonValue& json, NetworkPolicyRequest& out, std::string& error) {
    JsonObjectReader reader(json, error);
    reader.required("id", out.id);
    reader.required("sessionID", out.sessionID);
    reader.required("expectedRevision", out.expectedRevision);
    reader.required("expiresAt", out.expiresAt);
    reader.required("action", out.action);
    // Optional whatever the action is, so a setAppRule without a subject or block still decodes.
    // NetworkPolicyEngine::decide refuses it later, with a reply that says why instead of an empty
    // one.
    reader.optional("subjectID", out.subjectID);
    reader.optional("block", out.block);
    return reader.ok();
}

// Every member is required, so adding another required one makes snapshots from a writer that
// lacks it unreadable.
bool readJson(const JsonValue& json, NetworkPolicySnapshot& out, std::string& error) {
    JsonObjectReader reader(json, error);
    reader.required("sessionID", out.sessionID);
    reader.required("revision", out.revision);
    reader.required("heartbeat", out.heartbeat);
    reader.required("dataReady", out.dataReady);
    reader.required("packetReady", out.packetReady);
    reader.required("isolated", out.isolated);
    reader.required("anyRulesActive", out.anyRulesActive);
    reader.required("rules", out.rules);
    reader.required("blockedAttempts", out.blockedAttempts);
    reader.required("droppedPackets", out.droppedPackets);
    return reader.ok();
}

bool readJson(const JsonValue& json, NetworkPolicyReply& out, std::string& error) {
    JsonObjectReader reader(json, error);
    reader.required("requestID", out.requestID);
    reader.required("accepted", out.accepted);
    reader.required("detail", out.detail);
    // Required for refusals as well; applyRequest fills it in both cases.
    reader.required("policy", out.policy);
    return reader.ok();
}

}  // namespace lodestar
