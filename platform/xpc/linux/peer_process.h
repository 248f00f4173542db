#pragma once

// The process at the other end of a Unix-socket connection, pinned when it
// connected: the kernel's pidfd for it (so a reused pid is never taken for
// the peer), its audit token, and the executable file it ran when admitted.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/system/audit_token.h"

namespace lodestar {

namespace linux_proc {
class ProcessDirectory;
}

class PeerProcess {
public:
    // The process that connected the accepted socket fd; absent, with a
    // reason, when it cannot be pinned (gone already, or /proc unreadable).
    static std::unique_ptr<PeerProcess> fromSocket(int fd, std::string* reason);
    ~PeerProcess();
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    std::int32_t pid() const { return audit_token_to_pid(token_); }
    // The socket's credentials: the user that connected.
    std::uint32_t userIdentifier() const { return userIdentifier_; }
    const audit_token_t& auditToken() const { return token_; }
    std::uint64_t executableSize() const { return executableSize_; }
    // Its start time in clock ticks since boot, whole (the audit token's pid
    // version keeps only the low 32 bits).
    std::uint64_t startTime() const { return startTime_; }
    // Its executable's path as /proc names it now, for log lines only.
    std::string executablePath() const;

    // Why the process is no longer fit to be served, or nothing when it is:
    // processProblem, then codeProblem.
    std::optional<std::string> integrityProblem(bool allowUnprotected) const;
    // The cheap part, from a few stat calls and the status file: gone,
    // running another executable than the one pinned, in another user
    // namespace than ours (whose owner could write it); and for a peer other
    // than root, an executable on a file system its user may mount (FUSE),
    // dumpable (so other processes of its user could write its memory),
    // traced, or under a system-call filter.
    std::optional<std::string> processProblem(bool allowUnprotected) const;
    // The costly part, from smaps (it walks the peer's page tables), for a
    // peer other than root: running code that is not its executable's or a
    // root-owned system library's as loaded (see foreignCodeIn).
    // Only root can do any of these things to root's own processes, so root
    // is spared them (a root console in a sandbox with a system-call filter,
    // or while root traces libc with uprobes, is still served).
    // allowUnprotected skips them all (a development setting, for debuggers
    // and instrumented builds).
    std::optional<std::string> codeProblem(bool allowUnprotected) const;
    // Why the peer is not the installed program at path as the kernel runs
    // it: that file (root's, set-group-id, written by nobody else) is the
    // executable pinned, the exec gave the process the file's group as its
    // effective group, and the kernel started it secure (AT_SECURE: no
    // preload, not dumpable from its first instruction). Nothing when it is.
    std::optional<std::string> installedProgramProblem(const std::string& path) const;

private:
    PeerProcess() = default;

    int pidfd_ = -1;
    std::unique_ptr<linux_proc::ProcessDirectory> directory_;
    audit_token_t token_{};
    std::uint32_t userIdentifier_ = 0;
    dev_t executableDevice_ = 0;
    dev_t executableMappingDevice_ = 0;  // as the peer's maps list it
    ino_t executableInode_ = 0;
    std::uint64_t executableSize_ = 0;
    std::uint64_t startTime_ = 0;
    bool executableOnUserFileSystem_ = false;
};

// Why the code a /proc/<pid>/smaps text describes is not the process's own,
// or nothing: every executable mapping must be the given executable or a
// root-owned, not group- or world-writable file under the system library
// folders, with no page changed from the file's (no anonymous or swapped
// pages: the private copies writes leave), and anonymous executable memory is allowed
// only for the kernel's vDSO. statFile looks a path up (stat(2) in
// production; tests pass their own).
struct MappedFile {
    dev_t device = 0;
    ino_t inode = 0;
    std::uint32_t owner = 0;
    mode_t mode = 0;
};
using StatFile = std::function<std::optional<MappedFile>(const std::string& path)>;
std::optional<std::string> foreignCodeIn(std::string_view smaps, dev_t executableDevice, ino_t executableInode,
                                         StatFile statFile);

}  // namespace lodestar
