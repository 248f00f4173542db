#include "platform/content_filter/linux/linux_content_filter.h"

#include <arpa/inet.h>
#include <linux/netfilter.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "platform/code_signing/acting_program.h"
#include "platform/content_filter/linux/interface_types.h"
#include "platform/content_filter/linux/kernel_packet_isolation.h"
#include "platform/content_filter/linux/netfilter_queue.h"
#include "platform/content_filter/linux/socket_diagnostics.h"
#include "platform/system/linux/process_info_internal.h"

namespace lodestar {

namespace {

std::string tokenBytes(const audit_token_t& token) {
    return std::string(reinterpret_cast<const char*>(token.val), sizeof token.val);
}

std::optional<IpAddress> parseAddress(const std::string& text) {
    IpAddress address;
    if (::inet_pton(AF_INET, text.c_str(), address.bytes.data()) == 1) {
        address.family = AF_INET;
        return address;
    }
    if (::inet_pton(AF_INET6, text.c_str(), address.bytes.data()) == 1) {
        address.family = AF_INET6;
        return address;
    }
    return std::nullopt;
}

// The file a process runs now, if it is still the process the token names.
std::optional<ActingProgram> runningProgramOf(const audit_token_t& token) {
    const std::int32_t pid = audit_token_to_pid(token);
    if (pid <= 0) return std::nullopt;
    auto process = linux_proc::ProcessDirectory::open(pid);
    if (!process || process->pidVersion() != audit_token_to_pidversion(token)) return std::nullopt;
    struct stat info {};
    if (::fstatat(process->descriptor(), "exe", &info, 0) != 0) return std::nullopt;
    if (process->pidVersion() != audit_token_to_pidversion(token)) return std::nullopt;
    ActingProgram program;
    program.pid = pid;
    program.pidVersion = audit_token_to_pidversion(token);
    program.device = static_cast<std::uint64_t>(info.st_dev);
    program.inode = static_cast<std::uint64_t>(info.st_ino);
    program.changeSeconds = info.st_ctim.tv_sec;
    program.changeNanoseconds = info.st_ctim.tv_nsec;
    return program;
}

SocketTuple tupleOf(const FlowKey& key) {
    SocketTuple tuple;
    tuple.family = key.local.family;
    tuple.protocol = key.protocol;
    tuple.local = key.local.bytes;
    tuple.localPort = key.localPort;
    tuple.remote = key.remote.bytes;
    tuple.remotePort = key.remotePort;
    return tuple;
}

FlowKey outboundKeyOf(const SocketTuple& tuple) {
    FlowKey key;
    key.direction = NETrafficDirection::outbound;
    key.protocol = tuple.protocol;
    key.local = IpAddress{tuple.family, tuple.local};
    key.localPort = tuple.localPort;
    key.remote = IpAddress{tuple.family, tuple.remote};
    key.remotePort = tuple.remotePort;
    return key;
}

// This network namespace's cookie, as the kernel programs read it.
std::optional<std::uint64_t> networkCookie() {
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

std::optional<FlowKey> flowKeyOf(const NEFilterSocketFlow& flow) {
    if (!flow.localFlowEndpoint || !flow.remoteFlowEndpoint) return std::nullopt;
    const auto local = parseAddress(flow.localFlowEndpoint->host);
    const auto remote = parseAddress(flow.remoteFlowEndpoint->host);
    if (!local || !remote || local->family != remote->family) return std::nullopt;
    FlowKey key;
    key.direction = flow.direction;
    key.protocol = flow.socketProtocol;
    key.local = *local;
    key.localPort = flow.localFlowEndpoint->port;
    key.remote = *remote;
    key.remotePort = flow.remoteFlowEndpoint->port;
    return key;
}

LinuxContentFilter::LinuxContentFilter(LinuxContentFilterOptions options)
    : options_(std::move(options)),
      log_(contentFilterSubsystem, "content-filter", options_.logSink ? options_.logSink : systemLogSink()),
      cutSockets_(std::make_unique<SocketDiagnostics>()),
      marks_(std::make_unique<ConnectionMarks>()) {}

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
        if (factories_.makeDataProvider) dataProvider_ = factories_.makeDataProvider(shared_from_this());
        data = dataProvider_;
        dataRunning_ = data != nullptr;
    }
    // The settings are answered before startFilter returns: applySettings
    // completes on the calling thread.
    auto settingsInForce = std::make_shared<std::atomic<bool>>(false);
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
    stopKernelJudging();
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
        outbound = outbound || direction != NETrafficDirection::inbound;
        inbound = inbound || direction != NETrafficDirection::outbound;
    }
    if (!outbound || !inbound || settings.defaultAction != NEFilterAction::allow) {
        completion(NEFilterError{2, "Only settings that filter every flow of both directions are supported."});
        return;
    }
    if (const auto problem = startFlowPath()) {
        log_.error("The new-flow observation could not be put in place: " + *problem);
        completion(NEFilterError{1, *problem});
        return;
    }
    completion(std::nullopt);
}

std::optional<std::string> LinuxContentFilter::openPath(QueuePath& path, QueueRange range, QueueCopy copy,
                                                        const char* name,
                                                        const std::function<void(NetfilterQueue&)>& read) {
    for (std::uint16_t i = 0; i < range.count; ++i) {
        const auto number = static_cast<std::uint16_t>(range.first + i);
        std::string error;
        auto queue = NetfilterQueue::open(number, copy, options_.queueLength, &error);
        if (!queue) {
            closePath(path);
            return std::string(name) + " " + std::to_string(number) + ": " + error;
        }
        path.queues.push_back(std::move(queue));
    }
    // Readers are bound before any rule sends packets to them.
    for (auto& queue : path.queues) path.readers.emplace_back([queue = queue.get(), read] { read(*queue); });
    return std::nullopt;
}

void LinuxContentFilter::closePath(QueuePath& path) {
    for (auto& queue : path.queues) queue->stop();
    for (auto& reader : path.readers) reader.join();
    path.readers.clear();
    path.queues.clear();
}

std::optional<std::string> LinuxContentFilter::startFlowPath() {
    std::lock_guard paths(pathsLock_);
    if (!flowPath_.queues.empty()) return std::nullopt;  // already in force
    if (!marks_->isOpen() || !cutSockets_->isOpen()) {
        return std::string("the kernel's connection tracker or socket table cannot be reached");
    }
    if (auto problem = openPath(flowPath_, options_.flowQueues, QueueCopy::packetStart, "new-flow queue",
                                [this](NetfilterQueue& queue) {
                                    SocketDiagnostics sockets;
                                    queue.run([&](std::span<const QueuedPacket> packets) {
                                        handleFlowPackets(queue, sockets, packets);
                                    });
                                })) {
        return problem;
    }
    std::unique_ptr<PacketMatcherPins> pins;
    if (options_.socketOwners && options_.socketOwners->usesEbpf()) {
        std::string why;
        pins = options_.socketOwners->pinPacketMatchers(&why);
        if (!pins) log_.error("Outbound flows are judged by connection marks, not per socket: " + why);
    }
    std::optional<PacketMatcherPaths> matchers;
    if (pins) matchers = PacketMatcherPaths{pins->allowedPath(), pins->droppedPath()};
    if (auto problem = rules_.installFlowRules(options_.flowQueues, options_.marks, matchers)) {
        closePath(flowPath_);
        return problem;
    }
    socketsJudgedInKernel_.store(matchers.has_value());
    matcherPins_ = std::move(pins);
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
    reportsStop_ = ::eventfd(0, EFD_CLOEXEC);
    if (reportsStop_ < 0) return std::string("eventfd: ") + std::strerror(errno);
    flowReports_ = std::move(reports);
    reportsReader_ = std::thread([this, reports = flowReports_.get(), stop = reportsStop_] {
        SocketDiagnostics sockets;
        pollfd waits[2] = {{reports->descriptor(), POLLIN, 0}, {stop, POLLIN, 0}};
        // The programs wake the reader only for a burst; otherwise it drains
        // the buffer on this beat, so a flow is recorded within it.
        constexpr int beatMilliseconds = 20;
        for (;;) {
            if (::poll(waits, 2, beatMilliseconds) < 0 && errno != EINTR) return;
            if (waits[1].revents != 0) return;
            reports->consume([&](const KernelFlowReport& report) { handleFlowReport(sockets, report); });
        }
    });
    options_.socketOwners->setKernelJudging(true, *network);
    kernelJudging_.store(true);
    return std::nullopt;
}

void LinuxContentFilter::stopKernelJudging() {
    if (kernelJudging_.exchange(false)) options_.socketOwners->setKernelJudging(false, 0);
}

void LinuxContentFilter::stopFlowReports() {
    stopKernelJudging();
    if (reportsReader_.joinable()) {
        const std::uint64_t one = 1;
        (void)!::write(reportsStop_, &one, sizeof one);
        reportsReader_.join();
    }
    if (reportsStop_ >= 0) ::close(reportsStop_);
    reportsStop_ = -1;
    flowReports_.reset();
}

void LinuxContentFilter::stopFlowPath() {
    std::lock_guard paths(pathsLock_);
    if (flowPath_.queues.empty()) return;
    stopFlowReports();
    rules_.removeFlowRules();
    matcherPins_.reset();
    closePath(flowPath_);
}

void LinuxContentFilter::forgetLearnedVerdicts() {
    if (options_.socketOwners) options_.socketOwners->forgetLearnedVerdicts();
}

std::shared_ptr<NEFilterPacketSwitch> LinuxContentFilter::packetSwitch() {
    std::lock_guard paths(pathsLock_);
    return isolation_;
}

bool LinuxContentFilter::isolationInKernel() const {
    std::lock_guard paths(pathsLock_);
    return isolation_ != nullptr;
}

void LinuxContentFilter::learnVerdict(const std::optional<SocketOwner>& owner, NEFilterNewFlowVerdict verdict,
                                      std::uint64_t generation) {
    if (!kernelJudging_.load() || !owner || !owner->program) return;
    options_.socketOwners->learnVerdict(*owner->program, audit_token_to_euid(owner->token),
                                        verdict == NEFilterNewFlowVerdict::allow, generation);
    counters_.verdictsLearned.fetch_add(1, std::memory_order_relaxed);
}

void LinuxContentFilter::cutOutboundFlow(SocketDiagnostics& sockets, const FlowKey& key, std::uint64_t socketCookie) {
    judged_.remember(key, NEFilterNewFlowVerdict::drop, options_.clock->uptimeNanoseconds(), socketCookie);
    judgeSocket(socketCookie, key, NEFilterNewFlowVerdict::drop);
    abortSocket(sockets, key, 0);
    marks_->setBits(key, options_.marks.cut);
}

void LinuxContentFilter::handleFlowReport(SocketDiagnostics& sockets, const KernelFlowReport& report) {
    std::shared_ptr<NEFilterDataProvider> provider;
    {
        std::lock_guard guard(lock_);
        if (dataRunning_) provider = dataProvider_;
    }
    if (!provider) return;
    SocketTuple tuple = report.flow;
    if (report.refusedSocketProtocol != 0) {
        // Only TCP and UDP flows are recorded: a refused socket of another
        // protocol is handed over as a blocked attempt of the transport it
        // is nearest to (a stream, or datagrams), with no peer yet.
        counters_.socketsRefusedInKernel.fetch_add(1, std::memory_order_relaxed);
        const bool stream = report.refusedSocketProtocol == IPPROTO_SCTP || report.refusedSocketProtocol == 262;  // MPTCP
        tuple.protocol = stream ? IPPROTO_TCP : IPPROTO_UDP;
    }
    const FlowKey key = outboundKeyOf(tuple);
    std::lock_guard stripe(flowStripes_[FlowKeyHash{}(key) % flowStripeCount]);
    counters_.flowsFromKernel.fetch_add(1, std::memory_order_relaxed);
    const bool refused = report.verdict == KernelFlowReport::Verdict::dropped;
    if (refused) counters_.flowsRefusedInKernel.fetch_add(1, std::memory_order_relaxed);
    const auto flow = makeFlow(key, report.owner.token);
    rememberOrigin(flow->identifier, FlowOrigin{0, report.socketCookie, report.socketCookie, report.owner});
    counters_.flowsDelivered.fetch_add(1, std::memory_order_relaxed);
    const std::uint64_t generation = options_.socketOwners->verdictGeneration();
    NEFilterNewFlowVerdict given;
    bool reached = true;
    {
        const ActingProgramScope acting(report.owner.program ? &*report.owner.program : nullptr,
                                        options_.socketOwners->programRunners());
        given = provider->handleNewFlow(flow);
        reached = acting.reached();
    }
    // A refused flow never began: there is nothing to cut or let through.
    if (refused) return;
    // The kernel acted on a verdict it had learned: learned again only when
    // the provider's differs, or when it had none (a flow it only saw). A
    // verdict given without the program's code is never the program's.
    const bool actedOnAllow = report.verdict == KernelFlowReport::Verdict::allowed;
    if (!reached) {
        counters_.verdictsNotLearned.fetch_add(1, std::memory_order_relaxed);
    } else if (!actedOnAllow || given != NEFilterNewFlowVerdict::allow) {
        learnVerdict(report.owner, given, generation);
    }
    if (report.otherNetwork) {
        // No socket table or rules of that namespace here: the socket's
        // later sends to this peer keep the verdict.
        options_.socketOwners->judgeSocket(report.socketCookie, report.flow, given == NEFilterNewFlowVerdict::allow);
        return;
    }
    // Allowed in the kernel under a verdict the data provider no longer
    // gives (the policy changed in between): cut as a later drop would.
    if (given == NEFilterNewFlowVerdict::drop) {
        cutOutboundFlow(sockets, key, report.socketCookie);
        counters_.kernelFlowsCut.fetch_add(1, std::memory_order_relaxed);
    }
}

std::optional<std::string> LinuxContentFilter::startPacketPath() {
    std::lock_guard paths(pathsLock_);
    if (!packetPath_.queues.empty() || isolation_) return std::nullopt;
    // In the kernel, packets are never queued: while isolation is off they
    // cost one map lookup.
    if (options_.kernelIsolation) {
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
    if (auto problem = openPath(packetPath_, options_.packetQueues, QueueCopy::metadata, "packet queue",
                                [this](NetfilterQueue& queue) {
                                    InterfaceTypes types;
                                    queue.run([&](std::span<const QueuedPacket> packets) {
                                        handlePackets(queue, packets, types);
                                    });
                                })) {
        return problem;
    }
    if (auto problem = rules_.installPacketRules(options_.packetQueues)) {
        closePath(packetPath_);
        return problem;
    }
    return std::nullopt;
}

void LinuxContentFilter::stopPacketPath() {
    std::lock_guard paths(pathsLock_);
    // Off the interfaces now, even while the engine still holds the switch.
    if (isolation_) isolation_->stop();
    isolation_.reset();
    if (packetPath_.queues.empty()) return;
    rules_.removePacketRules();
    closePath(packetPath_);
}

bool LinuxContentFilter::packetPathInPlace() const {
    std::lock_guard paths(pathsLock_);
    return !packetPath_.queues.empty() || isolation_ != nullptr;
}

std::shared_ptr<const NEFilterSocketFlow> LinuxContentFilter::makeFlow(const FlowKey& key,
                                                                       const std::optional<audit_token_t>& owner) const {
    auto flow = std::make_shared<NEFilterSocketFlow>();
    flow->identifier = Uuid::random();
    flow->direction = key.direction;
    flow->socketFamily = key.local.family == AF_INET6 ? socketFamilyIPv6 : socketFamilyIPv4;
    flow->socketProtocol = key.protocol;
    if (owner) {
        flow->sourceAppAuditToken = tokenBytes(*owner);
        flow->sourceProcessAuditToken = flow->sourceAppAuditToken;
    }
    const std::string localText = key.local.text();
    const std::string remoteText = key.remote.text();
    flow->localFlowEndpoint = NWEndpoint{NWEndpoint::Type::address, localText, key.localPort};
    flow->remoteFlowEndpoint = NWEndpoint{NWEndpoint::Type::address, remoteText, key.remotePort};
    flow->localEndpoint = NWHostEndpoint{localText, std::to_string(key.localPort)};
    flow->remoteEndpoint = NWHostEndpoint{remoteText, std::to_string(key.remotePort)};
    if (options_.hostNameOf) flow->remoteHostname = options_.hostNameOf(key.remote);
    return flow;
}

std::uint64_t LinuxContentFilter::abortSocket(SocketDiagnostics& sockets, const FlowKey& key,
                                             std::uint32_t interfaceIndex) {
    const auto socket = sockets.find(key, interfaceIndex);
    // An inbound flow whose own socket is gone resolves to the listener,
    // which serves other flows and is left alone.
    if (!socket || socket->state == tcpListenState) return 0;
    // A UDP socket may serve other peers too; its flow is cut by the mark alone.
    if (key.protocol == IPPROTO_TCP && sockets.destroy(key, interfaceIndex, socket->cookie)) {
        counters_.socketsAborted.fetch_add(1, std::memory_order_relaxed);
    }
    return socket->cookie;
}

void LinuxContentFilter::handleFlowPackets(NetfilterQueue& queue, SocketDiagnostics& sockets,
                                           std::span<const QueuedPacket> packets) {
    for (const auto& queued : packets) {
        counters_.flowPackets.fetch_add(1, std::memory_order_relaxed);
        const auto packet = parseFlowPacket(queued.bytes, queued.length);
        const bool outbound = queued.hook == NF_INET_LOCAL_OUT;
        const NETrafficDirection direction = outbound ? NETrafficDirection::outbound : NETrafficDirection::inbound;
        if (!packet) {
            // Only first packets of TCP and UDP flows come here; one whose
            // ports we cannot read could not be judged, so it does not pass.
            counters_.unreadablePackets.fetch_add(1, std::memory_order_relaxed);
            queue.verdict(queued.id, netfilterDrop);
            continue;
        }
        const FlowKey key = lodestar::flowKeyOf(*packet, direction);
        const std::uint32_t interfaceIndex = outbound ? queued.outInterface : queued.inInterface;
        std::lock_guard stripe(flowStripes_[FlowKeyHash{}(key) % flowStripeCount]);
        std::shared_ptr<NEFilterDataProvider> provider;
        {
            std::lock_guard guard(lock_);
            if (dataRunning_) provider = dataProvider_;
        }
        if (!provider) {
            queue.verdict(queued.id, netfilterAccept);
            continue;
        }
        const FlowSocket socket = socketOf(sockets, key, interfaceIndex);
        const std::uint64_t instance = flowInstance(*packet, direction, socket.cookie);
        const std::uint64_t now = options_.clock->uptimeNanoseconds();
        if (const auto remembered = judged_.verdictFor(key, now, instance)) {
            counters_.verdictsReused.fetch_add(1, std::memory_order_relaxed);
            judgeSocket(socket.cookie, key, *remembered);
            // Datagrams that left before the first verdict was written come
            // here once more. Accepted rather than repeated: a packet the
            // matcher cannot read would otherwise come back for ever.
            if (outbound && socketsJudgedInKernel_.load() && *remembered == NEFilterNewFlowVerdict::allow) {
                queue.verdict(queued.id, netfilterAccept);
                continue;
            }
            giveVerdict(queue, queued, direction, *remembered);
            continue;
        }
        // The owner as it was when it acted on the socket, even if the
        // socket is closed since, or the process gone or running another
        // program: the record outlives all three.
        std::optional<SocketOwner> owner = std::move(socket.notedOwner);
        if (!owner && socket.cookie != 0 && options_.socketOwners) {
            owner = options_.socketOwners->socketOwnerOf(socket.cookie, socket.entry ? socket.entry->inode : 0);
            // A socket the record does not know (older than the programs, or
            // pushed out of the record) is looked for by its inode, while it lives.
            if (!owner && !socket.entry) {
                if (const auto entry = sockets.find(key, interfaceIndex); entry && entry->cookie == socket.cookie) {
                    owner = options_.socketOwners->socketOwnerOf(socket.cookie, entry->inode);
                }
            }
        }
        if (!owner) counters_.flowsWithoutOwner.fetch_add(1, std::memory_order_relaxed);
        const auto flow = makeFlow(key, owner ? std::optional(owner->token) : std::nullopt);
        rememberOrigin(flow->identifier, FlowOrigin{interfaceIndex, instance, socket.cookie, owner});
        counters_.flowsDelivered.fetch_add(1, std::memory_order_relaxed);
        // Asked before the verdict, so a policy change during it voids it.
        const std::uint64_t generation =
            kernelJudging_.load() && outbound ? options_.socketOwners->verdictGeneration() : 0;
        NEFilterNewFlowVerdict given;
        bool reached = true;
        {
            // Identity look-ups of the owner on this thread answer for the
            // program it ran when it acted.
            const ActingProgramScope acting(owner && owner->program ? &*owner->program : nullptr,
                                            options_.socketOwners ? options_.socketOwners->programRunners() : nullptr);
            given = provider->handleNewFlow(flow);
            reached = acting.reached();
        }
        // Retransmitted SYNs, and datagrams sent before this verdict came
        // back, take the same verdict; a cut that came in while the flow was
        // judged stands. A verdict given without the program's code (its
        // identity could not be established) is not learned as the program's.
        if (outbound && !reached) counters_.verdictsNotLearned.fetch_add(1, std::memory_order_relaxed);
        if (outbound && reached) learnVerdict(owner, given, generation);
        const NEFilterNewFlowVerdict verdict = judged_.settle(key, given, now, instance);
        // Before the packet goes back through the rules, which then find it judged.
        judgeSocket(socket.cookie, key, verdict);
        giveVerdict(queue, queued, direction, verdict);
        if (verdict == NEFilterNewFlowVerdict::allow) {
            // A cut may also come between settling and the packet's way out,
            // when the connection it marks did not exist yet.
            if (judged_.verdictFor(key, now, instance) == NEFilterNewFlowVerdict::drop) {
                abortSocket(sockets, key, interfaceIndex);
                marks_->setBits(key, options_.marks.cut);
            }
        } else if (outbound) {
            // A connecting app learns at once instead of retrying for minutes.
            abortSocket(sockets, key, interfaceIndex);
        }
    }
}

LinuxContentFilter::FlowSocket LinuxContentFilter::socketOf(SocketDiagnostics& sockets, const FlowKey& key,
                                                           std::uint32_t interfaceIndex) {
    FlowSocket socket;
    // An outbound packet's socket was noted by the matcher as the packet
    // left, so it is known even when the socket is closed by now.
    if (key.direction == NETrafficDirection::outbound && options_.socketOwners && socketsJudgedInKernel_.load()) {
        if (auto noted = options_.socketOwners->notedOutboundPacket(tupleOf(key))) {
            socket.cookie = noted->socketCookie;
            socket.notedOwner = std::move(noted->owner);
        }
    }
    if (socket.cookie != 0) return socket;
    socket.entry = sockets.find(key, interfaceIndex);
    if (socket.entry) socket.cookie = socket.entry->cookie;
    return socket;
}

void LinuxContentFilter::judgeSocket(std::uint64_t cookie, const FlowKey& key, NEFilterNewFlowVerdict verdict) {
    if (cookie == 0 || key.direction != NETrafficDirection::outbound || !options_.socketOwners ||
        !socketsJudgedInKernel_.load()) {
        return;
    }
    options_.socketOwners->judgeSocket(cookie, tupleOf(key), verdict == NEFilterNewFlowVerdict::allow);
}

std::uint64_t LinuxContentFilter::flowInstance(const FlowPacket& packet, NETrafficDirection direction,
                                               std::uint64_t socketCookie) {
    if (direction == NETrafficDirection::outbound) return socketCookie;
    // The peer's retransmitted SYNs repeat its initial sequence number; a
    // new connection from the same port does not. Kept apart from 0.
    if (packet.protocol == IPPROTO_TCP) return (std::uint64_t{1} << 32) | packet.tcpSequence;
    return 0;
}

void LinuxContentFilter::giveVerdict(NetfilterQueue& queue, const QueuedPacket& queued, NETrafficDirection direction,
                                     NEFilterNewFlowVerdict verdict) const {
    if (verdict == NEFilterNewFlowVerdict::drop) {
        queue.verdict(queued.id, netfilterDrop);
        return;
    }
    // Back through the rules once more. An outbound packet judged per
    // socket is let through by the matcher; otherwise it is marked, so that
    // the connection carries the verdict from now on.
    if (direction == NETrafficDirection::outbound && socketsJudgedInKernel_.load()) {
        queue.verdict(queued.id, netfilterRepeat, queued.mark);
        return;
    }
    const std::uint32_t judged =
        direction == NETrafficDirection::outbound ? options_.marks.judgedOutbound : options_.marks.judgedInbound;
    queue.verdict(queued.id, netfilterRepeat, queued.mark | judged);
}

void LinuxContentFilter::rememberOrigin(const Uuid& flow, FlowOrigin origin) {
    std::lock_guard guard(originsLock_);
    if (origins_.size() >= originCapacity) {
        origins_.erase(originOrder_.front());
        originOrder_.pop_front();
    }
    if (origins_.emplace(flow, origin).second) originOrder_.push_back(flow);
}

std::optional<LinuxContentFilter::FlowOrigin> LinuxContentFilter::originOf(const Uuid& flow) const {
    std::lock_guard guard(originsLock_);
    const auto found = origins_.find(flow);
    if (found == origins_.end()) return std::nullopt;
    return found->second;
}

void LinuxContentFilter::updateFlow(const NEFilterSocketFlowRef& flow, NEFilterDataVerdict, NETrafficDirection) {
    // Only a drop exists, and it cuts both directions.
    if (!flow) return;
    const auto key = flowKeyOf(*flow);
    if (!key) return;
    const FlowOrigin origin = originOf(flow->identifier).value_or(FlowOrigin{});
    // The local socket goes first, so that its reset reaches the peer
    // before the mark stops every further packet.
    const std::uint64_t cookie = abortSocket(*cutSockets_, *key, origin.interfaceIndex);
    // Should its connection be forgotten, or not exist yet (the flow is
    // still being judged), the flow's next packet is still not let through.
    const bool outbound = key->direction == NETrafficDirection::outbound;
    const std::uint64_t instance = outbound && origin.instance == 0 ? cookie : origin.instance;
    judged_.remember(*key, NEFilterNewFlowVerdict::drop, options_.clock->uptimeNanoseconds(), instance);
    const std::uint64_t socketCookie = origin.socketCookie != 0 ? origin.socketCookie : cookie;
    // A datagram socket serves other peers too: only its flow to this one stops.
    judgeSocket(socketCookie, *key, NEFilterNewFlowVerdict::drop);
    if (marks_->setBits(*key, options_.marks.cut)) counters_.flowsCut.fetch_add(1, std::memory_order_relaxed);
    // A rule cuts the app's open flows, not only those someone kept track
    // of. The owner as recorded when the flow was judged, else as the
    // record names its socket's owner now, else the flow's process as it
    // runs now (an origin is kept for the newest flows only).
    std::optional<SocketOwner> owner = origin.owner;
    if (!owner && socketCookie != 0 && options_.socketOwners) {
        owner = options_.socketOwners->recordedSocketOwner(socketCookie);
    }
    if ((!owner || !owner->program) && flow->sourceAppAuditToken &&
        flow->sourceAppAuditToken->size() == sizeof(audit_token_t)) {
        audit_token_t token{};
        std::memcpy(token.val, flow->sourceAppAuditToken->data(), sizeof token.val);
        if (auto running = runningProgramOf(token)) owner = SocketOwner{token, std::move(running)};
    }
    if (!owner) return;
    // A cut comes from a re-evaluation under a new policy: the app's program
    // is refused in the kernel from now on, before the policy's reply, not
    // only after its next flow was queued.
    if (outbound && kernelJudging_.load()) {
        learnVerdict(owner, NEFilterNewFlowVerdict::drop, options_.socketOwners->verdictGeneration());
    }
    cutFlowsOfApp(*owner, key->direction);
}

void LinuxContentFilter::cutFlowsOfApp(const SocketOwner& owner, NETrafficDirection direction) {
    if (!owner.program || !options_.socketOwners) return;
    const ActingProgram& program = *owner.program;
    const std::uint32_t user = audit_token_to_euid(owner.token);
    const std::uint64_t now = options_.clock->uptimeNanoseconds();
    // The same file, whatever was done to its metadata since.
    const auto sameFile = [](const ActingProgram& a, const ActingProgram& b) {
        return a.device == b.device && a.inode == b.inode;
    };
    {
        std::lock_guard guard(sweepLock_);
        if (lastSweep_ && sameFile(lastSweep_->program, program) && lastSweep_->user == user &&
            lastSweep_->direction == direction && now - lastSweep_->at < sweepSpacingNanoseconds) {
            return;
        }
        lastSweep_ = Sweep{program, user, direction, now};
    }
    // A socket is the app's when the process that last acted on it ran the
    // same file under the same user.
    const auto recorded = [&](std::uint64_t cookie) { return options_.socketOwners->recordedSocketOwner(cookie); };
    const auto ofApp = [&](std::uint64_t cookie) {
        const auto found = recorded(cookie);
        return found && found->program && sameFile(*found->program, program) &&
               audit_token_to_euid(found->token) == user;
    };
    const bool outbound = direction == NETrafficDirection::outbound;
    std::uint64_t cut = 0;
    if (outbound) cut += options_.socketOwners->dropJudgedFlows(ofApp);
    // Connections that are open or opening; listeners only to find incoming ones.
    constexpr std::uint32_t listening = 1u << tcpListenState;
    constexpr std::uint32_t connections =
        ~(listening | (1u << tcpTimeWaitState) | (1u << tcpCloseState));
    for (const std::int32_t family : {AF_INET, AF_INET6}) {
        std::vector<ListedSocket> sockets;
        if (outbound) {
            // Sockets the app connected carry its record.
            sockets = cutSockets_->list(family, IPPROTO_TCP, connections,
                                        [&](const ListedSocket& listed) { return ofApp(listed.socket.cookie); });
        } else {
            // Incoming connections were accepted from the app's listeners:
            // the accepted sockets carry no record of their own, and their
            // local address and port are a listener's (its address, or any).
            const auto listeners = cutSockets_->list(
                family, IPPROTO_TCP, listening, [&](const ListedSocket& listed) { return ofApp(listed.socket.cookie); });
            if (listeners.empty()) continue;
            const auto acceptedFromListener = [&listeners](const FlowKey& key) {
                return std::any_of(listeners.begin(), listeners.end(), [&key](const ListedSocket& listener) {
                    const auto& address = listener.key.local.bytes;
                    const bool anyAddress =
                        std::all_of(address.begin(), address.end(), [](std::uint8_t byte) { return byte == 0; });
                    return listener.key.localPort == key.localPort && (anyAddress || listener.key.local == key.local);
                });
            };
            sockets = cutSockets_->list(family, IPPROTO_TCP, connections, [&](const ListedSocket& listed) {
                return acceptedFromListener(listed.key) && !recorded(listed.socket.cookie);
            });
        }
        for (const auto& listed : sockets) {
            FlowKey key = listed.key;
            key.direction = direction;
            judged_.remember(key, NEFilterNewFlowVerdict::drop, now, outbound ? listed.socket.cookie : 0);
            if (cutSockets_->destroy(key, listed.interfaceIndex, listed.socket.cookie)) {
                counters_.socketsAborted.fetch_add(1, std::memory_order_relaxed);
                ++cut;
            }
            marks_->setBits(key, options_.marks.cut);
        }
    }
    counters_.appFlowsCut.fetch_add(cut, std::memory_order_relaxed);
}

void LinuxContentFilter::setPacketHandler(std::optional<NEFilterPacketHandler> handler) {
    std::shared_ptr<const NEFilterPacketHandler> installed;
    if (handler) installed = std::make_shared<const NEFilterPacketHandler>(std::move(*handler));
    std::lock_guard guard(lock_);
    packetHandler_ = std::move(installed);
}

void LinuxContentFilter::handlePackets(NetfilterQueue& queue, std::span<const QueuedPacket> packets,
                                       InterfaceTypes& types) {
    std::shared_ptr<const NEFilterPacketHandler> handler;
    {
        std::lock_guard guard(lock_);
        handler = packetHandler_;
    }
    counters_.packets.fetch_add(packets.size(), std::memory_order_relaxed);
    if (!handler) {
        queue.verdictUpTo(packets.back().id, netfilterAccept);
        return;
    }
    static const NEFilterPacketContext context;
    // Consecutive packets with the same verdict are answered in one message.
    std::optional<std::uint32_t> runVerdict;
    std::uint32_t runEnd = 0;
    std::uint64_t dropped = 0;
    for (const auto& packet : packets) {
        const bool outbound = packet.hook == NF_INET_LOCAL_OUT;
        const std::uint32_t index = outbound ? packet.outInterface : packet.inInterface;
        const NETrafficDirection direction = outbound ? NETrafficDirection::outbound : NETrafficDirection::inbound;
        const auto answer = (*handler)(context, types.interfaceOf(index), direction, nullptr, 0);
        const std::uint32_t verdict =
            answer == NEFilterPacketProviderVerdict::drop ? netfilterDrop : netfilterAccept;
        if (verdict == netfilterDrop) ++dropped;
        if (runVerdict && *runVerdict != verdict) queue.verdictUpTo(runEnd, *runVerdict);
        runVerdict = verdict;
        runEnd = packet.id;
    }
    if (runVerdict) queue.verdictUpTo(runEnd, *runVerdict);
    counters_.packetsDropped.fetch_add(dropped, std::memory_order_relaxed);
}

LinuxContentFilterCounters LinuxContentFilter::counters() const {
    LinuxContentFilterCounters out;
    out.flowPackets = counters_.flowPackets.load();
    out.unreadablePackets = counters_.unreadablePackets.load();
    out.flowsDelivered = counters_.flowsDelivered.load();
    out.flowsWithoutOwner = counters_.flowsWithoutOwner.load();
    out.verdictsReused = counters_.verdictsReused.load();
    out.socketsAborted = counters_.socketsAborted.load();
    out.flowsCut = counters_.flowsCut.load();
    out.appFlowsCut = counters_.appFlowsCut.load();
    out.packets = counters_.packets.load();
    out.packetsDropped = counters_.packetsDropped.load();
    out.flowsFromKernel = counters_.flowsFromKernel.load();
    out.flowsRefusedInKernel = counters_.flowsRefusedInKernel.load();
    out.kernelFlowsCut = counters_.kernelFlowsCut.load();
    out.verdictsLearned = counters_.verdictsLearned.load();
    out.verdictsNotLearned = counters_.verdictsNotLearned.load();
    out.socketsRefusedInKernel = counters_.socketsRefusedInKernel.load();
    if (options_.socketOwners) out.processesUnnamed = options_.socketOwners->processesUnnamed();
    return out;
}

}  // namespace lodestar
