#include "platform/content_filter/linux/kernel/ebpf_socket_owners.h"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

// Generated at build time by `bpftool gen skeleton` from the compiled
// bpf/socket_owners.bpf.c: the object's bytes are embedded in the library
// (no file to find or trust at run time) and every program and the map are
// named members, so a renamed program fails the build, not the daemon.
#include "socket_owners.skel.h"

#include "platform/content_filter/linux/kernel/bpf/socket_records.h"

#include "platform/system/linux/ebpf_counters.h"
#include "platform/system/linux/libbpf_warnings.h"

namespace lodestar {

namespace {

static_assert(sizeof(audit_token_t) == sizeof(socket_record_owner::token), "the token is eight 32-bit values");
static_assert(sizeof(socket_record_owner) % sizeof(std::uint64_t) == 0, "the programs compare owners a word at a time");

socket_record_peer peerOf(std::uint64_t cookie, const SocketTuple& flow) {
    socket_record_peer peer{};
    peer.cookie = cookie;
    peer.family = static_cast<std::uint8_t>(flow.family);
    peer.protocol = static_cast<std::uint8_t>(flow.protocol);
    peer.remote_port = flow.remotePort;
    std::memcpy(peer.remote_address, flow.remote.data(), sizeof peer.remote_address);
    return peer;
}

// Where the flow rules' matchers are pinned for as long as the rules exist:
// a rule that names a pinned program is opened again by that path whenever
// its table is rewritten (legacy xtables) or restored from a saved copy, by
// whoever does it. One directory per network namespace, so a daemon's
// successor in the same namespace finds what a killed one left and
// replaces it. The system's bpf file system at /sys/fs/bpf when one is
// mounted there (systemd mounts it at boot): its files are the same in every
// mount namespace, so the paths open anywhere on the host, also when the
// daemon runs in a private mount namespace of its service. Else a bpf file
// system of our own, mounted under /run/lodestar.
class MountedPins final : public PacketMatcherPins {
public:
    static std::unique_ptr<MountedPins> make(bpf_program* allowed, bpf_program* dropped, std::string* error) {
        const auto fail = [error](std::string what, int code) -> std::unique_ptr<MountedPins> {
            if (error != nullptr) *error = what + ": " + std::strerror(code);
            return nullptr;
        };
        const auto place = currentPlace();
        if (!place) return fail("the network namespace", errno);
        std::unique_ptr<MountedPins> pins(new MountedPins(*place));
        pins->takeAway();  // what a killed daemon left
        if (::mkdir(place->base.c_str(), 0700) != 0 && errno != EEXIST) return fail("mkdir " + place->base, errno);
        struct stat parent {};
        // Root's own directory only: nobody else may have put something there.
        if (::lstat(place->base.c_str(), &parent) != 0 || !S_ISDIR(parent.st_mode) || parent.st_uid != 0 ||
            (parent.st_mode & 022) != 0) {
            return fail(place->base + " is not a directory of root's alone", EPERM);
        }
        if (::mkdir(place->directory.c_str(), 0700) != 0) return fail("mkdir " + place->directory, errno);
        if (place->ownMount &&
            ::mount("bpf", place->directory.c_str(), "bpf", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=0700") != 0) {
            return fail("mounting a bpf file system at " + place->directory, errno);
        }
        for (const auto& [program, path] : {std::pair{allowed, &pins->allowed_}, std::pair{dropped, &pins->dropped_}}) {
            if (const int failed = bpf_program__pin(program, path->c_str()); failed != 0) {
                return fail("pinning " + *path, -failed);
            }
        }
        return pins;
    }
    ~MountedPins() override { takeAway(); }
    // What a killed daemon of this network namespace left, in either place.
    static void removeLeftover() {
        struct stat network {};
        if (::stat("/proc/self/ns/net", &network) != 0) return;
        for (const bool system : {true, false}) MountedPins(placeFor(network.st_ino, system)).takeAway();
    }
    const std::string& allowedPath() const override { return allowed_; }
    const std::string& droppedPath() const override { return dropped_; }

private:
    struct Place {
        std::string base;       // root's folder holding one directory per namespace
        std::string directory;  // this namespace's
        bool ownMount = false;  // a bpf file system of our own at `directory`
    };
    static Place placeFor(ino_t network, bool system) {
        const std::string name = "network-matchers-" + std::to_string(network);
        if (system) return {"/sys/fs/bpf/lodestar", "/sys/fs/bpf/lodestar/" + name, false};
        return {"/run/lodestar", "/run/lodestar/" + name, true};
    }
    // This network namespace's place; nothing when the namespace cannot be told.
    static std::optional<Place> currentPlace() {
        struct stat network {};
        if (::stat("/proc/self/ns/net", &network) != 0) return std::nullopt;
        struct statfs system {};
        const bool systemFileSystem = ::statfs("/sys/fs/bpf", &system) == 0 && system.f_type == BPF_FS_MAGIC;
        return placeFor(network.st_ino, systemFileSystem);
    }
    explicit MountedPins(Place place)
        : place_(std::move(place)), allowed_(place_.directory + "/allowed"), dropped_(place_.directory + "/dropped") {}
    void takeAway() const {
        ::unlink(allowed_.c_str());
        ::unlink(dropped_.c_str());
        if (place_.ownMount) ::umount2(place_.directory.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW);
        ::rmdir(place_.directory.c_str());
        // Ours alone in the system's file system: gone with the last namespace's.
        if (!place_.ownMount) ::rmdir(place_.base.c_str());
    }
    Place place_;
    std::string allowed_;
    std::string dropped_;
};

}  // namespace

void removeLeftoverMatcherPins() { MountedPins::removeLeftover(); }

EbpfSocketOwners::Loaded EbpfSocketOwners::load(const std::string& cgroupPath, ProcScanLimits scanLimits) {
    std::string warnings;
    LibbpfWarningCapture capture(warnings);

    socket_owners_bpf* skeleton = socket_owners_bpf__open_and_load();
    if (skeleton == nullptr) return {nullptr, describeEbpfFailure("loading the eBPF programs", errno, warnings)};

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
        {skeleton->progs.judge_other_network_egress, &skeleton->links.judge_other_network_egress},
        {skeleton->progs.judge_other_network_ingress, &skeleton->links.judge_other_network_ingress},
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
    return {std::unique_ptr<EbpfSocketOwners>(new EbpfSocketOwners(skeleton, scanLimits)), {}};
}

EbpfSocketOwners::EbpfSocketOwners(socket_owners_bpf* skeleton, ProcScanLimits scanLimits)
    : skeleton_(skeleton),
      mapDescriptor_(bpf_map__fd(skeleton->maps.socket_owners)),
      pathsDescriptor_(bpf_map__fd(skeleton->maps.program_paths)),
      packetsDescriptor_(bpf_map__fd(skeleton->maps.packet_sockets)),
      verdictsDescriptor_(bpf_map__fd(skeleton->maps.socket_verdicts)),
      learnedDescriptor_(bpf_map__fd(skeleton->maps.learned_verdicts)),
      settingsDescriptor_(bpf_map__fd(skeleton->maps.settings)),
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
    if (socketCookie == 0) return;
    const socket_record_peer peer = peerOf(socketCookie, flow);
    const std::uint32_t verdict = allowed ? SOCKET_RECORD_ALLOWED : SOCKET_RECORD_DROPPED;
    bpf_map_update_elem(verdictsDescriptor_, &peer, &verdict, BPF_ANY);
    // Written first: a packet that passed on the old verdict in between is
    // not remembered as passing under the new count.
    if (!allowed) noteDrop();
}

std::size_t EbpfSocketOwners::dropJudgedFlows(const std::function<bool(std::uint64_t socketCookie)>& ofApp) {
    // Read in batches (two system calls per entry would stall new flows on
    // a full map); the map holds at most its fixed number of entries.
    constexpr std::uint32_t batchSize = 1024;
    std::vector<socket_record_peer> keys(batchSize);
    std::vector<std::uint32_t> verdicts(batchSize);
    std::vector<socket_record_peer> allowed;
    std::uint32_t position = 0;
    for (bool first = true;; first = false) {
        std::uint32_t count = batchSize;
        const int failed = bpf_map_lookup_batch(verdictsDescriptor_, first ? nullptr : &position, &position,
                                                keys.data(), verdicts.data(), &count, nullptr);
        for (std::uint32_t i = 0; i < count && i < batchSize; ++i) {
            if (verdicts[i] == SOCKET_RECORD_ALLOWED) allowed.push_back(keys[i]);
        }
        // ENOENT: the walk reached the end.
        if (failed != 0) break;
    }
    std::size_t dropped = 0;
    for (const socket_record_peer& peer : allowed) {
        if (!ofApp(peer.cookie)) continue;
        const std::uint32_t verdict = SOCKET_RECORD_DROPPED;
        if (bpf_map_update_elem(verdictsDescriptor_, &peer, &verdict, BPF_EXIST) == 0) ++dropped;
    }
    if (dropped > 0) noteDrop();
    return dropped;
}

std::unique_ptr<PacketMatcherPins> EbpfSocketOwners::pinPacketMatchers(std::string* error) {
    return MountedPins::make(skeleton_->progs.socket_flow_allowed, skeleton_->progs.socket_flow_dropped, error);
}

void EbpfSocketOwners::writeSettingsLocked() {
    socket_record_settings settings{};
    settings.generation = generation_;
    settings.host_network = hostNetwork_;
    settings.judging = judging_ ? 1 : 0;
    settings.drops = drops_;
    const std::uint32_t zero = 0;
    bpf_map_update_elem(settingsDescriptor_, &zero, &settings, BPF_ANY);
}

void EbpfSocketOwners::noteDrop() {
    std::lock_guard guard(settingsLock_);
    ++drops_;
    writeSettingsLocked();
}

bool EbpfSocketOwners::setKernelJudging(bool on, std::uint64_t hostNetwork) {
    std::lock_guard guard(settingsLock_);
    judging_ = on;
    hostNetwork_ = hostNetwork;
    ++generation_;
    writeSettingsLocked();
    return true;
}

std::uint64_t EbpfSocketOwners::verdictGeneration() const {
    std::lock_guard guard(settingsLock_);
    return generation_;
}

void EbpfSocketOwners::forgetLearnedVerdicts() {
    // One write: every entry of an older generation stops counting at once,
    // and the map's own bound pushes them out.
    std::lock_guard guard(settingsLock_);
    ++generation_;
    writeSettingsLocked();
}

void EbpfSocketOwners::learnVerdict(const ActingProgram& program, std::uint32_t user, bool allowed,
                                    std::uint64_t generation) {
    socket_record_subject subject{};
    subject.program.inode = program.inode;
    subject.program.change_seconds = program.changeSeconds;
    subject.program.change_nanoseconds = static_cast<std::uint32_t>(program.changeNanoseconds);
    // Back to the kernel's numbering of devices.
    subject.program.device =
        static_cast<std::uint32_t>((major(program.device) << 20) | (minor(program.device) & 0xFFFFF));
    subject.user = user;
    subject.direction = SOCKET_RECORD_OUTBOUND;
    socket_record_learned learned{};
    learned.generation = generation;
    learned.verdict = allowed ? SOCKET_RECORD_ALLOWED : SOCKET_RECORD_DROPPED;
    // Under the lock, so that a verdict asked for before the policy changed
    // is never written after the change was announced.
    std::lock_guard guard(settingsLock_);
    if (!judging_ || generation != generation_) return;
    bpf_map_update_elem(learnedDescriptor_, &subject, &learned, BPF_ANY);
    if (!allowed) {
        ++drops_;
        writeSettingsLocked();
    }
}

// Reads the ring buffer the programs report flows to.
class EbpfFlowReports final : public KernelFlowReports {
public:
    static std::unique_ptr<EbpfFlowReports> open(const EbpfSocketOwners& owners, std::string* error) {
        std::unique_ptr<EbpfFlowReports> reports(new EbpfFlowReports(owners));
        reports->ring_ = ring_buffer__new(bpf_map__fd(owners.skeleton_->maps.flow_reports), &EbpfFlowReports::take,
                                          reports.get(), nullptr);
        if (reports->ring_ == nullptr) {
            if (error != nullptr) *error = std::string("opening the flow reports: ") + std::strerror(errno);
            return nullptr;
        }
        return reports;
    }
    ~EbpfFlowReports() override { ring_buffer__free(ring_); }
    int descriptor() const override { return ring_buffer__epoll_fd(ring_); }
    void consume(const std::function<void(const KernelFlowReport&)>& take) override {
        take_ = &take;
        ring_buffer__consume(ring_);
        take_ = nullptr;
    }
    std::uint64_t lost() const override { return sumPerCpuCounter(lostDescriptor_); }

private:
    explicit EbpfFlowReports(const EbpfSocketOwners& owners)
        : owners_(owners), lostDescriptor_(bpf_map__fd(owners.skeleton_->maps.flow_reports_lost)) {}
    static int take(void* context, void* data, std::size_t size) {
        auto* self = static_cast<EbpfFlowReports*>(context);
        if (size < sizeof(socket_record_flow) || self->take_ == nullptr) return 0;
        socket_record_flow record{};
        std::memcpy(&record, data, sizeof record);
        KernelFlowReport report;
        report.flow.family = record.tuple.family;
        report.flow.protocol = record.tuple.protocol;
        report.flow.localPort = record.tuple.local_port;
        report.flow.remotePort = record.tuple.remote_port;
        std::memcpy(report.flow.local.data(), record.tuple.local_address, report.flow.local.size());
        std::memcpy(report.flow.remote.data(), record.tuple.remote_address, report.flow.remote.size());
        report.socketCookie = record.cookie;
        report.owner = self->owners_.ownerFrom(record.owner);
        report.verdict = record.verdict == SOCKET_RECORD_ALLOWED   ? KernelFlowReport::Verdict::allowed
                         : record.verdict == SOCKET_RECORD_DROPPED ? KernelFlowReport::Verdict::dropped
                                                                   : KernelFlowReport::Verdict::seen;
        report.otherNetwork = record.other_network != 0;
        report.refusedSocketProtocol = record.socket_protocol;
        (*self->take_)(report);
        return 0;
    }

    const EbpfSocketOwners& owners_;
    const int lostDescriptor_;
    ring_buffer* ring_ = nullptr;
    const std::function<void(const KernelFlowReport&)>* take_ = nullptr;
};

std::unique_ptr<KernelFlowReports> EbpfSocketOwners::openFlowReports(std::string* error) {
    return EbpfFlowReports::open(*this, error);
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
