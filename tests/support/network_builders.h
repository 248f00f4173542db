#pragma once

#include <cstdint>
#include <string>

#include "network/network_policy_engine.h"
#include "network/network_records.h"
#include "network/policy_records.h"

namespace lodestar::testing {

// A verified app process of the given account; tests override what their
// scenario is about.
inline NetworkSource makeAppSource(std::uint32_t userID = 501, std::string signingID = "com.example.mail") {
    NetworkSource source;
    source.userID = userID;
    source.pid = 812;
    source.pidVersion = 31;
    source.executable = "/Applications/Mail Tool.app/Contents/MacOS/mailtool";
    source.signingID = std::move(signingID);
    source.teamID = "ABCDE12345";
    source.signatureVerified = true;
    return source;
}

// Stand-in for the compiled requirement of a signing identity: distinct
// identities give distinct bytes, one identity always the same bytes.
inline std::string requirementFor(const std::string& signingID) { return "req\x01" + signingID; }

// An outgoing TCP flow of the given account with both endpoints resolved.
inline NetworkConnectionEvent makeFlow(std::uint32_t userID = 501) {
    NetworkConnectionEvent event;
    event.flowID = *Uuid::parse("6F1C2B3A-0D4E-4F5A-8B6C-7D8E9FA0B1C2");
    event.timestamp = Date{787'000'000.5};
    event.source = makeAppSource(userID);
    event.direction = NetworkFlowDirection::outgoing;
    event.attribution = NetworkConnectionEvent::Attribution::sourceApp;
    event.localAddress = "192.168.1.20";
    event.localPort = "53122";
    event.remoteAddress = "203.0.113.7";
    event.remotePort = "443";
    event.hostname = "mail.example.com";
    event.transport = "TCP";
    event.addressFamily = "IPv4";
    return event;
}

// A request that passes the staleness checks against the given snapshot at now.
inline NetworkPolicyRequest makeRequest(const NetworkPolicySnapshot& seen, NetworkPolicyRequest::Action action,
                                        Date now) {
    NetworkPolicyRequest request;
    request.id = Uuid::random();
    request.sessionID = seen.sessionID;
    request.expectedRevision = seen.revision;
    request.expiresAt = Date{now.secondsSinceReferenceDate + 10.0};
    request.action = action;
    return request;
}

}  // namespace lodestar::testing
