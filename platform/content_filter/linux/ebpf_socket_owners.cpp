#include "platform/content_filter/linux/ebpf_socket_owners.h"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

// Generated at build time by `bpftool gen skeleton` from the compiled
// bpf/socket_owners.bpf.c: the object's bytes are embedded in the library
// (no file to find or trust at run time) and every program and the map are
// named members, so a renamed program fails the build, not the daemon.
#include "socket_owners.skel.h"

#include "platform/system/linux/libbpf_warnings.h"

namespace lodestar {

namespace {

static_assert(sizeof(audit_token_t) == 8 * sizeof(std::uint32_t), "the map value is eight 32-bit values");

}  // namespace

EbpfSocketOwners::Loaded EbpfSocketOwners::load(const std::string& cgroupPath, ProcScanLimits scanLimits) {
    std::string warnings;
    LibbpfWarningCapture capture(warnings);

    socket_owners_bpf* skeleton = socket_owners_bpf__open_and_load();
    if (skeleton == nullptr) return {nullptr, describeEbpfFailure("loading the eBPF programs", errno, warnings)};

    const int cgroup = ::open(cgroupPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (cgroup < 0) {
        const int error = errno;
        socket_owners_bpf__destroy(skeleton);
        return {nullptr, describeEbpfFailure("opening cgroup " + cgroupPath, error, warnings)};
    }
    struct Attachment {
        bpf_program* program;
        bpf_link** link;
    };
    const Attachment attachments[] = {
        {skeleton->progs.record_creator, &skeleton->links.record_creator},
        {skeleton->progs.record_binder4, &skeleton->links.record_binder4},
        {skeleton->progs.record_binder6, &skeleton->links.record_binder6},
        {skeleton->progs.record_connector4, &skeleton->links.record_connector4},
        {skeleton->progs.record_connector6, &skeleton->links.record_connector6},
        {skeleton->progs.record_sender4, &skeleton->links.record_sender4},
        {skeleton->progs.record_sender6, &skeleton->links.record_sender6},
        {skeleton->progs.forget_socket, &skeleton->links.forget_socket},
    };
    for (const Attachment& attachment : attachments) {
        // Links (not legacy attachments) coexist with other programs on the
        // cgroup and go away with their last descriptor.
        *attachment.link = bpf_program__attach_cgroup(attachment.program, cgroup);
        if (*attachment.link == nullptr) {
            const int error = errno;
            // Named before the skeleton, which owns the name, is destroyed.
            const std::string step = std::string("attaching ") + bpf_program__name(attachment.program) + " to " +
                                     cgroupPath;
            ::close(cgroup);
            // Destroying the skeleton detaches the links made so far.
            socket_owners_bpf__destroy(skeleton);
            return {nullptr, describeEbpfFailure(step, error, warnings)};
        }
    }
    ::close(cgroup);
    return {std::unique_ptr<EbpfSocketOwners>(new EbpfSocketOwners(skeleton, scanLimits)), {}};
}

EbpfSocketOwners::EbpfSocketOwners(socket_owners_bpf* skeleton, ProcScanLimits scanLimits)
    : skeleton_(skeleton), mapDescriptor_(bpf_map__fd(skeleton->maps.socket_owners)), scan_(scanLimits) {}

EbpfSocketOwners::~EbpfSocketOwners() { socket_owners_bpf__destroy(skeleton_); }

std::optional<audit_token_t> EbpfSocketOwners::recordedOwner(std::uint64_t socketCookie) const {
    if (socketCookie == 0) return std::nullopt;
    audit_token_t token{};
    if (bpf_map_lookup_elem(mapDescriptor_, &socketCookie, token.val) != 0) return std::nullopt;
    return token;
}

std::optional<audit_token_t> EbpfSocketOwners::ownerOf(std::uint64_t socketCookie, std::uint64_t socketInode) {
    if (auto token = recordedOwner(socketCookie)) {
        std::lock_guard guard(lock_);
        ++fromRecord_;
        return token;
    }
    return scan_.ownerOf(socketCookie, socketInode);
}

SocketOwnerCounts EbpfSocketOwners::counts() const {
    SocketOwnerCounts counts = scan_.counts();
    std::lock_guard guard(lock_);
    counts.fromRecord = fromRecord_;
    return counts;
}

}  // namespace lodestar
