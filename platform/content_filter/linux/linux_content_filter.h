#pragma once

// The content filter on Linux, which wires its parts: the providers' start
// and stop, the settings, the flow rules with their queues and the kernel's
// reports, and the packet path (isolation in the kernel, or the packet
// queues). New TCP and UDP flows of this network namespace reach the data
// provider from netfilter queues fed by iptables rules, or from the
// kernel's reports; FlowDecisions carries out the verdicts. While a packet
// handler is set, every non-loopback packet is put to it.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "platform/content_filter/content_filter.h"
#include "platform/content_filter/linux/netfilter/connection_marks.h"
#include "platform/content_filter/linux/flows/content_filter_counters.h"
#include "platform/content_filter/linux/flows/flow_decisions.h"
#include "platform/content_filter/linux/flows/flow_report_reader.h"
#include "platform/content_filter/linux/netfilter/netfilter_queue.h"
#include "platform/content_filter/linux/netfilter/netfilter_rules.h"
#include "platform/content_filter/linux/netfilter/queue_path.h"
#include "platform/content_filter/linux/netfilter/socket_diagnostics.h"
#include "platform/content_filter/linux/flows/socket_flows.h"
#include "platform/content_filter/linux/kernel/socket_owners.h"
#include "platform/system/audit_token.h"
#include "platform/system/clock.h"
#include "platform/system/unified_log.h"

namespace lodestar {

class InterfaceTypes;
class KernelPacketIsolation;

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
    // Where a loss the daemon's operator must see is said in one line (the
    // service manager's status text); none: only logged.
    std::function<void(const std::string& status)> tellStatus;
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
    void forgetChangedVerdicts(const LearnedVerdictCheck& stillHolds) override;
    void noteVerdictSubject(const Uuid& flow, const std::optional<Uuid>& subject) override;
    std::shared_ptr<NEFilterPacketSwitch> packetSwitch() override;
    bool countsTraffic() const override { return options_.socketOwners && options_.socketOwners->countsTraffic(); }
    std::optional<std::vector<NEFilterTrafficCount>> trafficCounts() override;

    LinuxContentFilterCounters counters() const;
    // The packet queues, or the kernel's isolation programs, are in place.
    bool packetPathInPlace() const;
    bool isolationInKernel() const;
    bool verdictsInKernel() const { return decisions_.kernelJudging(); }

private:
    std::optional<std::string> startFlowPath();
    void stopFlowPath();
    std::optional<std::string> startPacketPath();
    void stopPacketPath();
    void handlePackets(NetfilterQueue& queue, std::span<const QueuedPacket> packets, InterfaceTypes& types);
    // The kernel's reports of flows it decided or saw: delivered to the data
    // provider like queued ones, and cut when its verdict differs.
    std::optional<std::string> startFlowReports();
    void stopFlowReports();
    // The kernel lost flow reports (its buffer was full): logged and said in
    // the status text at most once per 10 s; false when it is too soon.
    bool noteLostReports(std::uint64_t lostSoFar);

    const LinuxContentFilterOptions options_;
    Logger log_;
    NetfilterRules rules_;
    ContentFilterTally counters_;
    // Where the flow rules name the matchers; held while the rules exist
    // (under pathsLock_).
    std::unique_ptr<PacketMatcherPins> matcherPins_;

    // Guards the providers and the handler; held only to copy them, never
    // while calling out.
    mutable std::mutex lock_;
    NEProviderFactories factories_;
    std::shared_ptr<NEFilterDataProvider> dataProvider_;
    bool dataRunning_ = false;
    std::shared_ptr<NEFilterPacketProvider> packetProvider_;
    std::shared_ptr<const NEFilterPacketHandler> packetHandler_;

    // After what it reads (the options, the counters, the provider); before
    // the queues and the reports reader whose threads call it.
    FlowDecisions decisions_;

    // Guards the paths' queues and threads: starting and stopping them.
    // Taken before lock_ when both are held.
    mutable std::mutex pathsLock_;
    QueuePath flowPath_;
    QueuePath packetPath_;
    FlowReportReader reportReader_;
    // Touched only by the reports reader's thread.
    std::uint64_t lossesLogged_ = 0;
    std::uint64_t lossLoggedAt_ = 0;
    bool lossEverLogged_ = false;
    std::shared_ptr<KernelPacketIsolation> isolation_;
};

}  // namespace lodestar
