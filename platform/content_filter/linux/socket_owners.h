#pragma once

// The process that owns a local socket, named by the socket's cookie and
// inode as sock_diag reports them: the last step from a new flow's first
// packet to the audit token of the process behind it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/system/audit_token.h"
#include "platform/system/unified_log.h"

namespace lodestar {

// How each lookup was answered; kept so a slow or blind owner lookup shows in
// diagnostics instead of passing unnoticed.
struct SocketOwnerCounts {
    std::uint64_t fromRecord = 0;    // the eBPF map knew the socket
    std::uint64_t fromScan = 0;      // found by scanning /proc/*/fd
    std::uint64_t unknown = 0;       // no owner found
    std::uint64_t scansCutShort = 0; // a scan hit its time or work bound (also counted as unknown)

    friend bool operator==(const SocketOwnerCounts&, const SocketOwnerCounts&) = default;
};

// Bounds on one scan of /proc/*/fd: a machine with many processes or
// descriptors makes the lookup give up rather than stall the flow.
struct ProcScanLimits {
    std::chrono::milliseconds timeLimit{250};
    std::size_t maximumDescriptors = std::size_t{1} << 22;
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
