#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "network/network_records.h"
#include "network/policy_records.h"
#include "platform/content_filter/content_filter.h"
#include "platform/system/date.h"
#include "platform/system/uuid.h"

namespace lodestar {

inline constexpr std::int64_t policySubjectLimit = 512;
inline constexpr std::int64_t policyRuleLimit = 128;
// Longest signing identifier a subject may carry, in UTF-8 bytes.
inline constexpr std::size_t policySigningIDByteLimit = 1024;
// Longest compiled code requirement a subject is registered under.
inline constexpr std::size_t policyRequirementByteLimit = 16384;
// How far ahead of now a request may expire.
inline constexpr double policyRequestLifetimeSeconds = 30.0;

// Accepted changes one account may make: a steady rate and a burst. Every
// accepted change makes every other account's pending request stale, so
// without a bound one account changing its own rule in a loop keeps the
// administrator from ever being current.
struct PolicyChangeLimit {
    double perSecond = 5;
    double burst = 10;

    friend bool operator==(const PolicyChangeLimit&, const PolicyChangeLimit&) = default;
};
inline constexpr PolicyChangeLimit policyChangeLimitPerAccount{};

// The fixed reply texts of a policy change request.
inline constexpr const char* policyReplyStale =
    "Policy changed, restarted, or the request expired. Review fresh status and try again.";
inline constexpr const char* policyReplySubjectUnavailable =
    "This verified app identity is unavailable or belongs to another account. Observe a new connection and try "
    "again.";
inline constexpr const char* policyReplyRuleRefused = "The rule is invalid or the bounded rule store is full.";
inline constexpr const char* policyReplyIsolateNeedsAdministrator =
    "Administrator authorization is required for device isolation.";
inline constexpr const char* policyReplyProvidersNotReady =
    "Both socket and packet providers must confirm readiness before isolation can be requested.";
inline constexpr const char* policyReplyRestoreNeedsAdministrator =
    "Administrator authorization is required to restore all accounts' networking rules.";
inline constexpr const char* policyReplyTooManyChanges =
    "This account has made too many policy changes in a short time. Wait a moment and try again.";
inline constexpr const char* policyReplyNotAuthorized =
    "This change to the app's rule needs authorization, which was not given. Answer the authentication prompt, or "
    "ask the administrator to allow it, and try again.";
inline constexpr const char* policyReplyAccepted =
    "Policy accepted by the provider. Traffic enforcement has not been independently verified. Dropped connections "
    "must reconnect after restoration.";

// The administrator account, the only one allowed device-wide actions.
inline constexpr std::uint32_t administratorUserID = 0;

// What a change request does to its account's protection, for the person's
// authorisation: tightening blocks more (a new block, a wider one, or no
// change at all), loosening lets something through that was blocked
// (removing a block, narrowing it, or turning it to the other direction).
enum class PolicyChangeKind {
    none,  // no authorisation asked: refused anyway, or the administrator's
    tightening,
    loosening,
};

// The kinds of change an authority allowed for one request; by default
// every kind, as when no authority is asked.
struct PolicyChangeAllowance {
    bool tightening = true;
    bool loosening = true;

    friend bool operator==(const PolicyChangeAllowance&, const PolicyChangeAllowance&) = default;
};

// The one holder of the network policy in the process: verified app
// identities (subjects), per-account block rules, provider readiness,
// device isolation and the drop counters.
//
// One non-recursive lock guards all of it; every operation holds it from
// its first read to its last write and takes no other lock and calls into
// no other component meanwhile, so callers may hold their own locks when
// calling in (theirs first, then the engine's).
//
// Invariants: at most subjectLimit subjects and ruleLimit rules; every rule
// is stored under the id of a registered subject and carries a copy of it,
// and a subject with a rule is never evicted; within one account no two
// subjects share requirement bytes; isolated only while both providers are
// ready.
class NetworkPolicyEngine {
public:
    // Stops the process unless 0 < ruleLimit <= subjectLimit and the change
    // limit's rate is positive and its burst at least one change.
    NetworkPolicyEngine(std::int64_t subjectLimit, std::int64_t ruleLimit,
                        PolicyChangeLimit changeLimit = policyChangeLimitPerAccount);
    NetworkPolicyEngine(const NetworkPolicyEngine&) = delete;
    NetworkPolicyEngine& operator=(const NetworkPolicyEngine&) = delete;

    // The subject for the source's verified identity under its account,
    // made on first sight; `requirement` is the compiled code requirement of
    // that identity. None for unverified code, a missing, empty or oversized
    // signing identifier, an empty or oversized requirement, or a full store
    // whose every subject has a rule. Never changes the revision.
    std::optional<NetworkPolicySubject> registerSubject(const NetworkSource& source, std::string_view requirement);

    // True = drop the flow. Counts the drop for the rule's account when
    // countAttempt is set (new flows, not re-evaluations).
    bool shouldBlockFlow(const std::optional<Uuid>& subjectID, NetworkFlowDirection direction, bool countAttempt);

    // True = drop the packet: isolation is on, both providers are ready and
    // the packet is not on loopback.
    bool shouldDropPacket(bool isLoopback);

    // A provider's readiness report; an absent value leaves that flag alone.
    // Any false report ends isolation and deletes every rule. Every report
    // advances the revision.
    void setReadiness(std::optional<bool> data, std::optional<bool> packet);

    // A switch that drops packets in the kernel (none: the handler alone
    // drops): kept set to shouldDropPacket's rule for a packet not on
    // loopback, and its drops counted in droppedPackets. The drops of a
    // switch replaced or removed stay counted.
    void setPacketSwitch(std::shared_ptr<NEFilterPacketSwitch> packetSwitch);

    // Takes the engine lock for a caller that reads a snapshot.
    [[nodiscard]] std::unique_lock<std::mutex> lock() const { return std::unique_lock<std::mutex>(lock_); }

    // The policy state as userID sees it. The caller holds the engine lock,
    // passing the guard from lock() as proof; a guard that does not hold
    // this engine's lock stops the process.
    NetworkPolicySnapshot snapshot(const std::unique_lock<std::mutex>& held, std::uint32_t userID,
                                   Date heartbeat) const;

    // Checks and applies one change request for the account userID,
    // atomically; the reply carries the state right after it, stamped now.
    // An account past its change limit is refused before anything else is
    // looked at.
    // A change of a kind the allowance leaves out is refused with
    // policyReplyNotAuthorized, after every check that would refuse it anyway.
    NetworkPolicyReply applyRequest(const NetworkPolicyRequest& request, std::uint32_t userID, Date now,
                                    PolicyChangeAllowance allowed = {});

    // The authorisation the request would need if it were applied now: none
    // when it would be refused anyway, for the administrator (who is never
    // asked), and for isolate and restoreAll (the administrator's alone).
    // Changes nothing, and spends none of the account's change allowance.
    // appName, when given, gets the subject's signing identifier, for the
    // person asked.
    PolicyChangeKind changeKind(const NetworkPolicyRequest& request, std::uint32_t userID, Date now,
                                std::string* appName = nullptr) const;

    Uuid sessionID() const { return sessionID_; }
    std::int64_t subjectLimit() const { return subjectLimit_; }
    std::int64_t ruleLimit() const { return ruleLimit_; }

private:
    struct UuidHash {
        std::size_t operator()(const Uuid& uuid) const noexcept {
            // Ids are random, so any eight of their bytes hash well.
            std::uint64_t word;
            std::memcpy(&word, uuid.bytes.data(), sizeof word);
            return static_cast<std::size_t>(word);
        }
    };

    // A subject with the requirement it was registered under, kept together
    // so that every subject has exactly one requirement.
    struct RegisteredSubject {
        NetworkPolicySubject subject;
        std::string requirement;
        // Lets the lookup skip most byte comparisons.
        std::size_t requirementHash;
    };

    struct Decision {
        bool accepted;
        const char* detail;
    };

    // What the checks say of a request before anything changes: the
    // refusal's text, or the kind of the change and the subject it is for.
    struct Plan {
        const char* refusal = nullptr;
        PolicyChangeKind kind = PolicyChangeKind::none;
        const NetworkPolicySubject* subject = nullptr;
    };

    // Changes an account may still make, refilled at the limit's rate.
    struct ChangeAllowance {
        double changes = 0;
        double refilledAt = 0;  // seconds since the reference date
    };

    // The caller holds lock_.
    NetworkPolicySnapshot snapshotLocked(std::uint32_t userID, Date heartbeat) const;
    Plan plan(const NetworkPolicyRequest& request, std::uint32_t userID, Date now) const;
    Decision decide(const NetworkPolicyRequest& request, std::uint32_t userID, Date now, PolicyChangeAllowance allowed);
    const NetworkPolicySubject* findSubject(const Uuid& id, std::uint32_t userID) const;
    bool isFresh(const NetworkPolicyRequest& request, Date now) const;
    ChangeAllowance& changeAllowance(std::uint32_t userID, Date now);

    const std::int64_t subjectLimit_;
    const std::int64_t ruleLimit_;
    const PolicyChangeLimit changeLimit_;
    const Uuid sessionID_;

    mutable std::mutex lock_;
    std::uint64_t revision_ = 0;
    bool dataReady_ = false;
    bool packetReady_ = false;
    bool isolated_ = false;
    // Oldest registration first.
    std::vector<RegisteredSubject> subjects_;
    std::unordered_map<Uuid, NetworkAppRule, UuidHash> rules_;
    std::unordered_map<std::uint32_t, std::uint64_t> blockedAttempts_;
    std::unordered_map<std::uint32_t, ChangeAllowance> changeAllowances_;
    std::uint64_t droppedPackets_ = 0;
    std::shared_ptr<NEFilterPacketSwitch> packetSwitch_;
    std::uint64_t switchBaseline_ = 0;
    // The caller holds lock_.
    void syncPacketSwitchLocked();
    std::uint64_t droppedPacketsLocked() const;
};

}  // namespace lodestar
