/*
 * Tracks processes by pid and attaches to each the signing facts of the file it runs. ProcessTable
 * fills entries from /proc through load, derives them from the parent on a fork and updates them
 * in place on an exec; the signing facts come from ExecutableSigningCache::lookup. The cache
 * answers without waiting for larger files to be hashed, which its verifier thread does, and lock_
 * guards what the threads share. The table takes no lock of its own, and a reference it hands out
 * lasts only until that entry is erased.
 */
#include "platform/endpoint_security/linux/process_table.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

#include "platform/system/linux/process_info.h"
#include "platform/system/linux/process_info_internal.h"

namespace lodestar {

namespace {


// Field 4 of a stat line (the parent), counted after the last ')'.
std::int32_t parentFromStat(const std::string& stat) {
    // The command name stands in parentheses and may itself hold spaces and ')', so counting
    // fields from the front would go wrong: "42 (a) b) S 7 1" still gives 7.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 4 > stat.size()) return 0;
    // ") S ppid ..."
    const char* p = stat.c_str() + close + 2;
    while (*p != '\0' && *p != ' ') ++p;
    return static_cast<std::int32_t>(std::strtol(p, nullptr, 10));
}

// A pid version for a process already gone: its start time estimated from
// the fork's monotonic stamp, in the clock ticks /proc would have shown.
std::uint32_t estimatedPidVersion(std::uint64_t forkMonotonicNanoseconds) {
    timespec monotonic{}, boot{};
    clock_gettime(CLOCK_MONOTONIC, &monotonic);
    clock_gettime(CLOCK_BOOTTIME, &boot);
    // The fork's clock stops during suspend while the start times in /proc do not, so the gap
    // between the two clocks is added. At 100 ticks a second, a stamp of 5 s and a gap of 2 s give
    // 7,000,000,000 / 10,000,000 = 700.
    const std::int64_t suspended = (boot.tv_sec - monotonic.tv_sec) * 1'000'000'000LL + (boot.tv_nsec - monotonic.tv_nsec);
    const std::uint64_t sinceBoot = forkMonotonicNanoseconds + static_cast<std::uint64_t>(suspended > 0 ? suspended : 0);
    const long ticks = sysconf(_SC_CLK_TCK);
    return static_cast<std::uint32_t>(sinceBoot / (1'000'000'000ULL / static_cast<std::uint64_t>(ticks > 0 ? ticks : 100)));
}

}  // namespace

std::string executablePathOf(std::int32_t pid) {
    char buffer[PATH_MAX + 1];
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    const ssize_t n = ::readlink(link.c_str(), buffer, PATH_MAX);
    if (n <= 0) return {};
    std::string path(buffer, static_cast<std::size_t>(n));
    // The kernel marks a replaced file; the path is still what was executed.
    constexpr std::string_view deleted = " (deleted)";
    if (path.ends_with(deleted)) path.erase(path.size() - deleted.size());
    return path;
}

ExecutableSigningCache::ExecutableSigningCache(std::shared_ptr<CodeSigning> codeSigning)
    : codeSigning_(std::move(codeSigning)) {
    verifier_ = std::thread([this] { verifyLoop(); });
}

ExecutableSigningCache::~ExecutableSigningCache() {
    {
        std::lock_guard guard(lock_);
        // Set under lock_ so the verifier cannot miss it between testing its condition and going
        // to sleep. Verifications still queued are dropped.
        stopping_ = true;
    }
    changed_.notify_all();
    verifier_.join();
}

ExecutableSigning ExecutableSigningCache::lookup(const std::string& path, const RanFile* ran) {
    struct stat info {};
    if (path.empty() || ::stat(path.c_str(), &info) != 0) return {};
    // The kernel's packing differs from that of st_dev, so major and minor are compared apart:
    // device 8:1 arrives as 0x800001, giving 8 and 1.
    if (ran != nullptr && (info.st_ino != ran->inode || major(info.st_dev) != (ran->kernelDevice >> 20) ||
                           minor(info.st_dev) != (ran->kernelDevice & 0xfffff))) {
        return {};
    }
    // Writing to the file or changing its owner or mode moves the change time, so an altered file
    // misses its old entry.
    const Key key{info.st_dev, info.st_ino, info.st_ctim.tv_sec, info.st_ctim.tv_nsec};
    {
        // Held for the search only; the signing calls below run unlocked, so two threads may both
        // miss the same file, and emplace then keeps the first result.
        std::lock_guard guard(lock_);
        if (const auto found = entries_.find(key); found != entries_.end()) return found->second;
    }

    ExecutableSigning signing;
    // A root-owned file nobody else may change, under /usr, is part of the system.
    signing.platformBinary = info.st_uid == 0 && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0 && path.starts_with("/usr/");
    signing.setID = (info.st_mode & (S_ISUID | S_ISGID)) != 0;
    SecStaticCodeRef code;
    SecSigningInformation information;
    bool verifyLater = false;
    if (codeSigning_->SecStaticCodeCreateWithPath(path, kSecCSDefaultFlags, &code) == errSecSuccess &&
        codeSigning_->SecCodeCopySigningInformation(code, kSecCSSigningInformation, &information) == errSecSuccess &&
        information.identifier) {
        // An installed package's file is verified by hashing it whole:
        // never on the delivery path, whatever its size.
        const bool small =
            static_cast<std::uint64_t>(info.st_size) <= inlineVerificationBytes && !information.platformBinary;
        // A small file must pass the check before its identifiers are used. The others give theirs
        // unverified, with flags still 0, until verifyLoop decides.
        if (!small || codeSigning_->SecStaticCodeCheckValidity(code, kSecCSDefaultFlags, nullptr) == errSecSuccess) {
            signing.signingID = *information.identifier;
            signing.teamID = information.teamIdentifier.value_or("");
            if (information.cdhash && information.cdhash->size() == signing.cdhash.size()) {
                std::memcpy(signing.cdhash.data(), information.cdhash->data(), signing.cdhash.size());
            }
            if (small) signing.flags = executableSigned | (information.teamIdentifier ? 0 : executableAdHoc);
            // An installed package's file: its database says whether it is
            // the system's own.
            if (information.platformBinary) signing.platformBinary = *information.platformBinary;
            verifyLater = !small;
        }
    }
    std::lock_guard guard(lock_);
    // Queued keys may lose their entries here; verifyLoop searches again and drops the verdict if
    // there is none.
    if (entries_.size() >= capacity) entries_.clear();  // rare: start over rather than grow
    entries_.emplace(key, signing);
    if (verifyLater && pending_.size() < maximumPendingVerifications) {
        pending_.emplace_back(key, std::move(code));
        // drain waits on the same condition, so waking a single waiter could pick it and leave the
        // verifier asleep.
        changed_.notify_all();
    }
    return signing;
}

void ExecutableSigningCache::drain() {
    std::unique_lock guard(lock_);
    // An item leaves pending_ before it is checked, so an empty queue alone does not mean the work
    // is done.
    changed_.wait(guard, [this] { return pending_.empty() && !verifying_; });
}

void ExecutableSigningCache::verifyLoop() {
    std::unique_lock guard(lock_);
    for (;;) {
        changed_.wait(guard, [this] { return stopping_ || !pending_.empty(); });
        if (stopping_) return;
        auto [key, code] = std::move(pending_.front());
        pending_.pop_front();
        verifying_ = true;
        // Hashing runs unlocked so that lookups can go on meanwhile; key and code are locals by
        // now.
        guard.unlock();
        const bool valid = codeSigning_->SecStaticCodeCheckValidity(code, kSecCSDefaultFlags, nullptr) == errSecSuccess;
        guard.lock();
        verifying_ = false;
        if (const auto found = entries_.find(key); found != entries_.end()) {
            if (valid) {
                found->second.flags = executableSigned | (found->second.teamID.empty() ? executableAdHoc : 0);
            } else {
                // A signature that does not hold vouches for nothing.
                const bool platformBinary = found->second.platformBinary;
                // These two come from the file's owner, mode and package record, not from its
                // signature, so they outlive a failed check.
                const bool setID = found->second.setID;
                found->second = ExecutableSigning{};
                found->second.platformBinary = platformBinary;
                found->second.setID = setID;
            }
        }
        changed_.notify_all();
    }
}

ProcessEntry ProcessTable::load(std::int32_t pid) {
    ProcessEntry entry;
    entry.token = auditTokenForProcess(pid).value_or(makeAuditToken(pid, 0, 0));
    if (auto directory = linux_proc::ProcessDirectory::open(pid)) {
        if (const auto stat = directory->read("stat")) entry.ppid = parentFromStat(*stat);
    }
    if (entry.ppid > 0) {
        entry.parentToken = makeAuditToken(entry.ppid, processPidVersion(entry.ppid).value_or(0), 0);
        // Uses find, not entry, so that loading one process does not load its whole ancestry. A
        // known parent's token replaces the one just made, which lacks the user.
        if (const ProcessEntry* parent = find(entry.ppid)) entry.parentToken = parent->token;
    }
    entry.executable = executablePathOf(pid);
    entry.signing = signing_.lookup(entry.executable);
    return entry;
}

void ProcessTable::seedFromProc() {
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return;
    while (const dirent* item = ::readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(item->d_name, &end, 10);
        if (end == item->d_name || *end != '\0' || pid <= 0) continue;
        if (entries_.size() >= capacity) break;
        ProcessEntry entry = load(static_cast<std::int32_t>(pid));
        // Threads of existing processes, so their exits are counted right.
        const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
        if (DIR* taskDir = ::opendir(tasks.c_str())) {
            std::uint32_t count = 0;
            while (const dirent* task = ::readdir(taskDir)) count += task->d_name[0] != '.';
            ::closedir(taskDir);
            if (count > 0) entry.liveTasks = count;
        }
        entries_.emplace(static_cast<std::int32_t>(pid), std::move(entry));
    }
    ::closedir(proc);
}

ProcessEntry* ProcessTable::find(std::int32_t pid) {
    const auto found = entries_.find(pid);
    return found == entries_.end() ? nullptr : &found->second;
}

ProcessEntry& ProcessTable::entry(std::int32_t pid) {
    if (ProcessEntry* known = find(pid)) return *known;
    makeRoom();
    return entries_.emplace(pid, load(pid)).first->second;
}

ProcessEntry& ProcessTable::put(std::int32_t pid, ProcessEntry entry) {
    makeRoom();
    return entries_.insert_or_assign(pid, std::move(entry)).first->second;
}

ProcessEntry& ProcessTable::addChild(std::int32_t child, const ProcessEntry& parent,
                                     std::uint64_t forkMonotonicNanoseconds) {
    // parent may refer into entries_, where makeRoom can erase it, so all that is needed from it
    // is read before that call. The child keeps the parent's executable and signing, as a fork
    // runs the same image.
    ProcessEntry entry = parent;
    const std::uint32_t version = processPidVersion(child).value_or(estimatedPidVersion(forkMonotonicNanoseconds));
    // Slot 5 of the token holds the pid and slot 7 the pid version; the other slots stay the
    // parent's.
    entry.token.val[5] = static_cast<std::uint32_t>(child);
    entry.token.val[7] = version;
    entry.parentToken = parent.token;
    entry.ppid = audit_token_to_pid(parent.token);
    entry.liveTasks = 1;
    makeRoom();
    return entries_.insert_or_assign(child, std::move(entry)).first->second;
}

void ProcessTable::replaceImage(ProcessEntry& entry, const std::string& path) {
    const std::int32_t pid = audit_token_to_pid(entry.token);
    entry.executable = path.empty() ? executablePathOf(pid) : path;
    entry.signing = signing_.lookup(entry.executable);
    // Credentials change across an exec only for set-user-id and set-group-id files.
    if (entry.signing.setID) {
        // A different pid version means the pid has gone to another process, whose credentials
        // must not end up here.
        if (const auto token = auditTokenForProcess(pid); token && token->val[7] == entry.token.val[7]) {
            entry.token = *token;
        }
    }
    entry.liveTasks = 1;
}

void ProcessTable::makeRoom() {
    // Afterwards the table holds at most capacity - 1 entries, so the one the caller adds fits.
    // References from find or entry may not survive this call.
    if (entries_.size() < capacity) return;
    // Lost exits leave entries behind; drop those whose process is gone.
    for (auto it = entries_.begin(); it != entries_.end();) {
        it = processPidVersion(it->first) ? std::next(it) : entries_.erase(it);
    }
    // The rest still have a /proc record, so one goes in map order; entry() can load it again.
    if (entries_.size() >= capacity) entries_.erase(entries_.begin());
}

}  // namespace lodestar
