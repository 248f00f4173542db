#pragma once

// The policy command: a request built from a fresh snapshot (or the
// script's fields), sent, and its reply printed; stale refusals retried.

#include <cstdint>
#include <optional>
#include <string>

#include "network/network_policy_engine.h"
#include "network/policy_records.h"
#include "platform/system/uuid.h"

namespace lodestar {

// How many times a request refused as stale is sent in all, each built from
// a fresh snapshot.
inline constexpr int policyAttempts = 3;

struct PolicyOptions {
    std::string subject;
    std::string direction;
    bool json = false;
    // Given by the script: sent instead of the snapshot's, and a stale
    // refusal is then the script's answer, not a reason to retry.
    std::optional<std::uint64_t> revision;
    std::optional<Uuid> session;
    // Sent as given, even when the observer will refuse it, so that scripts
    // can test refusals.
    double expiresIn = policyRequestLifetimeSeconds;
};

// Sends one request of the action; an exit status.
int sendPolicy(NetworkPolicyRequest::Action action, const PolicyOptions& options);

}  // namespace lodestar
