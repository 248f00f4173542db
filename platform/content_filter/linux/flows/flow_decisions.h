#pragma once

// Every new flow's way to the data provider and back. A queued first packet
// or a kernel report becomes a flow with its owner as it was when it acted;
// the provider's verdict is carried out in the queue, in the kernel's maps
// (per socket, and learned per program), by aborting the local socket and
// by marking the connection; and a flow the provider drops later is cut
// together with every other open flow of its app.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "platform/content_filter/content_filter.h"
#include "platform/content_filter/linux/flows/app_flow_cutter.h"
#include "platform/content_filter/linux/netfilter/connection_marks.h"
#include "platform/content_filter/linux/flows/content_filter_counters.h"
#include "platform/content_filter/linux/flows/flow_origins.h"
#include "platform/content_filter/linux/netfilter/flow_packet.h"
#include "platform/content_filter/linux/netfilter/judged_flows.h"
#include "platform/content_filter/linux/netfilter/netfilter_queue.h"
#include "platform/content_filter/linux/netfilter/socket_diagnostics.h"
#include "platform/content_filter/linux/kernel/socket_owners.h"
#include "platform/system/clock.h"

namespace lodestar {

struct FlowDecisionOptions {
    // None: flows have no owner, and nothing is decided in the kernel.
    std::shared_ptr<SocketOwners> socketOwners;
    ConnectionMarkBits marks;
    std::shared_ptr<const Clock> clock;
    // The name the host looked up for an address, when known.
    std::function<std::optional<std::string>(const IpAddress& address)> hostNameOf;
};

class FlowDecisions {
public:
    // The data provider while it takes flows; null otherwise.
    using ProviderSource = std::function<std::shared_ptr<NEFilterDataProvider>()>;

    FlowDecisions(FlowDecisionOptions options, ContentFilterTally& counters, ProviderSource provider);

    // The connection tracker and the socket table, which every cut needs, can be reached.
    bool canCut() const;
    // Outbound flows are judged per socket by the flow rules' packet matchers.
    void setSocketsJudgedInKernel(bool on) { socketsJudgedInKernel_.store(on); }
    // Known programs' outbound flows decided in the kernel from now on
    // (hostNetwork: the flow rules' network namespace cookie), or no longer.
    void startKernelJudging(std::uint64_t hostNetwork);
    void stopKernelJudging();
    bool kernelJudging() const { return kernelJudging_.load(); }

    // First packets from a new-flow queue, answered in the queue.
    void handleQueuedFlows(NetfilterQueue& queue, SocketDiagnostics& sockets, std::span<const QueuedPacket> packets);
    // A flow the kernel decided or saw, reported once.
    void handleReport(SocketDiagnostics& sockets, const KernelFlowReport& report);
    // The subject the data provider says the verdict it is giving the flow
    // depends on: called on the thread that asked, inside handleNewFlow.
    static void noteVerdictSubject(const Uuid& flow, const std::optional<Uuid>& subject);
    // The data provider dropped a flow it allowed earlier: cuts it (both
    // directions) and every other open flow of its app in its direction.
    void cut(const NEFilterSocketFlow& flow);
    // A policy change's re-evaluation begins: the cuts it makes until the
    // next one sweep each app and direction once.
    void notePolicyChange() { policyChanges_.fetch_add(1, std::memory_order_relaxed); }

private:
    // The socket a new flow's first packet came from: its cookie (0 when
    // not known) and, when it was found in the socket table, its entry.
    struct FlowSocket {
        std::uint64_t cookie = 0;
        std::optional<LocalSocket> entry;
        std::optional<SocketOwner> notedOwner;  // as the matcher noted it with the packet
    };
    FlowSocket socketOf(SocketDiagnostics& sockets, const FlowKey& key, std::uint32_t interfaceIndex);
    std::shared_ptr<NEFilterSocketFlow> makeFlow(const FlowKey& key, const std::optional<SocketOwner>& owner) const;
    // What the provider noted for this flow while it was asked on this thread.
    static LearnedFor notedFor(const Uuid& flow);
    // Hands the data provider's verdict on an owner's outbound flow to the
    // kernel, which then decides the program's next flows itself.
    void learnVerdict(const std::optional<SocketOwner>& owner, NEFilterNewFlowVerdict verdict,
                      std::uint64_t generation, const LearnedFor& learnedFor);
    // Cuts an outbound flow allowed earlier.
    void cutOutboundFlow(SocketDiagnostics& sockets, const FlowKey& key, std::uint64_t socketCookie);
    // Cuts every open flow in the direction of the app the owner ran.
    void cutFlowsOfApp(const SocketOwner& owner, NETrafficDirection direction);
    // Aborts the flow's TCP socket; the socket's cookie, or 0 when none was found.
    std::uint64_t abortSocket(SocketDiagnostics& sockets, const FlowKey& key, std::uint32_t interfaceIndex);
    static std::uint64_t flowInstance(const FlowPacket& packet, NETrafficDirection direction,
                                      std::uint64_t socketCookie);
    void giveVerdict(NetfilterQueue& queue, const QueuedPacket& queued, NETrafficDirection direction,
                     NEFilterNewFlowVerdict verdict) const;
    // Tells the matchers the verdict of an outbound flow of a socket.
    void judgeSocket(std::uint64_t cookie, const FlowKey& key, NEFilterNewFlowVerdict verdict);

    const FlowDecisionOptions options_;
    ContentFilterTally& counters_;
    const ProviderSource currentProvider_;
    // Packets of one flow may reach several queue readers at once (the
    // sending CPU picks the queue); the reader holding the flow's stripe
    // judges it and the others then find its verdict.
    static constexpr std::size_t flowStripeCount = 64;
    std::array<std::mutex, flowStripeCount> flowStripes_;
    JudgedFlows judged_;
    FlowOrigins origins_;
    std::unique_ptr<SocketDiagnostics> cutSockets_;
    std::unique_ptr<ConnectionMarks> marks_;
    std::unique_ptr<AppFlowCutter> appCutter_;  // null without socket owners
    std::atomic<bool> socketsJudgedInKernel_{false};
    std::atomic<bool> kernelJudging_{false};
    std::atomic<std::uint64_t> policyChanges_{0};
};

}  // namespace lodestar
