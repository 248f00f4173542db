#pragma once

// The content filter on Linux. New TCP and UDP flows of this network
// namespace reach the data provider from netfilter queues fed by iptables
// rules; each flow's owner is found from its socket; a drop stops the first
// packet and, for a connecting local socket, aborts it; a later cut marks
// the connection for a drop rule and aborts the local socket. While a packet
// handler is set, every non-loopback packet is queued to it.

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <string_view>
#include <unordered_map>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/content_filter/content_filter.h"
#include "platform/content_filter/linux/connection_marks.h"
#include "platform/content_filter/linux/flow_packet.h"
#include "platform/content_filter/linux/judged_flows.h"
#include "platform/content_filter/linux/netfilter_queue.h"
#include "platform/content_filter/linux/netfilter_rules.h"
#include "platform/content_filter/linux/socket_diagnostics.h"
#include "platform/content_filter/linux/socket_owners.h"
#include "platform/system/audit_token.h"
#include "platform/system/clock.h"
#include "platform/system/unified_log.h"

namespace lodestar {

class InterfaceTypes;
class KernelPacketIsolation;
class SocketDiagnostics;

struct LinuxContentFilterOptions {
    // Queue numbers are per network namespace.
    QueueRange flowQueues{7600, 2};
    QueueRange packetQueues{7700, 2};
    std::uint32_t queueLength = 4096;
    std::shared_ptr<const Clock> clock;
    std::shared_ptr<LogSink> logSink;
    // Who owns each socket, and the program it ran when it acted; none:
    // flows have no owner. With the eBPF record, outbound flows are judged
    // per socket in the kernel's rules (see flowRulesText).
    std::shared_ptr<SocketOwners> socketOwners;
    ConnectionMarkBits marks;
    // Known programs' outbound verdicts decided in the kernel (with the
    // eBPF record and the per-socket matchers), and device isolation
    // enforced there (packet_isolation); off, or where the kernel refuses
    // the programs, the queues do both.
    bool kernelVerdicts = true;
    bool kernelIsolation = true;
    // The name the host looked up for an address, when known.
    std::function<std::optional<std::string>(const IpAddress& address)> hostNameOf;
};

// What the backend has done, for diagnostics and benchmarks.
struct LinuxContentFilterCounters {
    std::uint64_t flowPackets = 0;       // first packets taken from the flow queues
    std::uint64_t unreadablePackets = 0; // ... of which dropped because their ports could not be read
    std::uint64_t flowsDelivered = 0;    // handed to the data provider
    std::uint64_t flowsWithoutOwner = 0; // delivered with no audit token
    std::uint64_t verdictsReused = 0;    // retransmissions answered from memory
    std::uint64_t socketsAborted = 0;
    std::uint64_t flowsCut = 0;
    std::uint64_t appFlowsCut = 0;       // other open flows of a blocked app cut with one of its flows
    std::uint64_t packets = 0;           // packets taken from the packet queues
    std::uint64_t packetsDropped = 0;
    std::uint64_t flowsFromKernel = 0;     // delivered from the kernel's reports, not a queue
    std::uint64_t flowsRefusedInKernel = 0; // ... of which refused there at connect or send
    std::uint64_t kernelFlowsCut = 0;      // allowed there, then dropped by the data provider
    std::uint64_t verdictsLearned = 0;     // program verdicts handed to the kernel
    std::uint64_t verdictsNotLearned = 0;  // ... withheld: the program's code could not be reached
    std::uint64_t socketsRefusedInKernel = 0; // sockets of other protocols refused to a blocked program
    std::uint64_t processesUnnamed = 0;    // processes named by their exe link (the kernel's map was full)

    friend bool operator==(const LinuxContentFilterCounters&, const LinuxContentFilterCounters&) = default;
};

inline constexpr const char* contentFilterSubsystem = "com.lanternworks.lodestar.network";

class LinuxContentFilter final : public ContentFilterHost,
                                 public ContentFilterBackend,
                                 public std::enable_shared_from_this<LinuxContentFilter> {
public:
    explicit LinuxContentFilter(LinuxContentFilterOptions options);
    ~LinuxContentFilter() override;

    // ContentFilterBackend: takes out rules of an earlier run, starts the
    // data provider, then puts the packet path in place and, if it could,
    // starts the packet provider.
    void run(NEProviderFactories factories) override;
    void stopProviders(NEProviderStopReason reason) override;

    // ContentFilterHost
    void applySettings(NEFilterSettings settings, NEFilterSettingsCompletion completion) override;
    void updateFlow(const NEFilterSocketFlowRef& flow, NEFilterDataVerdict verdict,
                    NETrafficDirection direction) override;
    void setPacketHandler(std::optional<NEFilterPacketHandler> handler) override;
    int operatingSystemMajorVersion() const override { return 15; }
    void forgetLearnedVerdicts() override;
    std::shared_ptr<NEFilterPacketSwitch> packetSwitch() override;

    LinuxContentFilterCounters counters() const;
    // The packet queues, or the kernel's isolation programs, are in place.
    bool packetPathInPlace() const;
    bool isolationInKernel() const;
    bool verdictsInKernel() const { return kernelJudging_.load(); }

private:
    struct Counters {
        std::atomic<std::uint64_t> flowPackets{0}, unreadablePackets{0}, flowsDelivered{0}, flowsWithoutOwner{0},
            verdictsReused{0}, socketsAborted{0}, flowsCut{0}, packets{0}, packetsDropped{0}, appFlowsCut{0},
            flowsFromKernel{0}, flowsRefusedInKernel{0}, kernelFlowsCut{0}, verdictsLearned{0},
            verdictsNotLearned{0}, socketsRefusedInKernel{0};
    };

    // A path's queues and a reader thread on each.
    struct QueuePath {
        std::vector<std::unique_ptr<NetfilterQueue>> queues;
        std::vector<std::thread> readers;
    };
    std::optional<std::string> openPath(QueuePath& path, QueueRange range, QueueCopy copy, const char* name,
                                        const std::function<void(NetfilterQueue&)>& read);
    static void closePath(QueuePath& path);
    std::optional<std::string> startFlowPath();
    void stopFlowPath();
    std::optional<std::string> startPacketPath();
    void stopPacketPath();
    void handleFlowPackets(NetfilterQueue& queue, SocketDiagnostics& sockets, std::span<const QueuedPacket> packets);
    void handlePackets(NetfilterQueue& queue, std::span<const QueuedPacket> packets, InterfaceTypes& types);
    std::shared_ptr<const NEFilterSocketFlow> makeFlow(const FlowKey& key,
                                                       const std::optional<audit_token_t>& owner) const;
    // The kernel's reports of flows it decided or saw: delivered to the data
    // provider like queued ones, and cut when its verdict differs.
    std::optional<std::string> startFlowReports();
    void stopFlowReports();
    // Nothing decided or reported in the kernel from now on.
    void stopKernelJudging();
    void handleFlowReport(SocketDiagnostics& sockets, const KernelFlowReport& report);
    // Hands the data provider's verdict on an owner's outbound flow to the
    // kernel, which then decides the program's next flows itself.
    void learnVerdict(const std::optional<SocketOwner>& owner, NEFilterNewFlowVerdict verdict,
                      std::uint64_t generation);
    // Cuts an outbound flow allowed earlier.
    void cutOutboundFlow(SocketDiagnostics& sockets, const FlowKey& key, std::uint64_t socketCookie);
    // The socket a new flow's first packet came from: its cookie (0 when
    // not known) and, when it was found in the socket table, its entry.
    struct FlowSocket {
        std::uint64_t cookie = 0;
        std::optional<LocalSocket> entry;
        std::optional<SocketOwner> notedOwner;  // as the matcher noted it with the packet
    };
    FlowSocket socketOf(SocketDiagnostics& sockets, const FlowKey& key, std::uint32_t interfaceIndex);
    // Where a flow was seen, kept for a later cut: the interface its first
    // packet crossed and which instance of its key it was.
    struct FlowOrigin {
        std::uint32_t interfaceIndex = 0;
        std::uint64_t instance = 0;
        std::uint64_t socketCookie = 0;
        std::optional<SocketOwner> owner;
    };
    // Cuts every open flow in the direction of the app the owner ran: its
    // TCP connections in the socket table and its judged outbound flows,
    // found by the program and user recorded for their sockets.
    void cutFlowsOfApp(const SocketOwner& owner, NETrafficDirection direction);
    // The app last swept for, and when: one re-evaluation cuts many flows
    // of one app, whose other flows are looked for once.
    struct Sweep {
        ActingProgram program;
        std::uint32_t user = 0;
        NETrafficDirection direction = NETrafficDirection::any;
        std::uint64_t at = 0;
    };
    static constexpr std::uint64_t sweepSpacingNanoseconds = 100'000'000;
    std::mutex sweepLock_;
    std::optional<Sweep> lastSweep_;
    struct UuidHash {
        std::size_t operator()(const Uuid& uuid) const noexcept {
            return std::hash<std::string_view>{}(
                std::string_view(reinterpret_cast<const char*>(uuid.bytes.data()), uuid.bytes.size()));
        }
    };
    // More than the data provider retains, so a retained flow's origin is kept.
    static constexpr std::size_t originCapacity = 16384;

    // Aborts the flow's TCP socket; the socket's cookie, or 0 when none was found.
    std::uint64_t abortSocket(SocketDiagnostics& sockets, const FlowKey& key, std::uint32_t interfaceIndex);
    static std::uint64_t flowInstance(const FlowPacket& packet, NETrafficDirection direction,
                                      std::uint64_t socketCookie);
    void rememberOrigin(const Uuid& flow, FlowOrigin origin);
    std::optional<FlowOrigin> originOf(const Uuid& flow) const;
    void giveVerdict(NetfilterQueue& queue, const QueuedPacket& queued, NETrafficDirection direction,
                     NEFilterNewFlowVerdict verdict) const;
    // Tells the matchers the verdict of an outbound flow of a socket.
    void judgeSocket(std::uint64_t cookie, const FlowKey& key, NEFilterNewFlowVerdict verdict);

    // Packets of one flow may reach several queue readers at once (the
    // sending CPU picks the queue); the reader holding the flow's stripe
    // judges it and the others then find its verdict.
    static constexpr std::size_t flowStripeCount = 64;
    std::array<std::mutex, flowStripeCount> flowStripes_;

    const LinuxContentFilterOptions options_;
    Logger log_;
    NetfilterRules rules_;
    JudgedFlows judged_;
    Counters counters_;
    std::unique_ptr<SocketDiagnostics> cutSockets_;
    std::unique_ptr<ConnectionMarks> marks_;
    // Set while outbound flows are judged per socket by the packet matchers.
    std::atomic<bool> socketsJudgedInKernel_{false};
    // Where the flow rules name the matchers; held while the rules exist
    // (under pathsLock_).
    std::unique_ptr<PacketMatcherPins> matcherPins_;
    mutable std::mutex originsLock_;
    std::unordered_map<Uuid, FlowOrigin, UuidHash> origins_;
    std::deque<Uuid> originOrder_;

    // Guards the providers and the handler; held only to copy them, never
    // while calling out.
    mutable std::mutex lock_;
    NEProviderFactories factories_;
    std::shared_ptr<NEFilterDataProvider> dataProvider_;
    bool dataRunning_ = false;
    std::shared_ptr<NEFilterPacketProvider> packetProvider_;
    std::shared_ptr<const NEFilterPacketHandler> packetHandler_;

    // Guards the paths' queues and threads: starting and stopping them.
    // Taken before lock_ when both are held.
    mutable std::mutex pathsLock_;
    QueuePath flowPath_;
    QueuePath packetPath_;
    // Set while the kernel decides known programs' outbound flows.
    std::atomic<bool> kernelJudging_{false};
    std::unique_ptr<KernelFlowReports> flowReports_;
    int reportsStop_ = -1;  // an eventfd that ends the reports thread
    std::thread reportsReader_;
    std::shared_ptr<KernelPacketIsolation> isolation_;
};

// The flow's key, read back from its endpoints; absent for a flow this
// backend did not make.
std::optional<FlowKey> flowKeyOf(const NEFilterSocketFlow& flow);

}  // namespace lodestar
