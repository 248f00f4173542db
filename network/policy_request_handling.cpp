// The change-request half of NetworkPolicyEngine: the checks a request
// passes, in order, and the change it makes.
#include <algorithm>
#include <cmath>
#include <iterator>

#include "network/network_policy_engine.h"
#include "platform/system/precondition.h"

namespace lodestar {

namespace {

// A block that covers every direction the old one did blocks no less.
PolicyChangeKind kindOfBlockChange(const NetworkAppRule* old, NetworkAppBlock block) {
    if (old == nullptr) return PolicyChangeKind::tightening;
    for (const NetworkFlowDirection direction : {NetworkFlowDirection::outgoing, NetworkFlowDirection::incoming}) {
        if (covers(old->block, direction) && !covers(block, direction)) return PolicyChangeKind::loosening;
    }
    return PolicyChangeKind::tightening;
}

bool permits(PolicyChangeAllowance allowed, PolicyChangeKind kind) {
    switch (kind) {
        case PolicyChangeKind::none: return true;
        case PolicyChangeKind::tightening: return allowed.tightening;
        case PolicyChangeKind::loosening: return allowed.loosening;
    }
    return false;
}

}  // namespace

NetworkPolicyReply NetworkPolicyEngine::applyRequest(const NetworkPolicyRequest& request, std::uint32_t userID,
                                                     Date now, PolicyChangeAllowance allowed) {
    // One hold from the first check to the reply's snapshot, so the app sees
    // exactly the state its request produced and the revision to name next.
    std::lock_guard guard(lock_);
    ChangeAllowance& allowance = changeAllowance(userID, now);
    const Decision decision =
        allowance.changes >= 1 ? decide(request, userID, now, allowed) : Decision{false, policyReplyTooManyChanges};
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

PolicyChangeKind NetworkPolicyEngine::changeKind(const NetworkPolicyRequest& request, std::uint32_t userID, Date now,
                                                 std::string* appName) const {
    std::lock_guard guard(lock_);
    const Plan checked = plan(request, userID, now);
    if (checked.refusal != nullptr) return PolicyChangeKind::none;
    if (appName != nullptr && checked.subject != nullptr) *appName = checked.subject->signingID;
    return checked.kind;
}

// The caller holds lock_. Every check of the request, in order, without
// changing anything.
NetworkPolicyEngine::Plan NetworkPolicyEngine::plan(const NetworkPolicyRequest& request, std::uint32_t userID,
                                                    Date now) const {
    using Action = NetworkPolicyRequest::Action;
    if (request.sessionID != sessionID_ || request.expectedRevision != revision_ || !isFresh(request, now)) {
        return {policyReplyStale};
    }

    switch (request.action) {
        case Action::setAppRule:
        case Action::removeAppRule: {
            // Ownership has no override: not even the administrator touches
            // another account's single rule.
            if (!dataReady_ || !request.subjectID) return {policyReplySubjectUnavailable};
            const NetworkPolicySubject* subject = findSubject(*request.subjectID, userID);
            if (!subject) return {policyReplySubjectUnavailable};
            const auto rule = rules_.find(subject->id);
            const NetworkAppRule* old = rule == rules_.end() ? nullptr : &rule->second;
            // The administrator's own rules need nobody's authorisation.
            const auto asked = [&](PolicyChangeKind kind) {
                return userID == administratorUserID ? PolicyChangeKind::none : kind;
            };
            if (request.action == Action::removeAppRule) {
                // Removing nothing loosens nothing.
                return {nullptr, asked(old ? PolicyChangeKind::loosening : PolicyChangeKind::tightening), subject};
            }
            if (!request.block) return {policyReplyRuleRefused};
            if (!old && static_cast<std::int64_t>(rules_.size()) >= ruleLimit_) return {policyReplyRuleRefused};
            return {nullptr, asked(kindOfBlockChange(old, *request.block)), subject};
        }
        case Action::isolate:
            if (userID != administratorUserID) return {policyReplyIsolateNeedsAdministrator};
            if (!dataReady_ || !packetReady_) return {policyReplyProvidersNotReady};
            return {};
        case Action::restoreAll:
            if (userID != administratorUserID) return {policyReplyRestoreNeedsAdministrator};
            return {};
    }
    preconditionFailure("unknown policy request action");
}

// The caller holds lock_. A refusal returns before anything changes; an
// acceptance has made its change when it returns. Authorisation is checked
// last, so a request refused anyway is refused for its own reason.
NetworkPolicyEngine::Decision NetworkPolicyEngine::decide(const NetworkPolicyRequest& request, std::uint32_t userID,
                                                          Date now, PolicyChangeAllowance allowed) {
    using Action = NetworkPolicyRequest::Action;
    const Plan checked = plan(request, userID, now);
    if (checked.refusal != nullptr) return {false, checked.refusal};
    if (!permits(allowed, checked.kind)) return {false, policyReplyNotAuthorized};
    switch (request.action) {
        case Action::setAppRule:
            rules_.insert_or_assign(checked.subject->id, NetworkAppRule{*checked.subject, *request.block});
            break;
        case Action::removeAppRule:
            rules_.erase(checked.subject->id);
            break;
        case Action::isolate:
            isolated_ = true;
            break;
        case Action::restoreAll:
            isolated_ = false;
            rules_.clear();
            break;
    }
    return {true, policyReplyAccepted};
}

}  // namespace lodestar
