#pragma once

// Socket owners recorded in the kernel: eBPF programs on the root cgroup v2
// note, per socket cookie, the audit token of the process that created,
// connected, sent to an address or bound the socket and the program it ran
// then (its file's identity, and the file's path once per file). Entries
// outlive the socket until newer ones push them out, so a flow judged after
// its socket was closed still has its owner. A lookup is one map read. Two
// packet matchers for the flow rules tell, per socket and remote end, which
// outbound packets were judged and how. This class loads the programs and
// reads the owner record; the verdicts they act on (kernel_verdicts), their
// flow reports (kernel_flow_reports) and the matchers' pins (matcher_pins)
// are parts of their own.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/content_filter/linux/kernel/kernel_verdicts.h"
#include "platform/content_filter/linux/kernel/proc_socket_owners.h"

struct socket_owners_bpf;
struct socket_record_owner;

namespace lodestar {

class EbpfSocketOwners final : public SocketOwners {
public:
    struct Loaded {
        std::unique_ptr<EbpfSocketOwners> owners;
        std::string error;  // why not, when owners is null: the failing step, errno and libbpf's last word
    };

    // Loads the programs and attaches them with bpf links to cgroupPath (a
    // cgroup v2 directory), so they detach when this object is destroyed or
    // the process ends. Needs root (CAP_BPF, CAP_PERFMON, CAP_NET_ADMIN) and
    // kernel BTF.
    static Loaded load(const std::string& cgroupPath, ProcScanLimits scanLimits = {});

    ~EbpfSocketOwners() override;
    EbpfSocketOwners(const EbpfSocketOwners&) = delete;
    EbpfSocketOwners& operator=(const EbpfSocketOwners&) = delete;

    std::optional<audit_token_t> ownerOf(std::uint64_t socketCookie, std::uint64_t socketInode) override;
    const char* method() const override { return "ebpf"; }
    bool usesEbpf() const override { return true; }
    SocketOwnerCounts counts() const override;

    std::optional<SocketOwner> socketOwnerOf(std::uint64_t socketCookie, std::uint64_t socketInode) override;
    std::optional<NotedPacket> notedOutboundPacket(const SocketTuple& flow) override;
    void judgeSocket(std::uint64_t socketCookie, const SocketTuple& flow, bool allowed) override;
    std::size_t dropJudgedFlows(const std::function<bool(std::uint64_t socketCookie)>& ofApp) override;
    std::unique_ptr<PacketMatcherPins> pinPacketMatchers(std::string* error) override;
    bool setKernelJudging(bool on, std::uint64_t hostNetwork) override;
    std::uint64_t verdictGeneration() const override;
    void forgetLearnedVerdicts() override;
    void forgetChangedVerdicts(const LearnedVerdictHolds& stillHolds) override;
    void learnVerdict(const ActingProgram& program, std::uint32_t user, bool allowed, std::uint64_t generation,
                      const LearnedFor& learnedFor) override;
    std::unique_ptr<KernelFlowReports> openFlowReports(std::string* error) override;
    const ProgramRunners* programRunners() const override { return &runners_; }
    KernelCounts kernelCounts() const override;
    std::optional<std::uint64_t> trafficKeyOf(const SocketOwner& owner) const override;
    bool countsTraffic() const override { return true; }
    std::optional<std::vector<NEFilterTrafficCount>> trafficCounts() const override;
    void pauseTrafficCounting(bool paused) override;

    // The map's entry alone, without the scan for unknown sockets.
    std::optional<audit_token_t> recordedOwner(std::uint64_t socketCookie) const;
    std::optional<SocketOwner> recordedSocketOwner(std::uint64_t socketCookie) const override;
    std::optional<std::unordered_set<std::uint64_t>> socketsRecordedFor(const ActingProgram& program,
                                                                        std::uint32_t user) const override;

private:
    EbpfSocketOwners(socket_owners_bpf* skeleton, ProcScanLimits scanLimits, std::uint64_t trafficSeed);

    socket_owners_bpf* const skeleton_;
    const int mapDescriptor_;
    const int pathsDescriptor_;
    const int packetsDescriptor_;
    const int trafficDescriptor_;
    const std::uint64_t trafficSeed_;
    // The verdicts the programs act on: their own part, with its own lock.
    KernelVerdicts verdicts_;
    ProcSocketOwners scan_;
    // Reads the kernel's map of the program each process's exec loaded.
    class KernelProgramRunners final : public ProgramRunners {
    public:
        explicit KernelProgramRunners(int processes) : processes_(processes) {}
        std::vector<std::int32_t> processesRunning(const ActingProgram& program) const override;

    private:
        const int processes_;
    };
    KernelProgramRunners runners_;
    // The owner a record describes, its program's path from the cache below
    // or the kernel's map.
    SocketOwner ownerFrom(const socket_record_owner& record) const;

    mutable std::mutex lock_;
    std::uint64_t fromRecord_ = 0;  // guarded by lock_
    // Program paths already read from the kernel, by the program's kernel
    // device, inode and change time; emptied when full. Guarded by lock_.
    static constexpr std::size_t pathCacheCapacity = 1024;
    mutable std::map<std::array<std::int64_t, 4>, std::string> paths_;
};

}  // namespace lodestar
