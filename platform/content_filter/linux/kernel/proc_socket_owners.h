#pragma once

// Socket owners found the slow way: the process holding socket:[inode] among
// /proc/*/fd. Used when the eBPF record cannot load, and by the record for
// sockets it does not know.

#include <cstdint>
#include <mutex>
#include <optional>

#include "platform/content_filter/linux/kernel/socket_owners.h"

namespace lodestar {

struct ProcScanResult {
    enum class Outcome { found, notFound, cutShort };
    Outcome outcome = Outcome::notFound;
    std::optional<audit_token_t> owner;
};

// The first process, in /proc's (ascending pid) order, with a descriptor for
// the socket inode. A socket shared after fork names whichever holder comes
// first. Stops at limits' time or descriptor count (cutShort).
ProcScanResult scanForSocketOwner(std::uint64_t socketInode, const ProcScanLimits& limits);

class ProcSocketOwners final : public SocketOwners {
public:
    explicit ProcSocketOwners(ProcScanLimits limits = {}) : limits_(limits) {}

    // The cookie is not visible in /proc; only the inode is used.
    std::optional<audit_token_t> ownerOf(std::uint64_t socketCookie, std::uint64_t socketInode) override;
    const char* method() const override { return "proc-scan"; }
    bool usesEbpf() const override { return false; }
    SocketOwnerCounts counts() const override;

private:
    const ProcScanLimits limits_;
    mutable std::mutex lock_;
    SocketOwnerCounts counts_;  // guarded by lock_
};

}  // namespace lodestar
