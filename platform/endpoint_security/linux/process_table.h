#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <unordered_map>

#include "platform/system/audit_token.h"
#include "platform/code_signing/code_signing.h"

namespace lodestar {

// The path /proc gives for a process's executable; empty once it is gone.
std::string executablePathOf(std::int32_t pid);

// What a process's executable file says about its signature, looked up once
// per file version.
struct ExecutableSigning {
    std::string signingID;
    std::string teamID;
    std::array<std::uint8_t, 20> cdhash{};
    std::uint32_t flags = 0;  // executableSigned | executableAdHoc
    bool platformBinary = false;
    bool setID = false;  // set-user-id or set-group-id: credentials change at exec
};
inline constexpr std::uint32_t executableSigned = 0x1;  // a valid signature
inline constexpr std::uint32_t executableAdHoc = 0x2;   // ... without a certificate

// Signing facts per file (device, inode, change time), bounded. Identifier,
// team and cdhash come from the code directory at once. Validity needs the
// whole file hashed: a small file is verified on the spot, a larger one on
// the cache's own thread, so delivering an exec never waits for a big
// binary; until that is done its events carry no valid-signature flag.
class ExecutableSigningCache {
public:
    static constexpr std::size_t capacity = 4096;
    // About a few milliseconds of hashing.
    static constexpr std::uint64_t inlineVerificationBytes = 4 * 1024 * 1024;
    // Verifications waiting; more are not queued (those files stay unverified
    // until they change or the cache starts over).
    static constexpr std::size_t maximumPendingVerifications = 64;

    explicit ExecutableSigningCache(std::shared_ptr<CodeSigning> codeSigning);
    ~ExecutableSigningCache();
    ExecutableSigningCache(const ExecutableSigningCache&) = delete;
    ExecutableSigningCache& operator=(const ExecutableSigningCache&) = delete;

    // The file an exec ran, as the kernel names it: inode and device (the
    // kernel's own encoding, major << 20 | minor).
    struct RanFile {
        std::uint64_t inode = 0;
        std::uint32_t kernelDevice = 0;
    };
    // Nothing when the file at path is not ran (replaced since, or another
    // mount namespace's file under the same path).
    ExecutableSigning lookup(const std::string& path, const RanFile* ran = nullptr);
    // Waits until every queued verification is done (tests, benchmarks).
    void drain();

private:
    using Key = std::tuple<std::uint64_t, std::uint64_t, std::int64_t, std::int64_t>;
    void verifyLoop();

    std::shared_ptr<CodeSigning> codeSigning_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::map<Key, ExecutableSigning> entries_;
    std::deque<std::pair<Key, SecStaticCodeRef>> pending_;
    bool verifying_ = false;
    bool stopping_ = false;
    std::thread verifier_;
};

// What the backend knows of one process, kept from the event stream.
struct ProcessEntry {
    audit_token_t token{};
    audit_token_t parentToken{};
    std::int32_t ppid = 0;
    std::string executable;
    bool executableTruncated = false;  // the kernel named only its first esPathByteLimit bytes
    ExecutableSigning signing;
    std::uint32_t liveTasks = 1;  // threads still running; the process exits with the last
};

// Every process on the machine, seeded from /proc and then kept from the
// event stream so the image before an exec, the parent and the pid version
// are known without racing /proc. Bounded; entries leave at exit.
class ProcessTable {
public:
    static constexpr std::size_t capacity = 65536;

    explicit ProcessTable(ExecutableSigningCache& signing) : signing_(signing) {}

    void seedFromProc();
    // The entry for a process, read from /proc when unknown (a placeholder
    // with just the pid when it is already gone).
    ProcessEntry& entry(std::int32_t pid);
    ProcessEntry* find(std::int32_t pid);
    void remove(std::int32_t pid) { entries_.erase(pid); }
    // Records a process as the kernel described it.
    ProcessEntry& put(std::int32_t pid, ProcessEntry entry);
    // A new process forked from parent.
    ProcessEntry& addChild(std::int32_t child, const ProcessEntry& parent, std::uint64_t forkMonotonicNanoseconds);
    // The process's new image after an exec: path (empty: read /proc), identity re-read.
    void replaceImage(ProcessEntry& entry, const std::string& path);
    std::size_t size() const { return entries_.size(); }

private:
    ProcessEntry load(std::int32_t pid);
    void makeRoom();

    ExecutableSigningCache& signing_;
    std::unordered_map<std::int32_t, ProcessEntry> entries_;
};

}  // namespace lodestar
