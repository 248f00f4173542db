#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "network/network_observation_journal.h"
#include "network/network_policy_engine.h"
#include "network/network_traffic_ledger.h"
#include "network/policy_authorization.h"
#include "platform/code_signing/code_signing.h"
#include "platform/dispatch/serial_queue.h"
#include "platform/system/clock.h"
#include "platform/system/info_dictionary.h"
#include "platform/xpc/xpc.h"

namespace lodestar {

inline constexpr const char* networkSubsystem = "com.lanternworks.lodestar.network";
inline constexpr const char* networkBundleIdentifier = "com.lanternworks.lodestar.network";
inline constexpr const char* networkControlQueueLabel = "Lodestar.network.policy";
inline constexpr const char* networkSnapshotSelector = "snapshotAfter:withReply:";
inline constexpr const char* changePolicySelector = "changePolicy:withReply:";
inline constexpr std::int64_t networkSnapshotPageLimit = 128;
// Longest policy-change request decoded; longer ones get an empty reply.
inline constexpr std::size_t maxRequestBytes = 32768;

// The exported protocol LodestarNetworkObserverService.
NSXPCInterface lodestarNetworkObserverServiceInterface();

// The service name this extension must listen on: its team, the bundle
// identifier, ".observer." and the bundle version, when the Info
// dictionary names exactly that under NetworkExtension → NEMachServiceName
// and the version is dot-separated decimal numbers; otherwise none.
std::optional<std::string> expectedMachServiceName(std::string_view teamID, const InfoValue& info);

// What the network service runs on; the daemon passes the machine's own.
struct NetworkServiceEnvironment {
    std::shared_ptr<const Clock> clock;
    std::shared_ptr<CodeSigning> codeSigning;
    std::function<std::shared_ptr<NSXPCListener>(const std::string& serviceName)> makeListener;
    std::function<std::optional<InfoValue>()> infoDictionary;
    // Asked before an account's rule changes; none: every change is applied
    // as the engine decides, with nobody asked.
    std::shared_ptr<Authority> authority;
    // For the authority's absence: the log and the status line's note.
    std::shared_ptr<LogSink> logSink;
    std::function<void(std::optional<std::string>)> noteStatus;
};

// The network extension's one service: owns the journal, the policy engine
// and the serial control queue on which every policy change runs, holds the
// data provider's flow updater, and answers the app's connections.
//
// Locks: updaterLock guards flowUpdater only and is never held while the
// updater runs (the updater takes the provider's flows lock, then the
// engine's).
class NetworkService : public NSXPCListenerDelegate, public std::enable_shared_from_this<NetworkService> {
public:
    using FlowUpdater = std::function<void()>;

    // One per admitted connection.
    class Session final : public NSXPCExportedObject {
    public:
        Session(std::shared_ptr<NetworkService> service, std::uint32_t userID,
                std::optional<ProcessSubject> subject = std::nullopt);

        void handleCall(const std::string& selector, XPCArgument argument, XPCReply reply) override;
        // Answers at once, on the caller's thread: one page of this
        // account's flows with this account's policy view, and on the last
        // page this account's traffic per app.
        void snapshotAfter(std::uint64_t cursor, const XPCReply& reply);
        // Answers from the control queue once the change (and, when it was
        // accepted, the re-evaluation of retained flows) is done; an
        // oversized or unreadable request gets an empty reply at once. A
        // change that needs the authority's word waits for it off the
        // control queue, and is checked again when applied.
        void changePolicy(const std::string& request, XPCReply reply);

        std::uint32_t userID() const { return userID_; }

    private:
        const std::shared_ptr<NetworkService> service_;
        const std::uint32_t userID_;
        const std::optional<ProcessSubject> subject_;
    };

    explicit NetworkService(NetworkServiceEnvironment environment);

    // Own team identity, client requirement, Info dictionary and service
    // name, then the listener. False when any of them does not hold.
    bool start();

    bool listenerShouldAcceptNewConnection(NSXPCListener& listener,
                                           const std::shared_ptr<NSXPCConnection>& connection) override;

    const std::shared_ptr<NetworkObservationJournal>& journal() const { return journal_; }
    const std::shared_ptr<NetworkPolicyEngine>& policy() const { return policy_; }
    const std::shared_ptr<NetworkTrafficLedger>& traffic() const { return traffic_; }
    const std::shared_ptr<const Clock>& clock() const { return environment_.clock; }
    std::shared_ptr<NSXPCListener> listener() const;

    // Installs or removes the data provider's flow updater.
    void setFlowUpdater(std::optional<FlowUpdater> updater);
    std::optional<FlowUpdater> flowUpdater() const;

    // Runs work on the control queue (after every change already queued).
    void onControlQueue(std::function<void()> work);
    // Runs work on the control queue ahead of what is already queued there,
    // right after the work running now: the administrator's changes. Every
    // accepted change voids requests built before it, so a request queued
    // behind other accounts' changes could be voided by each of them in turn.
    void onControlQueueFirst(std::function<void()> work);

    // None when no authority is asked.
    PolicyAuthorization* authorization() const { return authorization_.get(); }

private:
    // On the control queue: applies what was allowed, re-evaluates retained
    // flows after an acceptance, and replies.
    void applyAndReply(const NetworkPolicyRequest& request, std::uint32_t userID, PolicyChangeAllowance allowed,
                       const XPCReply& reply);

    const NetworkServiceEnvironment environment_;
    const std::shared_ptr<NetworkObservationJournal> journal_;
    const std::shared_ptr<NetworkPolicyEngine> policy_;
    const std::shared_ptr<NetworkTrafficLedger> traffic_;
    mutable std::mutex updaterLock_;
    std::optional<FlowUpdater> flowUpdater_;
    mutable std::mutex listenerLock_;
    std::shared_ptr<NSXPCListener> listener_;
    const std::unique_ptr<PolicyAuthorization> authorization_;
    std::once_flag probed_;
    // Last: destroyed first, so queued work finishes while the rest lives.
    SerialQueue controlQueue_;
};

}  // namespace lodestar
