#include "platform/content_filter/linux/linux_content_filter.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/content_filter/linux/isolation/interface_types.h"
#include "platform/content_filter/linux/isolation/kernel_packet_isolation.h"
#include "platform/content_filter/linux/isolation/queued_packet_verdicts.h"

namespace lodestar {

namespace {

// This network namespace's cookie, as the kernel programs read it.
std::optional<std::uint64_t> networkCookie() {
    // The option is read through a socket, and one made here belongs to this network namespace, so
    // a throwaway datagram socket is enough.
    const int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (probe < 0) return std::nullopt;
    std::uint64_t cookie = 0;
    socklen_t length = sizeof cookie;
#ifndef SO_NETNS_COOKIE
    constexpr int SO_NETNS_COOKIE = 71;
#endif
    const bool read = ::getsockopt(probe, SOL_SOCKET, SO_NETNS_COOKIE, &cookie, &length) == 0;
    ::close(probe);
    if (!read) return std::nullopt;
    return cookie;
}

}  // namespace

LinuxContentFilter::LinuxContentFilter(LinuxContentFilterOptions options)
    : options_(std::move(options)),
      log_(contentFilterSubsystem, "content-filter", options_.logSink ? options_.logSink : systemLogSink()),
      decisions_(FlowDecisionOptions{options_.socketOwners, options_.marks, options_.clock, options_.hostNameOf},
                 counters_, [this] {
                     // dataProvider_ stays set after stopProviders; the flag is what makes
                     // decisions_ see no provider from then on.
                     std::lock_guard guard(lock_);
                     return dataRunning_ ? dataProvider_ : nullptr;
                 }) {}

// Both calls do nothing for a path that is not in place, so this is harmless after stopProviders.
LinuxContentFilter::~LinuxContentFilter() {
    stopPacketPath();
    stopFlowPath();
}

void LinuxContentFilter::run(NEProviderFactories factories) {
    // A daemon killed earlier left its rules; they pass traffic (their
    // queues have no reader) but must not stay.
    rules_.removePacketRules();
    rules_.removeFlowRules();
    std::shared_ptr<NEFilterDataProvider> data;
    {
        std::lock_guard guard(lock_);
        factories_ = std::move(factories);
        // shared_from_this needs the filter to be owned by a shared_ptr already. The factory runs
        // with lock_ held, so it must not call setPacketHandler, which takes the same lock.
        if (factories_.makeDataProvider) dataProvider_ = factories_.makeDataProvider(shared_from_this());
        data = dataProvider_;
        dataRunning_ = data != nullptr;
    }
    // The settings are answered before startFilter returns: applySettings
    // completes on the calling thread.
    auto settingsInForce = std::make_shared<std::atomic<bool>>(false);
    // The callback keeps its own share of the flag, so a completion that outlives this call still
    // writes to valid memory.
    if (data) {
        data->startFilter([this, settingsInForce](std::optional<NEFilterError> error) {
            if (error) {
                log_.error("The data provider did not start: " + error->description);
            } else {
                settingsInForce->store(true);
            }
        });
    }
    if (!factories_.makePacketProvider) return;
    // Isolation needs both providers; a filter that cannot see flows does
    // not offer to drop packets.
    if (data && !settingsInForce->load()) {
        log_.error("The packet provider is not started: the data provider's settings are not in force.");
        return;
    }
    // The path comes before the provider, so a packet provider is never created when there is
    // nothing to enforce its drops.
    if (const auto problem = startPacketPath()) {
        log_.error("The packet path could not be put in place, so the packet provider is not started: " + *problem);
        return;
    }
    std::shared_ptr<NEFilterPacketProvider> packets;
    {
        std::lock_guard guard(lock_);
        packetProvider_ = factories_.makePacketProvider(shared_from_this());
        packets = packetProvider_;
    }
    packets->startFilter([](std::optional<NEFilterError>) {});
}

// The providers are picked up under lock_ but stopped outside it, so they may call back into the
// filter. Moving packetProvider_ out and clearing dataRunning_ makes a second call find no
// provider to stop.
void LinuxContentFilter::stopProviders(NEProviderStopReason reason) {
    std::shared_ptr<NEFilterPacketProvider> packets;
    std::shared_ptr<NEFilterDataProvider> data;
    {
        std::lock_guard guard(lock_);
        packets = std::move(packetProvider_);
        if (dataRunning_) data = dataProvider_;
        dataRunning_ = false;
    }
    // With no data provider nothing is decided in the kernel any more.
    decisions_.stopKernelJudging();
    if (packets) packets->stopFilter(reason, [] {});
    stopPacketPath();
    if (data) data->stopFilter(reason, [] {});
    stopFlowPath();
}

void LinuxContentFilter::applySettings(NEFilterSettings settings, NEFilterSettingsCompletion completion) {
    // Only what the data provider asks for is built: its rules send every
    // flow of each direction to it.
    bool outbound = false;
    bool inbound = false;
    for (const auto& rule : settings.rules) {
        if (rule.action != NEFilterAction::filterData) continue;
        const auto direction = rule.networkRule.direction;
        // A direction of any counts for both: one such rule is enough, as is an inbound rule
        // together with an outbound one. A single inbound rule leaves outbound false and is
        // refused with error 2.
        outbound = outbound || direction != NETrafficDirection::inbound;
        inbound = inbound || direction != NETrafficDirection::outbound;
    }
    if (!outbound || !inbound || settings.defaultAction != NEFilterAction::allow) {
        completion(NEFilterError{2, "Only settings that filter every flow of both directions are supported."});
        return;
    }
    // Settings applied again while the flow path is open change nothing and complete without an
    // error.
    if (const auto problem = startFlowPath()) {
        log_.error("The new-flow observation could not be put in place: " + *problem);
        completion(NEFilterError{1, *problem});
        return;
    }
    completion(std::nullopt);
}

std::optional<std::string> LinuxContentFilter::startFlowPath() {
    std::lock_guard paths(pathsLock_);
    if (flowPath_.isOpen()) return std::nullopt;  // already in force
    // Checked before anything is put in place, so this failure has nothing to undo.
    if (!decisions_.canCut()) {
        return std::string("the kernel's connection tracker or socket table cannot be reached");
    }
    // The queues are opened before the rules that send packets to them, so there is a reader when
    // the first packet arrives. The socket diagnostics object is made outside the batch callback
    // and reused from batch to batch.
    if (auto problem = flowPath_.open(options_.flowQueues, QueueCopy::packetStart, options_.queueLength,
                                      "new-flow queue", [this](NetfilterQueue& queue) {
                                    SocketDiagnostics sockets;
                                    queue.run([&](std::span<const QueuedPacket> packets) {
                                        decisions_.handleQueuedFlows(queue, sockets, packets);
                                    });
                                })) {
        return problem;
    }
    std::unique_ptr<PacketMatcherPins> pins;
    // Per-socket matching is optional: without pins, matchers stays empty and the rules are
    // installed with connection marks alone.
    if (options_.socketOwners && options_.socketOwners->usesEbpf()) {
        std::string why;
        pins = options_.socketOwners->pinPacketMatchers(&why);
        if (!pins) log_.error("Outbound flows are judged by connection marks, not per socket: " + why);
    }
    std::optional<PacketMatcherPaths> matchers;
    if (pins) matchers = PacketMatcherPaths{pins->allowedPath(), pins->droppedPath()};
    // On failure the queues are closed here and the local pins are released on return, so a later
    // call starts afresh.
    if (auto problem = rules_.installFlowRules(options_.flowQueues, options_.marks, matchers)) {
        flowPath_.close();
        return problem;
    }
    decisions_.setSocketsJudgedInKernel(matchers.has_value());
    // The installed rules refer to the pinned paths, so the pins are kept until stopFlowPath has
    // removed the rules.
    matcherPins_ = std::move(pins);
    // Deciding in the kernel builds on the per-socket matchers. Its failure is only logged,
    // because the queues and rules already in place judge every new flow without it.
    if (matchers && options_.kernelVerdicts) {
        if (const auto problem = startFlowReports()) {
            log_.error("Every new flow is queued, none decided in the kernel: " + *problem);
        }
    }
    return std::nullopt;
}

std::optional<std::string> LinuxContentFilter::startFlowReports() {
    const auto network = networkCookie();
    if (!network) return std::string("this network namespace's cookie cannot be read");
    std::string error;
    auto reports = options_.socketOwners->openFlowReports(&error);
    if (!reports) return error;
    if (auto problem = reportReader_.start(std::move(reports), [this](SocketDiagnostics& sockets,
                                                                      const KernelFlowReport& report) {
            decisions_.handleReport(sockets, report);
        },
        [this](std::uint64_t lostSoFar) { return noteLostReports(lostSoFar); })) {
        return problem;
    }
    decisions_.startKernelJudging(*network);
    return std::nullopt;
}

bool LinuxContentFilter::noteLostReports(std::uint64_t lostSoFar) {
    const std::uint64_t now = options_.clock->uptimeNanoseconds();
    constexpr std::uint64_t logEveryNanoseconds = 10'000'000'000;
    if (lossEverLogged_ && now - lossLoggedAt_ < logEveryNanoseconds) return false;
    const std::uint64_t fresh = lostSoFar - lossesLogged_;
    lossEverLogged_ = true;
    lossLoggedAt_ = now;
    lossesLogged_ = lostSoFar;
    log_.error("Flow reports lost new=" + std::to_string(fresh) + " cumulative=" + std::to_string(lostSoFar) +
               ": the kernel's report buffer was full. Refusals stood; some flows may be missing from the "
               "journal.");
    if (options_.tellStatus) {
        options_.tellStatus(std::to_string(lostSoFar) +
                            " flow reports lost (the kernel's report buffer was full)");
    }
    return true;
}

void LinuxContentFilter::stopFlowReports() {
    decisions_.stopKernelJudging();
    reportReader_.stop();
}

// Takes down in the reverse order of startFlowPath: kernel judging and its reader first, then the
// rules, then the pins those rules name, and the queues last so that no rule is left sending to a
// closed one.
void LinuxContentFilter::stopFlowPath() {
    std::lock_guard paths(pathsLock_);
    if (!flowPath_.isOpen()) return;
    stopFlowReports();
    rules_.removeFlowRules();
    matcherPins_.reset();
    flowPath_.close();
}

void LinuxContentFilter::forgetLearnedVerdicts() {
    if (options_.socketOwners) options_.socketOwners->forgetLearnedVerdicts();
}

void LinuxContentFilter::forgetChangedVerdicts(const LearnedVerdictCheck& stillHolds) {
    // A re-evaluation under a new policy begins with this.
    decisions_.notePolicyChange();
    if (options_.socketOwners) options_.socketOwners->forgetChangedVerdicts(stillHolds);
}

void LinuxContentFilter::noteVerdictSubject(const Uuid& flow, const std::optional<Uuid>& subject) {
    FlowDecisions::noteVerdictSubject(flow, subject);
}

// Null when isolation is enforced from the packet queues or no packet path is in place. The
// caller's share may outlive the path.
std::shared_ptr<NEFilterPacketSwitch> LinuxContentFilter::packetSwitch() {
    std::lock_guard paths(pathsLock_);
    return isolation_;
}

std::optional<std::vector<NEFilterTrafficCount>> LinuxContentFilter::trafficCounts() {
    if (!options_.socketOwners) return std::nullopt;
    return options_.socketOwners->trafficCounts();
}

bool LinuxContentFilter::isolationInKernel() const {
    std::lock_guard paths(pathsLock_);
    return isolation_ != nullptr;
}




std::optional<std::string> LinuxContentFilter::startPacketPath() {
    std::lock_guard paths(pathsLock_);
    // At most one of the two forms is in place: isolation_ set, or packetPath_ open. Either one
    // makes a repeated call succeed at once.
    if (packetPath_.isOpen() || isolation_) return std::nullopt;
    // In the kernel, packets are never queued: while isolation is off they
    // cost one map lookup.
    if (options_.kernelIsolation) {
        // A failed start is not final: it is logged and control falls through to the packet queues
        // below.
        auto started = KernelPacketIsolation::start(log_);
        if (started.isolation) {
            isolation_ = std::move(started.isolation);
            return std::nullopt;
        }
        log_.error("Device isolation is enforced from the packet queues, not in the kernel: " + started.error);
    } else {
        log_.error("Device isolation is enforced from the packet queues, not in the kernel: its kernel programs "
                   "are turned off.");
    }
    if (auto problem = packetPath_.open(options_.packetQueues, QueueCopy::metadata, options_.queueLength,
                                        "packet queue", [this](NetfilterQueue& queue) {
                                    InterfaceTypes types;
                                    queue.run([&](std::span<const QueuedPacket> packets) {
                                        handlePackets(queue, packets, types);
                                    });
                                })) {
        return problem;
    }
    // As with flows, the rules follow the open queues, and the queues are closed again if the
    // rules cannot be installed.
    if (auto problem = rules_.installPacketRules(options_.packetQueues)) {
        packetPath_.close();
        return problem;
    }
    return std::nullopt;
}

void LinuxContentFilter::stopPacketPath() {
    std::lock_guard paths(pathsLock_);
    // Off the interfaces now, even while the engine still holds the switch.
    if (isolation_) isolation_->stop();
    isolation_.reset();
    // With isolation in the kernel the queues were never opened and no packet rules were
    // installed, so the work ends here.
    if (!packetPath_.isOpen()) return;
    rules_.removePacketRules();
    packetPath_.close();
}

bool LinuxContentFilter::packetPathInPlace() const {
    std::lock_guard paths(pathsLock_);
    return packetPath_.isOpen() || isolation_ != nullptr;
}










void LinuxContentFilter::updateFlow(const NEFilterSocketFlowRef& flow, NEFilterDataVerdict, NETrafficDirection) {
    // Only a drop exists, and it cuts both directions.
    if (flow) decisions_.cut(*flow);
}

// Passing nullopt removes the handler. The new one is built before lock_ is taken, and a batch in
// progress keeps the old one alive through its own share.
void LinuxContentFilter::setPacketHandler(std::optional<NEFilterPacketHandler> handler) {
    std::shared_ptr<const NEFilterPacketHandler> installed;
    if (handler) installed = std::make_shared<const NEFilterPacketHandler>(std::move(*handler));
    std::lock_guard guard(lock_);
    packetHandler_ = std::move(installed);
}

void LinuxContentFilter::handlePackets(NetfilterQueue& queue, std::span<const QueuedPacket> packets,
                                       InterfaceTypes& types) {
    // One handler is taken for the whole batch and used without lock_, so a slow handler does not
    // block setPacketHandler and a replacement takes effect with the next batch.
    std::shared_ptr<const NEFilterPacketHandler> handler;
    {
        std::lock_guard guard(lock_);
        handler = packetHandler_;
    }
    // Relaxed order is enough because these are plain tallies; no other data is published through
    // them.
    counters_.packets.fetch_add(packets.size(), std::memory_order_relaxed);
    const std::uint64_t dropped = answerQueuedPackets(queue, packets, handler.get(), types);
    counters_.packetsDropped.fetch_add(dropped, std::memory_order_relaxed);
}

LinuxContentFilterCounters LinuxContentFilter::counters() const {
    LinuxContentFilterCounters out = counters_.read();
    if (options_.socketOwners) {
        const KernelCounts kernel = options_.socketOwners->kernelCounts();
        out.processesUnnamed = kernel.processesUnnamed;
        out.flowReportsLost = kernel.flowReportsLost;
        out.otherNetworkHeld = kernel.otherNetworkHeld;
        out.otherNetworkRefused = kernel.otherNetworkRefused;
    }
    return out;
}

}  // namespace lodestar
