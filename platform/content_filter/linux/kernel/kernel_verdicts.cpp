#include "platform/content_filter/linux/kernel/kernel_verdicts.h"

#include <bpf/bpf.h>
#include <sys/sysmacros.h>

#include <cstring>
#include <utility>
#include <vector>

#include "platform/content_filter/linux/kernel/bpf/socket_records.h"

namespace lodestar {

namespace {

socket_record_peer peerOf(std::uint64_t cookie, const SocketTuple& flow) {
    socket_record_peer peer{};
    peer.cookie = cookie;
    peer.family = static_cast<std::uint8_t>(flow.family);
    peer.protocol = static_cast<std::uint8_t>(flow.protocol);
    peer.remote_port = flow.remotePort;
    std::memcpy(peer.remote_address, flow.remote.data(), sizeof peer.remote_address);
    return peer;
}

}  // namespace

KernelVerdicts::KernelVerdicts(int socketVerdicts, int learnedVerdicts, int settings)
    : verdictsDescriptor_(socketVerdicts), learnedDescriptor_(learnedVerdicts), settingsDescriptor_(settings) {}

void KernelVerdicts::judgeSocket(std::uint64_t socketCookie, const SocketTuple& flow, bool allowed) {
    if (socketCookie == 0) return;
    const socket_record_peer peer = peerOf(socketCookie, flow);
    const std::uint32_t verdict = allowed ? SOCKET_RECORD_ALLOWED : SOCKET_RECORD_DROPPED;
    bpf_map_update_elem(verdictsDescriptor_, &peer, &verdict, BPF_ANY);
    // Written first: a packet that passed on the old verdict in between is
    // not remembered as passing under the new count.
    if (!allowed) noteDrop();
}

std::size_t KernelVerdicts::dropFlowsOf(const std::function<bool(std::uint64_t socketCookie)>& ofApp) {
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

void KernelVerdicts::writeSettingsLocked() {
    socket_record_settings settings{};
    settings.generation = generation_;
    settings.host_network = hostNetwork_;
    settings.judging = judging_ ? 1 : 0;
    settings.drops = drops_;
    const std::uint32_t zero = 0;
    bpf_map_update_elem(settingsDescriptor_, &zero, &settings, BPF_ANY);
}

void KernelVerdicts::noteDrop() {
    std::lock_guard guard(settingsLock_);
    ++drops_;
    writeSettingsLocked();
}

bool KernelVerdicts::setJudging(bool on, std::uint64_t hostNetwork) {
    std::lock_guard guard(settingsLock_);
    judging_ = on;
    hostNetwork_ = hostNetwork;
    ++generation_;
    writeSettingsLocked();
    kept_.clear();
    return true;
}

std::uint64_t KernelVerdicts::generation() const {
    std::lock_guard guard(settingsLock_);
    return generation_;
}

void KernelVerdicts::forget() {
    // One write: every entry of an older generation stops counting at once,
    // and the map's own bound pushes them out.
    std::lock_guard guard(settingsLock_);
    ++generation_;
    writeSettingsLocked();
    kept_.clear();
}

void KernelVerdicts::forgetChanged(const LearnedVerdictHolds& stillHolds) {
    // Everything stops counting at once, as in forget; what still holds is
    // then written again in the new generation. Between the two a program's
    // flow is judged afresh, never under a verdict that no longer holds.
    std::map<Key, Kept> before;
    std::uint64_t generation = 0;
    {
        std::lock_guard guard(settingsLock_);
        ++generation_;
        writeSettingsLocked();
        before.swap(kept_);
        generation = generation_;
    }
    std::vector<socket_record_subject> subjects;
    std::vector<socket_record_learned> values;
    std::vector<std::pair<Key, Kept>> still;
    for (const auto& [key, kept] : before) {
        // Asked without our lock: the check takes the policy's.
        if (!stillHolds(kept.learnedFor.subject, kept.allowed)) continue;
        socket_record_learned learned{};
        learned.generation = generation;
        learned.verdict = kept.allowed ? SOCKET_RECORD_ALLOWED : SOCKET_RECORD_DROPPED;
        subjects.push_back(kept.subject);
        values.push_back(learned);
        still.emplace_back(key, kept);
    }
    std::lock_guard guard(settingsLock_);
    // Another change came in between: what was checked here is its business.
    if (generation != generation_ || !judging_) return;
    bool dropped = false;
    for (std::size_t i = 0; i < subjects.size(); ++i) {
        if (bpf_map_update_elem(learnedDescriptor_, &subjects[i], &values[i], BPF_ANY) == 0) {
            kept_.insert(still[i]);
            dropped |= values[i].verdict == SOCKET_RECORD_DROPPED;
        }
    }
    // A packet that passed between the two writes, on a socket's own verdict,
    // may have been remembered under the new generation: a blocked program's
    // verdict written again must end that too.
    if (dropped) {
        ++drops_;
        writeSettingsLocked();
    }
}

void KernelVerdicts::learn(const ActingProgram& program, std::uint32_t user, bool allowed, std::uint64_t generation,
                           const LearnedFor& learnedFor) {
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
    if (bpf_map_update_elem(learnedDescriptor_, &subject, &learned, BPF_ANY) != 0) return;
    const Key key = {subject.program.device, subject.program.inode,
                     static_cast<std::uint64_t>(subject.program.change_seconds), subject.program.change_nanoseconds,
                     subject.user};
    if (learnedFor.noted) {
        // Bounded as the kernel's map is; what is not kept is judged afresh
        // after the next change.
        if (kept_.size() >= keptLimit) kept_.clear();
        kept_[key] = Kept{subject, allowed, learnedFor};
    } else {
        kept_.erase(key);
    }
    if (!allowed) {
        ++drops_;
        writeSettingsLocked();
    }
}

}  // namespace lodestar
