#include "network/network_policy_engine.h"

#include <algorithm>
#include <functional>

#include "platform/system/precondition.h"

namespace lodestar {

NetworkPolicyEngine::NetworkPolicyEngine(std::int64_t subjectLimit, std::int64_t ruleLimit,
                                         PolicyChangeLimit changeLimit)
    : subjectLimit_(subjectLimit), ruleLimit_(ruleLimit), changeLimit_(changeLimit), sessionID_(Uuid::random()) {
    precondition(ruleLimit > 0 && ruleLimit <= subjectLimit,
                 "policy engine limits must satisfy 0 < ruleLimit <= subjectLimit");
    precondition(changeLimit.perSecond > 0 && changeLimit.burst >= 1,
                 "a policy change limit needs a positive rate and room for one change");
}

std::optional<NetworkPolicySubject> NetworkPolicyEngine::registerSubject(const NetworkSource& source,
                                                                        std::string_view requirement) {
    // Refusals need no engine state, so they are decided before the lock.
    if (!source.signatureVerified) return std::nullopt;
    if (!source.signingID || source.signingID->empty() || source.signingID->size() > policySigningIDByteLimit) {
        return std::nullopt;
    }
    if (requirement.empty() || requirement.size() > policyRequirementByteLimit) return std::nullopt;
    // Hashed before the lock, which packet verdicts wait on.
    const std::size_t requirementHash = std::hash<std::string_view>{}(requirement);

    std::lock_guard guard(lock_);
    // The identity is the pair (account, requirement bytes); a hit leaves the order alone.
    for (const RegisteredSubject& entry : subjects_) {
        if (entry.subject.userID == source.userID && entry.requirementHash == requirementHash &&
            entry.requirement == requirement) {
            return entry.subject;
        }
    }

    if (static_cast<std::int64_t>(subjects_.size()) >= subjectLimit_) {
        // Evict the oldest subject without a rule; a subject with a rule must stay.
        const auto victim = std::find_if(subjects_.begin(), subjects_.end(), [this](const RegisteredSubject& entry) {
            return !rules_.contains(entry.subject.id);
        });
        if (victim == subjects_.end()) return std::nullopt;
        const std::uint32_t evictedUserID = victim->subject.userID;
        subjects_.erase(victim);
        const bool accountRemains = std::any_of(subjects_.begin(), subjects_.end(), [&](const RegisteredSubject& entry) {
            return entry.subject.userID == evictedUserID;
        });
        if (!accountRemains) blockedAttempts_.erase(evictedUserID);
    }

    NetworkPolicySubject subject;
    // Ids key the rules, so a (practically impossible) repeat is drawn again.
    do {
        subject.id = Uuid::random();
    } while (std::any_of(subjects_.begin(), subjects_.end(),
                         [&](const RegisteredSubject& entry) { return entry.subject.id == subject.id; }));
    subject.userID = source.userID;
    subject.name = source.displayName();
    subject.signingID = *source.signingID;
    subject.teamID = source.teamID;
    subjects_.push_back(RegisteredSubject{subject, std::string(requirement), requirementHash});
    return subject;
}

bool NetworkPolicyEngine::shouldBlockFlow(const std::optional<Uuid>& subjectID, NetworkFlowDirection direction,
                                          bool countAttempt) {
    // A flow without a subject can never match a rule.
    if (!subjectID) return false;
    std::lock_guard guard(lock_);
    if (!dataReady_) return false;
    const auto rule = rules_.find(*subjectID);
    if (rule == rules_.end() || !covers(rule->second.block, direction)) return false;
    // Unsigned, so the count wraps to 0 rather than failing.
    if (countAttempt) ++blockedAttempts_[rule->second.subject.userID];
    return true;
}

bool NetworkPolicyEngine::shouldDropPacket(bool isLoopback) {
    std::lock_guard guard(lock_);
    if (!dataReady_ || !packetReady_ || !isolated_ || isLoopback) return false;
    ++droppedPackets_;  // wraps to 0
    return true;
}

void NetworkPolicyEngine::setReadiness(std::optional<bool> data, std::optional<bool> packet) {
    std::lock_guard guard(lock_);
    if (data) dataReady_ = *data;
    if (packet) packetReady_ = *packet;
    // A provider that stops or fails cannot enforce, so nothing may stay
    // promised: isolation ends and every account must send its rules again.
    if ((data && !*data) || (packet && !*packet)) {
        isolated_ = false;
        rules_.clear();
    }
    ++revision_;  // wraps to 0
    syncPacketSwitchLocked();
}

void NetworkPolicyEngine::setPacketSwitch(std::shared_ptr<NEFilterPacketSwitch> packetSwitch) {
    std::lock_guard guard(lock_);
    if (packetSwitch_) {
        packetSwitch_->setDropping(false);
        droppedPackets_ += packetSwitch_->droppedPackets() - switchBaseline_;  // wraps to 0
    }
    packetSwitch_ = std::move(packetSwitch);
    switchBaseline_ = packetSwitch_ ? packetSwitch_->droppedPackets() : 0;
    syncPacketSwitchLocked();
}

void NetworkPolicyEngine::syncPacketSwitchLocked() {
    // The same rule as shouldDropPacket's, set in the same hold as the
    // change, so no reply promises a state the kernel does not enforce.
    if (packetSwitch_) packetSwitch_->setDropping(dataReady_ && packetReady_ && isolated_);
}

std::uint64_t NetworkPolicyEngine::droppedPacketsLocked() const {
    if (!packetSwitch_) return droppedPackets_;
    return droppedPackets_ + (packetSwitch_->droppedPackets() - switchBaseline_);  // wraps to 0
}

NetworkPolicySnapshot NetworkPolicyEngine::snapshot(const std::unique_lock<std::mutex>& held, std::uint32_t userID,
                                                    Date heartbeat) const {
    precondition(held.mutex() == &lock_ && held.owns_lock(), "snapshot needs the policy engine's lock held");
    return snapshotLocked(userID, heartbeat);
}

NetworkPolicySnapshot NetworkPolicyEngine::snapshotLocked(std::uint32_t userID, Date heartbeat) const {
    NetworkPolicySnapshot s;
    s.sessionID = sessionID_;
    s.revision = revision_;
    s.heartbeat = heartbeat;
    s.dataReady = dataReady_;
    s.packetReady = packetReady_;
    s.isolated = isolated_;
    s.anyRulesActive = !rules_.empty();
    for (const auto& [id, rule] : rules_) {
        if (rule.subject.userID == userID) s.rules.push_back(rule);
    }
    // The upper-case text of a UUID orders exactly as its bytes do (hyphens
    // sit at fixed places and digits sort before A-F), so comparing bytes
    // gives the textual order without formatting.
    std::sort(s.rules.begin(), s.rules.end(), [](const NetworkAppRule& a, const NetworkAppRule& b) {
        return a.subject.id.bytes < b.subject.id.bytes;
    });
    const auto attempts = blockedAttempts_.find(userID);
    s.blockedAttempts = attempts == blockedAttempts_.end() ? 0 : attempts->second;
    s.droppedPackets = droppedPacketsLocked();
    return s;
}

}  // namespace lodestar
