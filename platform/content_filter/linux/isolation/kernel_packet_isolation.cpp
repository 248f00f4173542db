#include "platform/content_filter/linux/isolation/kernel_packet_isolation.h"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

// Generated at build time from bpf/packet_isolation.bpf.c.
#include "packet_isolation.skel.h"

#include "platform/system/linux/ebpf_counters.h"
#include "platform/system/linux/libbpf_warnings.h"

namespace lodestar {

namespace {

// Ours among an interface's filters: a handle of our own, and the first
// priority, so that isolation comes before anything else there.
constexpr std::uint32_t filterHandle = 0x1d57;
constexpr std::uint32_t filterPriority = 1;

bool isLoopback(int index) {
    char name[IF_NAMESIZE] = {};
    if (::if_indextoname(static_cast<unsigned>(index), name) == nullptr) return false;
    const int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (probe < 0) return false;
    ifreq request{};
    std::memcpy(request.ifr_name, name, sizeof request.ifr_name - 1);
    const bool loopback = ::ioctl(probe, SIOCGIFFLAGS, &request) == 0 && (request.ifr_flags & IFF_LOOPBACK) != 0;
    ::close(probe);
    return loopback;
}

std::vector<int> interfaceIndexes() {
    std::vector<int> indexes;
    if (struct if_nameindex* list = ::if_nameindex()) {
        for (const struct if_nameindex* entry = list; entry->if_index != 0; ++entry) {
            indexes.push_back(static_cast<int>(entry->if_index));
        }
        ::if_freenameindex(list);
    }
    return indexes;
}

}  // namespace

KernelPacketIsolation::Started KernelPacketIsolation::start(const Logger& log) {
    std::string warnings;
    LibbpfWarningCapture capture(warnings);
    packet_isolation_bpf* skeleton = packet_isolation_bpf__open_and_load();
    if (skeleton == nullptr) return {nullptr, describeEbpfFailure("loading the isolation program", errno, warnings)};
    std::shared_ptr<KernelPacketIsolation> isolation(new KernelPacketIsolation(skeleton, log));
    // Subscribed before the first walk, so an interface made in between is
    // announced rather than missed.
    isolation->netlink_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_LINK;
    if (isolation->netlink_ < 0 ||
        ::bind(isolation->netlink_, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        return {nullptr, std::string("watching for new interfaces: ") + std::strerror(errno)};
    }
    isolation->stop_ = ::eventfd(0, EFD_CLOEXEC);
    if (isolation->stop_ < 0) return {nullptr, std::string("eventfd: ") + std::strerror(errno)};
    std::string error;
    if (!isolation->attachAll(&error)) return {nullptr, error};
    isolation->watcher_ = std::thread([raw = isolation.get()] { raw->watch(); });
    return {std::move(isolation), {}};
}

KernelPacketIsolation::KernelPacketIsolation(packet_isolation_bpf* skeleton, const Logger& log)
    : skeleton_(skeleton),
      log_(log),
      switchDescriptor_(bpf_map__fd(skeleton->maps.isolation_switch)),
      dropsDescriptor_(bpf_map__fd(skeleton->maps.isolation_drops)) {}

KernelPacketIsolation::~KernelPacketIsolation() {
    stop();
    if (netlink_ >= 0) ::close(netlink_);
    if (stop_ >= 0) ::close(stop_);
    packet_isolation_bpf__destroy(skeleton_);
}

void KernelPacketIsolation::stop() {
    if (watcher_.joinable()) {
        const std::uint64_t one = 1;
        (void)!::write(stop_, &one, sizeof one);
        watcher_.join();
    }
    std::lock_guard guard(lock_);
    stopped_ = true;
    for (const auto& [index, madeHook] : attached_) {
        for (const auto point : {BPF_TC_INGRESS, BPF_TC_EGRESS}) {
            DECLARE_LIBBPF_OPTS(bpf_tc_hook, hook, .ifindex = index, .attach_point = point);
            DECLARE_LIBBPF_OPTS(bpf_tc_opts, filter, .handle = filterHandle, .priority = filterPriority);
            bpf_tc_detach(&hook, &filter);
        }
        if (madeHook) {
            DECLARE_LIBBPF_OPTS(bpf_tc_hook, hook, .ifindex = index,
                                .attach_point = static_cast<bpf_tc_attach_point>(BPF_TC_INGRESS | BPF_TC_EGRESS));
            bpf_tc_hook_destroy(&hook);
        }
    }
    attached_.clear();
}

void KernelPacketIsolation::removeLeftovers() {
    // Most interfaces have no clsact qdisc; libbpf would print each miss.
    std::string misses;
    LibbpfWarningCapture quiet(misses);
    struct if_nameindex* interfaces = ::if_nameindex();
    if (interfaces == nullptr) return;
    for (const struct if_nameindex* entry = interfaces; entry->if_index != 0; ++entry) {
        const int index = static_cast<int>(entry->if_index);
        for (const auto point : {BPF_TC_INGRESS, BPF_TC_EGRESS}) {
            DECLARE_LIBBPF_OPTS(bpf_tc_hook, hook, .ifindex = index, .attach_point = point);
            DECLARE_LIBBPF_OPTS(bpf_tc_opts, query, .handle = filterHandle, .priority = filterPriority);
            if (bpf_tc_query(&hook, &query) != 0) continue;
            // Only our program: another tool may have chosen the same handle.
            const int program = bpf_prog_get_fd_by_id(query.prog_id);
            if (program < 0) continue;
            bpf_prog_info info{};
            std::uint32_t length = sizeof info;
            const bool ours = bpf_obj_get_info_by_fd(program, &info, &length) == 0 &&
                              std::strncmp(info.name, "isolate_frames", sizeof info.name) == 0;
            ::close(program);
            if (!ours) continue;
            DECLARE_LIBBPF_OPTS(bpf_tc_opts, filter, .handle = filterHandle, .priority = filterPriority);
            bpf_tc_detach(&hook, &filter);
        }
    }
    ::if_freenameindex(interfaces);
}

void KernelPacketIsolation::setDropping(bool dropping) {
    const std::uint32_t zero = 0;
    const std::uint32_t value = dropping ? 1 : 0;
    if (bpf_map_update_elem(switchDescriptor_, &zero, &value, BPF_ANY) != 0) {
        log_.error(std::string("The isolation switch could not be set: ") + std::strerror(errno));
    }
}

std::uint64_t KernelPacketIsolation::droppedPackets() const { return sumPerCpuCounter(dropsDescriptor_); }

std::size_t KernelPacketIsolation::interfaceCount() const {
    std::lock_guard guard(lock_);
    return attached_.size();
}

bool KernelPacketIsolation::attachAll(std::string* error) {
    bool all = true;
    for (const int index : interfaceIndexes()) all = cover(index, isLoopback(index), error) && all;
    return all;
}

bool KernelPacketIsolation::cover(int index, bool loopback, std::string* error) {
    if (loopback) return true;
    {
        std::lock_guard guard(lock_);
        if (attached_.count(index) != 0) return true;
    }
    std::string why;
    if (attach(index, &why)) return true;
    // An interface that went away meanwhile needs no cover.
    char name[IF_NAMESIZE];
    if (::if_indextoname(static_cast<unsigned>(index), name) == nullptr) return true;
    if (error != nullptr) *error = why;
    return false;
}

bool KernelPacketIsolation::attach(int index, std::string* error) {
    {
        std::lock_guard guard(lock_);
        if (stopped_) return true;
    }
    bool madeHook = false;
    for (const auto point : {BPF_TC_INGRESS, BPF_TC_EGRESS}) {
        DECLARE_LIBBPF_OPTS(bpf_tc_hook, hook, .ifindex = index, .attach_point = point);
        const int created = bpf_tc_hook_create(&hook);
        if (created == 0) {
            madeHook = true;
        } else if (created != -EEXIST) {
            if (error != nullptr) {
                *error = "interface " + std::to_string(index) + ": making its clsact qdisc: " + std::strerror(-created);
            }
            return false;
        }
        // Replaces what a killed daemon left under our handle.
        DECLARE_LIBBPF_OPTS(bpf_tc_opts, filter, .prog_fd = bpf_program__fd(skeleton_->progs.isolate_frames),
                            .flags = BPF_TC_F_REPLACE, .handle = filterHandle, .priority = filterPriority);
        if (const int failed = bpf_tc_attach(&hook, &filter); failed != 0) {
            if (error != nullptr) {
                *error = "interface " + std::to_string(index) + ": attaching the isolation program: " +
                         std::strerror(-failed);
            }
            return false;
        }
    }
    std::lock_guard guard(lock_);
    attached_.emplace(index, madeHook);
    return true;
}

void KernelPacketIsolation::watch() {
    std::vector<char> buffer(64 * 1024);
    pollfd waits[2] = {{netlink_, POLLIN, 0}, {stop_, POLLIN, 0}};
    for (;;) {
        if (::poll(waits, 2, -1) < 0) {
            if (errno == EINTR) continue;
            log_.error(std::string("Watching for new interfaces stopped: ") + std::strerror(errno));
            return;
        }
        if (waits[1].revents != 0) return;
        const ssize_t length = ::recv(netlink_, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (length < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            if (errno != ENOBUFS) {
                log_.error(std::string("Watching for new interfaces stopped: ") + std::strerror(errno));
                return;
            }
        }
        std::string error;
        bool covered = true;
        if (length < 0) {
            // Announcements were lost: every interface is looked at again.
            covered = attachAll(&error);
        }
        int remaining = length < 0 ? 0 : static_cast<int>(length);
        for (auto* message = reinterpret_cast<const nlmsghdr*>(buffer.data()); NLMSG_OK(message, remaining);
             message = NLMSG_NEXT(message, remaining)) {
            if (message->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) continue;
            const auto* link = static_cast<const ifinfomsg*>(NLMSG_DATA(message));
            if (message->nlmsg_type == RTM_DELLINK) {
                std::lock_guard guard(lock_);
                attached_.erase(link->ifi_index);
            } else if (message->nlmsg_type == RTM_NEWLINK) {
                // The announcement names the interface and its flags: only it is looked at.
                covered = cover(link->ifi_index, (link->ifi_flags & IFF_LOOPBACK) != 0, &error) && covered;
            }
        }
        if (!covered) log_.error("A new interface is not isolated in the kernel: " + error);
    }
}

}  // namespace lodestar
