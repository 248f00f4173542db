#include "platform/content_filter/linux/flows/flow_decisions.h"

#include <netinet/in.h>
#include <linux/netfilter.h>
#include <sys/stat.h>

#include <cstring>
#include <utility>

#include "platform/code_signing/acting_program.h"
#include "platform/content_filter/linux/flows/socket_flows.h"
#include "platform/system/linux/process_info_internal.h"

namespace lodestar {

namespace {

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

// What the data provider noted while this thread asked it about a flow.
struct NotedSubject {
    Uuid flow;
    std::optional<Uuid> subject;
    bool noted = false;
};
thread_local NotedSubject notedOnThisThread;

}  // namespace

void FlowDecisions::noteVerdictSubject(const Uuid& flow, const std::optional<Uuid>& subject) {
    notedOnThisThread = NotedSubject{flow, subject, true};
}

LearnedFor FlowDecisions::notedFor(const Uuid& flow) {
    const NotedSubject noted = std::exchange(notedOnThisThread, NotedSubject{});
    if (!noted.noted || !(noted.flow == flow)) return {};
    return LearnedFor{true, noted.subject};
}

FlowDecisions::FlowDecisions(FlowDecisionOptions options, ContentFilterTally& counters, ProviderSource provider)
    : options_(std::move(options)),
      counters_(counters),
      currentProvider_(std::move(provider)),
      cutSockets_(std::make_unique<SocketDiagnostics>()),
      marks_(std::make_unique<ConnectionMarks>()) {
    if (options_.socketOwners) {
        appCutter_ = std::make_unique<AppFlowCutter>(*options_.socketOwners, *cutSockets_, judged_, *marks_,
                                                     options_.marks.cut, *options_.clock);
    }
}

bool FlowDecisions::canCut() const { return marks_->isOpen() && cutSockets_->isOpen(); }

void FlowDecisions::startKernelJudging(std::uint64_t hostNetwork) {
    options_.socketOwners->setKernelJudging(true, hostNetwork);
    kernelJudging_.store(true);
}

void FlowDecisions::stopKernelJudging() {
    if (kernelJudging_.exchange(false)) options_.socketOwners->setKernelJudging(false, 0);
}

void FlowDecisions::handleQueuedFlows(NetfilterQueue& queue, SocketDiagnostics& sockets,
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
        const std::shared_ptr<NEFilterDataProvider> provider = currentProvider_();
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
        const auto flow = makeFlow(key, owner);
        origins_.remember(flow->identifier, FlowOrigin{interfaceIndex, instance, socket.cookie, owner, {}});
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
        const LearnedFor learnedFor = notedFor(flow->identifier);
        origins_.noteLearnedFor(flow->identifier, learnedFor);
        if (outbound && reached) learnVerdict(owner, given, generation, learnedFor);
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

FlowDecisions::FlowSocket FlowDecisions::socketOf(SocketDiagnostics& sockets, const FlowKey& key,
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

std::shared_ptr<NEFilterSocketFlow> FlowDecisions::makeFlow(const FlowKey& key,
                                                              const std::optional<SocketOwner>& owner) const {
    auto flow = makeSocketFlow(key, owner ? std::optional(owner->token) : std::nullopt,
                               options_.hostNameOf ? options_.hostNameOf(key.remote) : std::nullopt);
    if (owner && options_.socketOwners) flow->trafficKey = options_.socketOwners->trafficKeyOf(*owner);
    return flow;
}

void FlowDecisions::handleReport(SocketDiagnostics& sockets, const KernelFlowReport& report) {
    const std::shared_ptr<NEFilterDataProvider> provider = currentProvider_();
    if (!provider) return;
    SocketTuple tuple = report.flow;
    if (report.refusedSocketProtocol != 0) {
        // Only TCP and UDP flows are recorded: a refused socket of another
        // protocol is handed over as a blocked attempt of the transport it
        // is nearest to (a stream, or datagrams), with no peer yet.
        counters_.socketsRefusedInKernel.fetch_add(1, std::memory_order_relaxed);
        tuple.protocol = nearestRecordedProtocol(report.refusedSocketProtocol);
    }
    const FlowKey key = outboundKeyOf(tuple);
    std::lock_guard stripe(flowStripes_[FlowKeyHash{}(key) % flowStripeCount]);
    counters_.flowsFromKernel.fetch_add(1, std::memory_order_relaxed);
    const bool refused = report.verdict == KernelFlowReport::Verdict::dropped;
    if (refused) counters_.flowsRefusedInKernel.fetch_add(1, std::memory_order_relaxed);
    const auto flow = makeFlow(key, report.owner);
    // Journalled as the kernel acted: refused is blocked, whatever the data
    // provider answers now (a rule may have been lifted since).
    flow->droppedBeforeAsked = refused;
    origins_.remember(flow->identifier, FlowOrigin{0, report.socketCookie, report.socketCookie, report.owner, {}});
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
    const LearnedFor learnedFor = notedFor(flow->identifier);
    origins_.noteLearnedFor(flow->identifier, learnedFor);
    // A refused flow never began: there is nothing to cut or let through.
    if (refused) return;
    // The kernel acted on a verdict it had learned: learned again only when
    // the provider's differs, or when it had none (a flow it only saw). A
    // verdict given without the program's code is never the program's.
    const bool actedOnAllow = report.verdict == KernelFlowReport::Verdict::allowed;
    if (!reached) {
        counters_.verdictsNotLearned.fetch_add(1, std::memory_order_relaxed);
    } else if (!actedOnAllow || given != NEFilterNewFlowVerdict::allow) {
        learnVerdict(report.owner, given, generation, learnedFor);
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

void FlowDecisions::learnVerdict(const std::optional<SocketOwner>& owner, NEFilterNewFlowVerdict verdict,
                                 std::uint64_t generation, const LearnedFor& learnedFor) {
    if (!kernelJudging_.load() || !owner || !owner->program) return;
    options_.socketOwners->learnVerdict(*owner->program, audit_token_to_euid(owner->token),
                                        verdict == NEFilterNewFlowVerdict::allow, generation, learnedFor);
    counters_.verdictsLearned.fetch_add(1, std::memory_order_relaxed);
}

void FlowDecisions::cut(const NEFilterSocketFlow& flow) {
    const auto key = flowKeyOf(flow);
    if (!key) return;
    const FlowOrigin origin = origins_.find(flow.identifier).value_or(FlowOrigin{});
    // A connection this change's sweep of the app already aborted and
    // marked (the re-evaluation cuts many flows of one app) is not looked up
    // nor marked again.
    auto swept = appCutter_ ? appCutter_->cutBySweep(*key, policyChanges_.load(std::memory_order_relaxed))
                            : std::nullopt;
    // Only the very socket the sweep aborted, where the flow names one.
    if (swept && origin.socketCookie != 0 && origin.socketCookie != *swept) swept.reset();
    // The local socket goes first, so that its reset reaches the peer
    // before the mark stops every further packet.
    const std::uint64_t cookie = swept ? *swept : abortSocket(*cutSockets_, *key, origin.interfaceIndex);
    // Should its connection be forgotten, or not exist yet (the flow is
    // still being judged), the flow's next packet is still not let through.
    const bool outbound = key->direction == NETrafficDirection::outbound;
    const std::uint64_t instance = outbound && origin.instance == 0 ? cookie : origin.instance;
    judged_.remember(*key, NEFilterNewFlowVerdict::drop, options_.clock->uptimeNanoseconds(), instance);
    const std::uint64_t socketCookie = origin.socketCookie != 0 ? origin.socketCookie : cookie;
    // A datagram socket serves other peers too: only its flow to this one stops.
    judgeSocket(socketCookie, *key, NEFilterNewFlowVerdict::drop);
    if (swept || marks_->setBits(*key, options_.marks.cut)) counters_.flowsCut.fetch_add(1, std::memory_order_relaxed);
    // A rule cuts the app's open flows, not only those someone kept track
    // of. The owner as recorded when the flow was judged, else as the
    // record names its socket's owner now, else the flow's process as it
    // runs now (an origin is kept for the newest flows only).
    std::optional<SocketOwner> owner = origin.owner;
    if (!owner && socketCookie != 0 && options_.socketOwners) {
        owner = options_.socketOwners->recordedSocketOwner(socketCookie);
    }
    if ((!owner || !owner->program) && flow.sourceAppAuditToken &&
        flow.sourceAppAuditToken->size() == sizeof(audit_token_t)) {
        audit_token_t token{};
        std::memcpy(token.val, flow.sourceAppAuditToken->data(), sizeof token.val);
        if (auto running = runningProgramOf(token)) owner = SocketOwner{token, std::move(running)};
    }
    if (!owner) return;
    // A cut comes from a re-evaluation under a new policy: the app's program
    // is refused in the kernel from now on, before the policy's reply, not
    // only after its next flow was queued.
    if (outbound && kernelJudging_.load()) {
        // For the subject noted when the flow was judged, which the new rule covers.
        learnVerdict(owner, NEFilterNewFlowVerdict::drop, options_.socketOwners->verdictGeneration(),
                     origin.learnedFor);
    }
    cutFlowsOfApp(*owner, key->direction);
}

void FlowDecisions::cutOutboundFlow(SocketDiagnostics& sockets, const FlowKey& key, std::uint64_t socketCookie) {
    judged_.remember(key, NEFilterNewFlowVerdict::drop, options_.clock->uptimeNanoseconds(), socketCookie);
    judgeSocket(socketCookie, key, NEFilterNewFlowVerdict::drop);
    abortSocket(sockets, key, 0);
    marks_->setBits(key, options_.marks.cut);
}

void FlowDecisions::cutFlowsOfApp(const SocketOwner& owner, NETrafficDirection direction) {
    if (!appCutter_) return;
    const AppFlowCutter::Cut cut = appCutter_->cut(owner, direction, policyChanges_.load(std::memory_order_relaxed));
    counters_.socketsAborted.fetch_add(cut.socketsAborted, std::memory_order_relaxed);
    counters_.appFlowsCut.fetch_add(cut.flowsCut, std::memory_order_relaxed);
}

std::uint64_t FlowDecisions::abortSocket(SocketDiagnostics& sockets, const FlowKey& key,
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

std::uint64_t FlowDecisions::flowInstance(const FlowPacket& packet, NETrafficDirection direction,
                                               std::uint64_t socketCookie) {
    if (direction == NETrafficDirection::outbound) return socketCookie;
    // The peer's retransmitted SYNs repeat its initial sequence number; a
    // new connection from the same port does not. Kept apart from 0.
    if (packet.protocol == IPPROTO_TCP) return (std::uint64_t{1} << 32) | packet.tcpSequence;
    return 0;
}

void FlowDecisions::giveVerdict(NetfilterQueue& queue, const QueuedPacket& queued, NETrafficDirection direction,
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

void FlowDecisions::judgeSocket(std::uint64_t cookie, const FlowKey& key, NEFilterNewFlowVerdict verdict) {
    if (cookie == 0 || key.direction != NETrafficDirection::outbound || !options_.socketOwners ||
        !socketsJudgedInKernel_.load()) {
        return;
    }
    options_.socketOwners->judgeSocket(cookie, tupleOf(key), verdict == NEFilterNewFlowVerdict::allow);
}

}  // namespace lodestar
