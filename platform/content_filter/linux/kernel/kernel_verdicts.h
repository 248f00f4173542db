#pragma once

// The verdicts the socket programs act on, as user space writes them: per
// socket and remote end, per program (learned, and void once the generation
// moves), and the settings every program reads (the generation, the flow
// rules' namespace, judging on or off, the count of verdicts turned to
// dropped).

#include <cstddef>
#include <cstdint>
#include <array>
#include <functional>
#include <map>
#include <mutex>

#include "platform/code_signing/acting_program.h"
#include "platform/content_filter/linux/kernel/bpf/socket_records.h"
#include "platform/content_filter/linux/kernel/socket_owners.h"

namespace lodestar {

class KernelVerdicts {
public:
    // The maps' descriptors, owned by the loaded programs.
    KernelVerdicts(int socketVerdicts, int learnedVerdicts, int settings);

    void judgeSocket(std::uint64_t socketCookie, const SocketTuple& flow, bool allowed);
    // Every allowed flow whose socket ofApp names, dropped; how many.
    std::size_t dropFlowsOf(const std::function<bool(std::uint64_t socketCookie)>& ofApp);
    bool setJudging(bool on, std::uint64_t hostNetwork);
    std::uint64_t generation() const;
    // A new generation: every verdict learned so far stops counting.
    void forget();
    // A new generation, into which every verdict learned for a noted subject
    // that stillHolds is written again; stillHolds is called without locks.
    void forgetChanged(const LearnedVerdictHolds& stillHolds);
    // Unless the generation moved since the verdict was asked for.
    void learn(const ActingProgram& program, std::uint32_t user, bool allowed, std::uint64_t generation,
               const LearnedFor& learnedFor);

private:
    void writeSettingsLocked();
    // After a verdict turned to dropped was written.
    void noteDrop();

    const int verdictsDescriptor_;
    const int learnedDescriptor_;
    const int settingsDescriptor_;
    mutable std::mutex settingsLock_;
    std::uint64_t generation_ = 1;   // guarded by settingsLock_
    std::uint64_t hostNetwork_ = 0;  // guarded by settingsLock_
    bool judging_ = false;           // guarded by settingsLock_
    std::uint64_t drops_ = 0;        // guarded by settingsLock_
    // The verdicts learned in this generation for a noted subject, by program
    // (device, inode, change time) and user, to be carried across a change
    // that leaves them as they were. Guarded by settingsLock_.
    using Key = std::array<std::uint64_t, 5>;
    struct Kept {
        socket_record_subject subject;
        bool allowed = false;
        LearnedFor learnedFor;
    };
    static constexpr std::size_t keptLimit = 16384;
    std::map<Key, Kept> kept_;
};

}  // namespace lodestar
