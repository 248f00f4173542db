// The change-request half of NetworkPolicyEngine: the checks a request
// passes, in order, and the change it makes.
#include <algorithm>
#include <cmath>
#include <iterator>

#include "network/network_policy_engine.h"
#include "platform/system/precondition.h"

namespace lodestar {

NetworkPolicyReply NetworkPolicyEngine::applyRequest(const NetworkPolicyRequest& request, std::uint32_t userID,
                                                     Date now) {
    // One hold from the first check to the reply's snapshot, so the app sees
    // exactly the state its request produced and the revision to name next.
    std::lock_guard guard(lock_);
    ChangeAllowance& allowance = changeAllowance(userID, now);
    const Decision decision =
        allowance.changes >= 1 ? decide(request, userID, now) : Decision{false, policyReplyTooManyChanges};
    if (decision.accepted) {
        allowance.changes -= 1;
        ++revision_;  // wraps to 0
        syncPacketSwitchLocked();
    }
    NetworkPolicyReply reply;
    reply.requestID = request.id;
    reply.accepted = decision.accepted;
    reply.detail = decision.detail;
    reply.policy = snapshotLocked(userID, now);
    return reply;
}

// The caller holds lock_. Accounts whose allowance is full again are
// forgotten when many are kept, so the table stays as small as the set of
// accounts changing policy right now.
NetworkPolicyEngine::ChangeAllowance& NetworkPolicyEngine::changeAllowance(std::uint32_t userID, Date now) {
    constexpr std::size_t keptBeforePruning = 256;
    const double at = now.secondsSinceReferenceDate;
    const auto refill = [&](ChangeAllowance& allowance) {
        if (!std::isfinite(at)) return;  // refills nothing, moves nothing
        // A clock that stepped back refills nothing, and refilling goes on
        // from the new time rather than waiting for the old one to return.
        const double elapsed = std::isfinite(allowance.refilledAt) ? at - allowance.refilledAt : 0;
        if (elapsed > 0) {
            allowance.changes = std::min(changeLimit_.burst, allowance.changes + elapsed * changeLimit_.perSecond);
        }
        allowance.refilledAt = at;
    };
    if (changeAllowances_.size() >= keptBeforePruning && !changeAllowances_.contains(userID)) {
        for (auto entry = changeAllowances_.begin(); entry != changeAllowances_.end();) {
            refill(entry->second);
            entry = entry->second.changes >= changeLimit_.burst ? changeAllowances_.erase(entry) : std::next(entry);
        }
    }
    auto [found, inserted] = changeAllowances_.try_emplace(userID, ChangeAllowance{changeLimit_.burst, at});
    if (!inserted) refill(found->second);
    return found->second;
}

bool NetworkPolicyEngine::isFresh(const NetworkPolicyRequest& request, Date now) const {
    // Written so that a NaN or infinite date fails the check.
    const double ahead = request.expiresAt.secondsSinceReferenceDate - now.secondsSinceReferenceDate;
    return ahead > 0.0 && ahead <= policyRequestLifetimeSeconds;
}

const NetworkPolicySubject* NetworkPolicyEngine::findSubject(const Uuid& id, std::uint32_t userID) const {
    for (const RegisteredSubject& entry : subjects_) {
        if (entry.subject.id == id) return entry.subject.userID == userID ? &entry.subject : nullptr;
    }
    return nullptr;
}

// The caller holds lock_. A refusal returns before anything changes; an
// acceptance has made its change when it returns.
NetworkPolicyEngine::Decision NetworkPolicyEngine::decide(const NetworkPolicyRequest& request, std::uint32_t userID,
                                                          Date now) {
    using Action = NetworkPolicyRequest::Action;
    if (request.sessionID != sessionID_ || request.expectedRevision != revision_ || !isFresh(request, now)) {
        return {false, policyReplyStale};
    }

    switch (request.action) {
        case Action::setAppRule:
        case Action::removeAppRule: {
            // Ownership has no override: not even the administrator touches
            // another account's single rule.
            if (!dataReady_ || !request.subjectID) return {false, policyReplySubjectUnavailable};
            const NetworkPolicySubject* subject = findSubject(*request.subjectID, userID);
            if (!subject) return {false, policyReplySubjectUnavailable};
            if (request.action == Action::removeAppRule) {
                rules_.erase(subject->id);
                return {true, policyReplyAccepted};
            }
            if (!request.block) return {false, policyReplyRuleRefused};
            if (!rules_.contains(subject->id) && static_cast<std::int64_t>(rules_.size()) >= ruleLimit_) {
                return {false, policyReplyRuleRefused};
            }
            rules_.insert_or_assign(subject->id, NetworkAppRule{*subject, *request.block});
            return {true, policyReplyAccepted};
        }
        case Action::isolate:
            if (userID != administratorUserID) return {false, policyReplyIsolateNeedsAdministrator};
            if (!dataReady_ || !packetReady_) return {false, policyReplyProvidersNotReady};
            isolated_ = true;
            return {true, policyReplyAccepted};
        case Action::restoreAll:
            if (userID != administratorUserID) return {false, policyReplyRestoreNeedsAdministrator};
            isolated_ = false;
            rules_.clear();
            return {true, policyReplyAccepted};
    }
    preconditionFailure("unknown policy request action");
}

}  // namespace lodestar
