#include "platform/content_filter/linux/kernel/ebpf_socket_owners.h"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <unordered_set>
#include <vector>

// Generated at build time by `bpftool gen skeleton` from the compiled
// bpf/socket_owners.bpf.c: the object's bytes are embedded in the library
// (no file to find or trust at run time) and every program and the map are
// named members, so a renamed program fails the build, not the daemon.
#include "socket_owners.skel.h"

#include "platform/content_filter/linux/kernel/bpf/socket_records.h"
#include "platform/content_filter/linux/kernel/kernel_flow_reports.h"
#include "platform/content_filter/linux/kernel/matcher_pins.h"

#include "platform/system/linux/ebpf_counters.h"
#include "platform/system/linux/libbpf_warnings.h"

namespace lodestar {

namespace {

static_assert(sizeof(audit_token_t) == sizeof(socket_record_owner::token), "the token is eight 32-bit values");
static_assert(sizeof(socket_record_owner) % sizeof(std::uint64_t) == 0, "the programs compare owners a word at a time");


}  // namespace

EbpfSocketOwners::Loaded EbpfSocketOwners::load(const std::string& cgroupPath, ProcScanLimits scanLimits) {
    std::string warnings;
    LibbpfWarningCapture capture(warnings);

    socket_owners_bpf* skeleton = socket_owners_bpf__open();
    if (skeleton == nullptr) return {nullptr, describeEbpfFailure("opening the eBPF programs", errno, warnings)};
    // Traffic keys are mixed with a seed no other process knows, so that no
    // program can be made to count under another's key.
    std::uint64_t trafficSeed = 0;
    if (::getrandom(&trafficSeed, sizeof trafficSeed, 0) != static_cast<ssize_t>(sizeof trafficSeed)) {
        const int error = errno;
        socket_owners_bpf__destroy(skeleton);
        return {nullptr, describeEbpfFailure("drawing the traffic keys' seed", error, warnings)};
    }
    skeleton->rodata->traffic_seed = trafficSeed;
    if (socket_owners_bpf__load(skeleton) != 0) {
        const int error = errno;
        socket_owners_bpf__destroy(skeleton);
        return {nullptr, describeEbpfFailure("loading the eBPF programs", error, warnings)};
    }

    const int cgroup = ::open(cgroupPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (cgroup < 0) {
        const int error = errno;
        socket_owners_bpf__destroy(skeleton);
        return {nullptr, describeEbpfFailure("opening cgroup " + cgroupPath, error, warnings)};
    }
    struct Attachment {
        bpf_program* program;
        bpf_link** link;
    };
    const Attachment attachments[] = {
        {skeleton->progs.record_creator, &skeleton->links.record_creator},
        {skeleton->progs.record_binder4, &skeleton->links.record_binder4},
        {skeleton->progs.record_binder6, &skeleton->links.record_binder6},
        {skeleton->progs.record_connector4, &skeleton->links.record_connector4},
        {skeleton->progs.record_connector6, &skeleton->links.record_connector6},
        {skeleton->progs.record_sender4, &skeleton->links.record_sender4},
        {skeleton->progs.record_sender6, &skeleton->links.record_sender6},
        {skeleton->progs.socket_packets_egress, &skeleton->links.socket_packets_egress},
        {skeleton->progs.socket_packets_ingress, &skeleton->links.socket_packets_ingress},
    };
    // The program of each process, named at its exec: on every task of the
    // host (the map holds an identity per process, nothing more).
    for (const Attachment& attachment : {Attachment{skeleton->progs.note_exec, &skeleton->links.note_exec},
                                         Attachment{skeleton->progs.note_fork, &skeleton->links.note_fork},
                                         Attachment{skeleton->progs.note_exit, &skeleton->links.note_exit}}) {
        *attachment.link = bpf_program__attach(attachment.program);
        if (*attachment.link == nullptr) {
            const int error = errno;
            const std::string step = std::string("attaching ") + bpf_program__name(attachment.program);
            socket_owners_bpf__destroy(skeleton);
            return {nullptr, describeEbpfFailure(step, error, warnings)};
        }
    }
    for (const Attachment& attachment : attachments) {
        // Links (not legacy attachments) coexist with other programs on the
        // cgroup and go away with their last descriptor.
        *attachment.link = bpf_program__attach_cgroup(attachment.program, cgroup);
        if (*attachment.link == nullptr) {
            const int error = errno;
            // Named before the skeleton, which owns the name, is destroyed.
            const std::string step = std::string("attaching ") + bpf_program__name(attachment.program) + " to " +
                                     cgroupPath;
            ::close(cgroup);
            // Destroying the skeleton detaches the links made so far.
            socket_owners_bpf__destroy(skeleton);
            return {nullptr, describeEbpfFailure(step, error, warnings)};
        }
    }
    ::close(cgroup);
    return {std::unique_ptr<EbpfSocketOwners>(new EbpfSocketOwners(skeleton, scanLimits, trafficSeed)), {}};
}

EbpfSocketOwners::EbpfSocketOwners(socket_owners_bpf* skeleton, ProcScanLimits scanLimits, std::uint64_t trafficSeed)
    : skeleton_(skeleton),
      mapDescriptor_(bpf_map__fd(skeleton->maps.socket_owners)),
      pathsDescriptor_(bpf_map__fd(skeleton->maps.program_paths)),
      packetsDescriptor_(bpf_map__fd(skeleton->maps.packet_sockets)),
      trafficDescriptor_(bpf_map__fd(skeleton->maps.traffic)),
      trafficSeed_(trafficSeed),
      verdicts_(bpf_map__fd(skeleton->maps.socket_verdicts), bpf_map__fd(skeleton->maps.learned_verdicts),
                bpf_map__fd(skeleton->maps.settings)),
      scan_(scanLimits),
      runners_(bpf_map__fd(skeleton->maps.process_programs)) {}

std::vector<std::int32_t> EbpfSocketOwners::KernelProgramRunners::processesRunning(const ActingProgram& program) const {
    // Asked only when the acting process is gone and its path leads
    // elsewhere; read in batches, a bounded walk of a bounded map.
    constexpr std::uint32_t batchSize = 4096;
    constexpr std::size_t wanted = 8;
    const std::uint32_t device =
        static_cast<std::uint32_t>((major(program.device) << 20) | (minor(program.device) & 0xFFFFF));
    std::vector<std::uint32_t> keys(batchSize);
    std::vector<socket_record_program> values(batchSize);
    std::vector<std::int32_t> found;
    std::uint32_t position = 0;
    for (bool first = true; found.size() < wanted; first = false) {
        std::uint32_t count = batchSize;
        const int failed = bpf_map_lookup_batch(processes_, first ? nullptr : &position, &position, keys.data(),
                                                values.data(), &count, nullptr);
        for (std::uint32_t i = 0; i < count && i < batchSize && found.size() < wanted; ++i) {
            const socket_record_program& runs = values[i];
            if (runs.inode == program.inode && runs.device == device && runs.change_seconds == program.changeSeconds &&
                runs.change_nanoseconds == static_cast<std::uint32_t>(program.changeNanoseconds)) {
                found.push_back(static_cast<std::int32_t>(keys[i]));
            }
        }
        if (failed != 0) break;  // ENOENT: the end
    }
    return found;
}

KernelCounts EbpfSocketOwners::kernelCounts() const {
    KernelCounts counts;
    counts.processesUnnamed = sumPerCpuCounter(bpf_map__fd(skeleton_->maps.process_programs_lost));
    counts.flowReportsLost = sumPerCpuCounter(bpf_map__fd(skeleton_->maps.flow_reports_lost));
    counts.otherNetworkHeld = sumPerCpuCounter(bpf_map__fd(skeleton_->maps.other_network_drops), 0);
    counts.otherNetworkRefused = sumPerCpuCounter(bpf_map__fd(skeleton_->maps.other_network_drops), 1);
    return counts;
}

std::optional<std::uint64_t> EbpfSocketOwners::trafficKeyOf(const SocketOwner& owner) const {
    // No program recorded (a /proc scan's owner, an evicted record): the
    // socket's counter is not this one's to name.
    if (!owner.program) return std::nullopt;
    socket_record_program program{};
    program.device = static_cast<std::uint32_t>(major(owner.program->device) << 20 | minor(owner.program->device));
    program.inode = owner.program->inode;
    program.change_seconds = owner.program->changeSeconds;
    program.change_nanoseconds = static_cast<std::uint32_t>(owner.program->changeNanoseconds);
    return socket_record_traffic_key(trafficSeed_, &program, audit_token_to_euid(owner.token));
}

std::optional<std::vector<NEFilterTrafficCount>> EbpfSocketOwners::trafficCounts() const {
    const int cpus = libbpf_num_possible_cpus();
    if (cpus <= 0) return std::nullopt;
    // A bounded map read in batches: at most its 16,384 counters, each one
    // value per CPU.
    constexpr std::uint32_t batchSize = 1024;
    std::vector<std::uint64_t> keys(batchSize);
    std::vector<socket_record_traffic> values(static_cast<std::size_t>(batchSize) * static_cast<std::size_t>(cpus));
    std::vector<NEFilterTrafficCount> counts;
    std::uint32_t position = 0;
    for (bool first = true;; first = false) {
        std::uint32_t read = batchSize;
        const int failed = bpf_map_lookup_batch(trafficDescriptor_, first ? nullptr : &position, &position,
                                                keys.data(), values.data(), &read, nullptr);
        // Anything but the end is a read that did not finish: none at all
        // rather than a part that would pass for all.
        if (failed != 0 && errno != ENOENT) return std::nullopt;
        for (std::uint32_t i = 0; i < read && i < batchSize; ++i) {
            NEFilterTrafficCount count;
            if (keys[i] & SOCKET_RECORD_TRAFFIC_UNOWNED) {
                count.unownedUser = static_cast<std::uint32_t>(keys[i]);
            } else {
                count.key = keys[i];
            }
            for (int cpu = 0; cpu < cpus; ++cpu) {
                const socket_record_traffic& part = values[static_cast<std::size_t>(i) * cpus + cpu];
                count.bytesIn += part.bytes_in;
                count.bytesOut += part.bytes_out;
                count.packetsIn += part.packets_in;
                count.packetsOut += part.packets_out;
                count.created = std::max<std::uint64_t>(count.created, part.created);
            }
            counts.push_back(count);
        }
        if (failed != 0) break;  // ENOENT: the end
    }
    return counts;
}

void EbpfSocketOwners::pauseTrafficCounting(bool paused) {
    __atomic_store_n(&skeleton_->bss->traffic_paused, paused ? 1U : 0U, __ATOMIC_RELAXED);
}

EbpfSocketOwners::~EbpfSocketOwners() { socket_owners_bpf__destroy(skeleton_); }

SocketOwner EbpfSocketOwners::ownerFrom(const socket_record_owner& record) const {
    SocketOwner owner;
    std::memcpy(owner.token.val, record.token, sizeof owner.token.val);
    if (record.program.device == 0 && record.program.inode == 0) return owner;
    ActingProgram program;
    program.pid = audit_token_to_pid(owner.token);
    program.pidVersion = audit_token_to_pidversion(owner.token);
    // The kernel numbers devices major << 20 | minor; stat does not.
    program.device = makedev(record.program.device >> 20, record.program.device & 0xFFFFF);
    program.inode = record.program.inode;
    program.changeSeconds = record.program.change_seconds;
    program.changeNanoseconds = record.program.change_nanoseconds;
    // A program's path is read from the kernel once, not at every flow.
    const std::array<std::int64_t, 4> key = {record.program.device, static_cast<std::int64_t>(record.program.inode),
                                             record.program.change_seconds, record.program.change_nanoseconds};
    {
        std::lock_guard guard(lock_);
        if (const auto found = paths_.find(key); found != paths_.end()) program.path = found->second;
    }
    if (program.path.empty()) {
        socket_record_path path{};
        if (bpf_map_lookup_elem(pathsDescriptor_, &record.program, &path) == 0 && path.length > 0 &&
            path.length <= sizeof path.bytes) {
            program.path.assign(path.bytes, path.length);
            std::lock_guard guard(lock_);
            if (paths_.size() >= pathCacheCapacity) paths_.clear();
            paths_.emplace(key, program.path);
        }
    }
    owner.program = std::move(program);
    return owner;
}

std::optional<SocketOwner> EbpfSocketOwners::recordedSocketOwner(std::uint64_t socketCookie) const {
    if (socketCookie == 0) return std::nullopt;
    socket_record_owner record{};
    if (bpf_map_lookup_elem(mapDescriptor_, &socketCookie, &record) != 0) return std::nullopt;
    return ownerFrom(record);
}

std::optional<std::unordered_set<std::uint64_t>> EbpfSocketOwners::socketsRecordedFor(const ActingProgram& program,
                                                                                        std::uint32_t user) const {
    // The kernel numbers devices major << 20 | minor, as ownerFrom undoes.
    const std::uint64_t device = static_cast<std::uint64_t>(major(program.device)) << 20 | minor(program.device);
    constexpr std::uint32_t batchSize = 4096;
    std::vector<std::uint64_t> cookies(batchSize);
    std::vector<socket_record_owner> records(batchSize);
    std::unordered_set<std::uint64_t> found;
    std::uint32_t position = 0;
    for (bool first = true;; first = false) {
        std::uint32_t count = batchSize;
        const int failed = bpf_map_lookup_batch(mapDescriptor_, first ? nullptr : &position, &position, cookies.data(),
                                                records.data(), &count, nullptr);
        for (std::uint32_t i = 0; i < count && i < batchSize; ++i) {
            const socket_record_owner& record = records[i];
            if (record.program.inode == program.inode && record.program.device == device && record.token[1] == user &&
                (record.program.device != 0 || record.program.inode != 0)) {
                found.insert(cookies[i]);
            }
        }
        // ENOENT: the walk reached the end; any other failure: as far as it got,
        // which is not enough to stand for every socket.
        if (failed != 0) {
            if (errno != ENOENT) return std::nullopt;
            break;
        }
    }
    return found;
}

std::optional<audit_token_t> EbpfSocketOwners::recordedOwner(std::uint64_t socketCookie) const {
    const auto owner = recordedSocketOwner(socketCookie);
    if (!owner) return std::nullopt;
    return owner->token;
}

std::optional<SocketOwner> EbpfSocketOwners::socketOwnerOf(std::uint64_t socketCookie, std::uint64_t socketInode) {
    if (auto owner = recordedSocketOwner(socketCookie)) {
        std::lock_guard guard(lock_);
        ++fromRecord_;
        return owner;
    }
    const auto scanned = scan_.ownerOf(socketCookie, socketInode);
    if (!scanned) return std::nullopt;
    return SocketOwner{*scanned, std::nullopt};
}

std::optional<SocketOwners::NotedPacket> EbpfSocketOwners::notedOutboundPacket(const SocketTuple& flow) {
    socket_record_tuple tuple{};
    tuple.family = static_cast<std::uint8_t>(flow.family);
    tuple.protocol = static_cast<std::uint8_t>(flow.protocol);
    tuple.local_port = flow.localPort;
    tuple.remote_port = flow.remotePort;
    std::memcpy(tuple.local_address, flow.local.data(), sizeof tuple.local_address);
    std::memcpy(tuple.remote_address, flow.remote.data(), sizeof tuple.remote_address);
    socket_record_packet note{};
    if (bpf_map_lookup_elem(packetsDescriptor_, &tuple, &note) != 0 || note.cookie == 0) return std::nullopt;
    NotedPacket noted;
    noted.socketCookie = note.cookie;
    if (note.has_owner != 0) {
        noted.owner = ownerFrom(note.owner);
        std::lock_guard guard(lock_);
        ++fromRecord_;
    }
    return noted;
}

void EbpfSocketOwners::judgeSocket(std::uint64_t socketCookie, const SocketTuple& flow, bool allowed) {
    verdicts_.judgeSocket(socketCookie, flow, allowed);
}

std::size_t EbpfSocketOwners::dropJudgedFlows(const std::function<bool(std::uint64_t socketCookie)>& ofApp) {
    return verdicts_.dropFlowsOf(ofApp);
}

std::unique_ptr<PacketMatcherPins> EbpfSocketOwners::pinPacketMatchers(std::string* error) {
    return pinPacketMatchersAt(skeleton_->progs.socket_flow_allowed, skeleton_->progs.socket_flow_dropped, error);
}

bool EbpfSocketOwners::setKernelJudging(bool on, std::uint64_t hostNetwork) {
    return verdicts_.setJudging(on, hostNetwork);
}

std::uint64_t EbpfSocketOwners::verdictGeneration() const { return verdicts_.generation(); }

void EbpfSocketOwners::forgetLearnedVerdicts() { verdicts_.forget(); }

void EbpfSocketOwners::forgetChangedVerdicts(const LearnedVerdictHolds& stillHolds) {
    verdicts_.forgetChanged(stillHolds);
}

void EbpfSocketOwners::learnVerdict(const ActingProgram& program, std::uint32_t user, bool allowed,
                                    std::uint64_t generation, const LearnedFor& learnedFor) {
    verdicts_.learn(program, user, allowed, generation, learnedFor);
}

std::unique_ptr<KernelFlowReports> EbpfSocketOwners::openFlowReports(std::string* error) {
    return openKernelFlowReports(bpf_map__fd(skeleton_->maps.flow_reports),
                                 bpf_map__fd(skeleton_->maps.flow_reports_lost),
                                 [this](const socket_record_owner& record) { return ownerFrom(record); }, error);
}

std::optional<audit_token_t> EbpfSocketOwners::ownerOf(std::uint64_t socketCookie, std::uint64_t socketInode) {
    const auto owner = socketOwnerOf(socketCookie, socketInode);
    if (!owner) return std::nullopt;
    return owner->token;
}

SocketOwnerCounts EbpfSocketOwners::counts() const {
    SocketOwnerCounts counts = scan_.counts();
    std::lock_guard guard(lock_);
    counts.fromRecord = fromRecord_;
    return counts;
}

}  // namespace lodestar
