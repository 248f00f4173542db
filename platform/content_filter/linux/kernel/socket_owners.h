#pragma once

// The process that owns a local socket, named by the socket's cookie and
// inode as sock_diag reports them: the last step from a new flow's first
// packet to the audit token of the process behind it.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_set>
#include <string>

#include "platform/code_signing/acting_program.h"
#include "platform/content_filter/content_filter.h"
#include "platform/system/audit_token.h"
#include "platform/system/unified_log.h"
#include "platform/system/uuid.h"

namespace lodestar {

// What a learned verdict was given for, as the data provider noted it.
struct LearnedFor {
    bool noted = false;           // false: the provider said nothing; forgotten at any change
    std::optional<Uuid> subject;  // none: no rule can cover the flow

    friend bool operator==(const LearnedFor&, const LearnedFor&) = default;
};
// Whether a verdict learned for a subject (allowed or not) still holds.
using LearnedVerdictHolds = std::function<bool(const std::optional<Uuid>& subject, bool allowed)>;

// How each lookup was answered; kept so a slow or blind owner lookup shows in
// diagnostics instead of passing unnoticed.
struct SocketOwnerCounts {
    std::uint64_t fromRecord = 0;    // the eBPF map knew the socket
    std::uint64_t fromScan = 0;      // found by scanning /proc/*/fd
    std::uint64_t unknown = 0;       // no owner found
    std::uint64_t scansCutShort = 0; // a scan hit its time or work bound (also counted as unknown)

    friend bool operator==(const SocketOwnerCounts&, const SocketOwnerCounts&) = default;
};

// What the kernel programs count as they act.
struct KernelCounts {
    std::uint64_t processesUnnamed = 0;    // processes named by their exe link (the program map was full)
    std::uint64_t flowReportsLost = 0;     // flow reports the full buffer could not take
    std::uint64_t otherNetworkHeld = 0;    // packets of another namespace held until their flow was judged
    std::uint64_t otherNetworkRefused = 0; // ... refused there (a blocked program, a cut flow)

    friend bool operator==(const KernelCounts&, const KernelCounts&) = default;
};

// Bounds on one scan of /proc/*/fd: a machine with many processes or
// descriptors makes the lookup give up rather than stall the flow.
struct ProcScanLimits {
    std::chrono::milliseconds timeLimit{250};
    std::size_t maximumDescriptors = std::size_t{1} << 22;
};

// A socket's owner and, where the kernel recorded it, the program the owner
// ran when it acted (its pid and pid version are the token's).
struct SocketOwner {
    audit_token_t token{};
    std::optional<ActingProgram> program;

    friend bool operator==(const SocketOwner&, const SocketOwner&) = default;
};

// One direction of a flow as this host sees it: addresses in network order
// (IPv4 in the first four bytes), ports in host order.
struct SocketTuple {
    std::int32_t family = 0;    // AF_INET or AF_INET6
    std::int32_t protocol = 0;  // IPPROTO_TCP or IPPROTO_UDP
    std::array<std::uint8_t, 16> local{};
    std::uint16_t localPort = 0;
    std::array<std::uint8_t, 16> remote{};
    std::uint16_t remotePort = 0;

    friend bool operator==(const SocketTuple&, const SocketTuple&) = default;
};

// The two packet matchers pinned where the flow rules can name them, for as
// long as this object lives; keep it while the rules that name them exist.
class PacketMatcherPins {
public:
    virtual ~PacketMatcherPins() = default;
    // Matches an outbound packet whose socket's flow to its remote end was
    // allowed (or that no socket sent); otherwise notes its socket.
    virtual const std::string& allowedPath() const = 0;
    // Matches an outbound packet whose socket's flow to its remote end was dropped.
    virtual const std::string& droppedPath() const = 0;
};

// A new outbound flow the kernel decided (or, in another network namespace,
// saw) without queueing it, reported once so that it is still recorded.
struct KernelFlowReport {
    enum class Verdict { allowed, dropped, seen };
    SocketTuple flow;
    std::uint64_t socketCookie = 0;
    SocketOwner owner;
    Verdict verdict = Verdict::seen;
    bool otherNetwork = false;
    // Nonzero: no flow, but a socket of this IP protocol (neither TCP nor
    // UDP, which are the flows recorded) refused at its creation because its
    // program is blocked; flow then holds its family alone.
    std::uint32_t refusedSocketProtocol = 0;

    friend bool operator==(const KernelFlowReport&, const KernelFlowReport&) = default;
};

// Where the kernel's flow reports are read: a descriptor that polls
// readable when reports wait, and what takes them.
class KernelFlowReports {
public:
    virtual ~KernelFlowReports() = default;
    virtual int descriptor() const = 0;
    // Hands every waiting report to take, in order.
    virtual void consume(const std::function<void(const KernelFlowReport&)>& take) = 0;
    // Reports the kernel could not hand over (the buffer was full); those
    // flows went to the queue instead, or are reported at their next packet
    // or send, or (a refusal's) not at all.
    virtual std::uint64_t lost() const = 0;
};

class SocketOwners {
public:
    virtual ~SocketOwners() = default;

    // The owning process's audit token; absent when unknown. With eBPF the
    // owner is the process that last created, connected, sent to an address
    // or bound the socket, recorded at that moment: it may have exited since,
    // and its pid version keeps a reused pid from passing for it. A socket
    // the record does not know (created before the programs were attached,
    // accepted from a listener, or evicted) is looked up by inode as in the
    // fallback. socketInode 0 means "not known": no scan.
    virtual std::optional<audit_token_t> ownerOf(std::uint64_t socketCookie, std::uint64_t socketInode) = 0;

    // The owner with the program it ran when it acted, where recorded.
    virtual std::optional<SocketOwner> socketOwnerOf(std::uint64_t socketCookie, std::uint64_t socketInode) {
        const auto token = ownerOf(socketCookie, socketInode);
        if (!token) return std::nullopt;
        return SocketOwner{*token, std::nullopt};
    }
    // The record's entry alone: no scan, and not counted as a flow's look-up.
    virtual std::optional<SocketOwner> recordedSocketOwner(std::uint64_t /*socketCookie*/) const {
        return std::nullopt;
    }
    // The socket an outbound first packet with this tuple came from, and
    // its owner as the record named it then, as the allowed-packet matcher
    // noted them when the packet left; none when not noted.
    struct NotedPacket {
        std::uint64_t socketCookie = 0;
        std::optional<SocketOwner> owner;
    };
    virtual std::optional<NotedPacket> notedOutboundPacket(const SocketTuple& /*flow*/) { return std::nullopt; }
    // Remembers the verdict given to a socket's flow to the tuple's remote
    // end; the matchers then decide its later packets in the kernel.
    virtual void judgeSocket(std::uint64_t /*socketCookie*/, const SocketTuple& /*flow*/, bool /*allowed*/) {}
    // The traffic counter of the owner's program and account, as the
    // kernel keys it; none when traffic is not counted or the owner has no
    // program recorded (its sockets count as no app's).
    virtual std::optional<std::uint64_t> trafficKeyOf(const SocketOwner& /*owner*/) const { return std::nullopt; }
    // Every counter's totals, read in one pass, where traffic is counted;
    // none when the read failed part way.
    virtual bool countsTraffic() const { return false; }
    virtual std::optional<std::vector<NEFilterTrafficCount>> trafficCounts() const { return std::nullopt; }
    // Counting stops while paused (to measure what it costs).
    virtual void pauseTrafficCounting(bool /*paused*/) {}
    // The cookies of every socket whose record names this program file
    // (device and inode) and user, read in one pass over the records
    // instead of one look-up per socket; none when not offered.
    virtual std::optional<std::unordered_set<std::uint64_t>> socketsRecordedFor(const ActingProgram& /*program*/,
                                                                                std::uint32_t /*user*/) const {
        return std::nullopt;
    }
    // Turns every allowed flow in the verdicts whose socket ofApp names into
    // a dropped one, so the matcher drops its later packets; how many.
    virtual std::size_t dropJudgedFlows(const std::function<bool(std::uint64_t socketCookie)>& /*ofApp*/) {
        return 0;
    }
    // Pins the matchers; null (and the reason in error) when there are none.
    virtual std::unique_ptr<PacketMatcherPins> pinPacketMatchers(std::string* error) {
        if (error != nullptr) *error = "no packet matchers without the eBPF record";
        return nullptr;
    }

    // Programs' verdicts learned in the kernel, so that a known program's
    // outbound flows are decided there. While judging is off (no data
    // provider), nothing is decided there and nothing is reported;
    // hostNetwork is the flow rules' network namespace cookie. Turning it
    // on or off forgets every verdict learned. False when not offered.
    virtual bool setKernelJudging(bool /*on*/, std::uint64_t /*hostNetwork*/) { return false; }
    // The generation verdicts are learned in now; forgetting starts a new one.
    virtual std::uint64_t verdictGeneration() const { return 0; }
    virtual void forgetLearnedVerdicts() {}
    // A new generation too, into which every verdict learned for a noted
    // subject that still holds is carried (stillHolds is called without
    // locks held); the rest is forgotten.
    virtual void forgetChangedVerdicts(const LearnedVerdictHolds& /*stillHolds*/) { forgetLearnedVerdicts(); }
    // Learns the program's outbound verdict for the user, unless the
    // generation has moved on since the verdict was asked for.
    virtual void learnVerdict(const ActingProgram& /*program*/, std::uint32_t /*user*/, bool /*allowed*/,
                              std::uint64_t /*generation*/, const LearnedFor& /*learnedFor*/) {}
    // Processes the kernel says run a program's very file; null when not offered.
    virtual const ProgramRunners* programRunners() const { return nullptr; }
    // What the kernel programs counted; zero without them.
    virtual KernelCounts kernelCounts() const { return {}; }
    // The reports of flows decided in the kernel; null when not offered.
    virtual std::unique_ptr<KernelFlowReports> openFlowReports(std::string* error) {
        if (error != nullptr) *error = "no flow reports without the eBPF record";
        return nullptr;
    }

    // "ebpf" or "proc-scan".
    virtual const char* method() const = 0;
    virtual bool usesEbpf() const = 0;
    virtual SocketOwnerCounts counts() const = 0;
};

struct SocketOwnersOptions {
    // The cgroup v2 directory the programs attach to; empty means the root of
    // the cgroup2 mount named in /proc/self/mountinfo.
    std::string cgroupPath;
    ProcScanLimits scanLimits;
};

// The eBPF record when it loads and attaches; otherwise the /proc scan, after
// one error line on log saying why and that owner lookup is slower.
std::unique_ptr<SocketOwners> makeSocketOwners(Logger& log, const SocketOwnersOptions& options = {});

}  // namespace lodestar
