#include "platform/content_filter/linux/kernel/proc_socket_owners.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <memory>
#include <string>

#include "platform/system/linux/process_info_internal.h"

namespace lodestar {

namespace {

struct DirectoryCloser {
    void operator()(DIR* directory) const { ::closedir(directory); }
};
using DirectoryHandle = std::unique_ptr<DIR, DirectoryCloser>;

std::optional<std::int32_t> pidFromName(const char* name) {
    const std::size_t length = std::strlen(name);
    std::int32_t pid = 0;
    const auto [end, error] = std::from_chars(name, name + length, pid);
    if (error != std::errc() || end != name + length || pid <= 0) return std::nullopt;
    return pid;
}

enum class FdSearch { found, notFound, cutShort };

// Whether the open /proc/<pid> directory has a descriptor linking to wanted;
// examined counts descriptors across the whole scan.
FdSearch processHolds(const linux_proc::ProcessDirectory& directory, std::string_view wanted,
                      std::size_t& examined, const ProcScanLimits& limits,
                      std::chrono::steady_clock::time_point deadline) {
    const int fdDirectory = ::openat(directory.descriptor(), "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fdDirectory < 0) return FdSearch::notFound;
    DirectoryHandle descriptors(::fdopendir(fdDirectory));
    if (!descriptors) {
        ::close(fdDirectory);
        return FdSearch::notFound;
    }
    // Link targets of interest are short; a longer one cannot match.
    char link[64];
    while (const dirent* entry = ::readdir(descriptors.get())) {
        if (entry->d_name[0] == '.') continue;
        if (++examined > limits.maximumDescriptors) return FdSearch::cutShort;
        if (examined % 1024 == 0 && std::chrono::steady_clock::now() > deadline) return FdSearch::cutShort;
        const ssize_t length = ::readlinkat(fdDirectory, entry->d_name, link, sizeof link);
        if (length == static_cast<ssize_t>(wanted.size()) && std::memcmp(link, wanted.data(), wanted.size()) == 0)
            return FdSearch::found;
    }
    return FdSearch::notFound;
}

}  // namespace

ProcScanResult scanForSocketOwner(std::uint64_t socketInode, const ProcScanLimits& limits) {
    const auto deadline = std::chrono::steady_clock::now() + limits.timeLimit;
    const std::string wanted = "socket:[" + std::to_string(socketInode) + "]";
    DirectoryHandle proc(::opendir("/proc"));
    if (!proc) return {};
    std::size_t examined = 0;
    while (const dirent* entry = ::readdir(proc.get())) {
        const auto pid = pidFromName(entry->d_name);
        if (!pid) continue;
        if (std::chrono::steady_clock::now() > deadline) return {ProcScanResult::Outcome::cutShort, std::nullopt};
        // The token is read through the same directory the descriptor was
        // found in, so a pid reused meanwhile cannot lend its identity.
        const auto directory = linux_proc::ProcessDirectory::open(*pid);
        if (!directory) continue;
        switch (processHolds(*directory, wanted, examined, limits, deadline)) {
        case FdSearch::cutShort:
            return {ProcScanResult::Outcome::cutShort, std::nullopt};
        case FdSearch::notFound:
            continue;
        case FdSearch::found:
            if (auto token = linux_proc::auditToken(*directory, *pid))
                return {ProcScanResult::Outcome::found, token};
            // The holder exited while we looked; another may still hold it.
            continue;
        }
    }
    return {};
}

std::optional<audit_token_t> ProcSocketOwners::ownerOf(std::uint64_t, std::uint64_t socketInode) {
    ProcScanResult result;
    if (socketInode != 0) result = scanForSocketOwner(socketInode, limits_);
    std::lock_guard guard(lock_);
    switch (result.outcome) {
    case ProcScanResult::Outcome::found:
        ++counts_.fromScan;
        break;
    case ProcScanResult::Outcome::cutShort:
        ++counts_.scansCutShort;
        ++counts_.unknown;
        break;
    case ProcScanResult::Outcome::notFound:
        ++counts_.unknown;
        break;
    }
    return result.owner;
}

SocketOwnerCounts ProcSocketOwners::counts() const {
    std::lock_guard guard(lock_);
    return counts_;
}

}  // namespace lodestar
