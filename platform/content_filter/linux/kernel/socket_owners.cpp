#include "platform/content_filter/linux/kernel/socket_owners.h"

#include "platform/content_filter/linux/kernel/cgroup2_mount.h"
#include "platform/content_filter/linux/kernel/ebpf_socket_owners.h"
#include "platform/content_filter/linux/kernel/proc_socket_owners.h"

namespace lodestar {

std::unique_ptr<SocketOwners> makeSocketOwners(Logger& log, const SocketOwnersOptions& options) {
    std::string reason;
    std::optional<std::string> cgroupPath =
        options.cgroupPath.empty() ? cgroup2Mount() : std::optional<std::string>(options.cgroupPath);
    if (!cgroupPath) {
        reason = "no cgroup2 mount in /proc/self/mountinfo";
    } else {
        auto loaded = EbpfSocketOwners::load(*cgroupPath, options.scanLimits);
        if (loaded.owners) return std::move(loaded.owners);
        reason = std::move(loaded.error);
    }
    log.error("Socket owners are found by scanning /proc for each new flow, which is much slower, because the "
              "eBPF socket record is unavailable: " +
              reason);
    return std::make_unique<ProcSocketOwners>(options.scanLimits);
}

}  // namespace lodestar
