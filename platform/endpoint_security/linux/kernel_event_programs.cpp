#include "platform/endpoint_security/linux/kernel_event_programs.h"

#include <bpf/bpf.h>
#include <bpf/btf.h>
#include <bpf/libbpf.h>

#include <cerrno>
#include <cstring>

// Generated at build time from bpf/endpoint_events.bpf.c; see
// cmake/EbpfSkeleton.cmake.
#include "endpoint_events.skel.h"

#include "platform/system/linux/libbpf_warnings.h"

namespace lodestar {

namespace {

// The reader is woken when this share of the ring waits to be read.
constexpr std::size_t wakeupFraction = 8;

// Whether the running kernel has a tracepoint, by its BTF type.
bool kernelHasTracepoint(const char* name) {
    btf* kernel = btf__load_vmlinux_btf();
    if (kernel == nullptr) return false;
    const bool found = btf__find_by_name_kind(kernel, (std::string("btf_trace_") + name).c_str(), BTF_KIND_TYPEDEF) > 0;
    btf__free(kernel);
    return found;
}

}  // namespace

KernelEventPrograms::Loaded KernelEventPrograms::load(std::size_t ringBytes, RecordHandler handler) {
    std::string warnings;
    LibbpfWarningCapture capture(warnings);

    endpoint_events_bpf* skeleton = endpoint_events_bpf__open();
    if (skeleton == nullptr) {
        const int error = errno;
        return {nullptr, describeEbpfFailure("opening the eBPF programs", error, warnings), error};
    }
    const auto fail = [&](const char* step, int error) -> Loaded {
        endpoint_events_bpf__destroy(skeleton);
        return {nullptr, describeEbpfFailure(step, error, warnings), error};
    };
    if (bpf_map__set_max_entries(skeleton->maps.records, static_cast<__u32>(ringBytes)) != 0) {
        return fail("sizing the ring buffer", errno);
    }
    skeleton->rodata->wakeup_bytes = ringBytes / wakeupFraction;
    // Older kernels lack the tracepoint before an exec commits its credentials.
    const bool credentialsBeforeExec = kernelHasTracepoint("sched_prepare_exec");
    if (!credentialsBeforeExec) bpf_program__set_autoload(skeleton->progs.remember_exec_credentials, false);
    if (endpoint_events_bpf__load(skeleton) != 0) return fail("loading the eBPF programs", errno);
    if (endpoint_events_bpf__attach(skeleton) != 0) return fail("attaching the eBPF programs", errno);

    std::unique_ptr<KernelEventPrograms> programs(
        new KernelEventPrograms(skeleton, std::move(handler), credentialsBeforeExec));
    programs->ring_ = ring_buffer__new(bpf_map__fd(skeleton->maps.records), &KernelEventPrograms::onRecord,
                                       programs.get(), nullptr);
    if (programs->ring_ == nullptr) {
        const int error = errno;
        return {nullptr, describeEbpfFailure("opening the ring buffer", error, warnings), error};
    }
    return {std::move(programs), {}};
}

KernelEventPrograms::KernelEventPrograms(endpoint_events_bpf* skeleton, RecordHandler handler,
                                         bool credentialsBeforeExec)
    : skeleton_(skeleton), handler_(std::move(handler)), credentialsBeforeExec_(credentialsBeforeExec) {}

KernelEventPrograms::~KernelEventPrograms() {
    if (ring_ != nullptr) ring_buffer__free(ring_);
    endpoint_events_bpf__destroy(skeleton_);
}

int KernelEventPrograms::descriptor() const { return ring_buffer__epoll_fd(ring_); }

bool KernelEventPrograms::consume() {
    handledThisCall_ = 0;
    const int result = ring_buffer__consume(ring_);
    return result >= 0 || result == -EAGAIN;  // -EAGAIN: the budget is spent, more waits
}

int KernelEventPrograms::onRecord(void* context, void* data, std::size_t size) {
    auto* self = static_cast<KernelEventPrograms*>(context);
    endpoint_record_header header;
    if (size < sizeof header) return 0;  // the programs never write one
    std::memcpy(&header, data, sizeof header);
    const std::size_t pathBytes = std::min<std::size_t>(header.path_length, size - sizeof header);
    self->handler_(header, std::string_view(static_cast<const char*>(data) + sizeof header, pathBytes));
    // The record is consumed either way; a negative answer only stops the walk.
    return ++self->handledThisCall_ < recordsPerConsume ? 0 : -EAGAIN;
}

std::array<std::uint64_t, ENDPOINT_RECORD_TYPES> KernelEventPrograms::lostRecords() const {
    std::array<std::uint64_t, ENDPOINT_RECORD_TYPES> lost{};
    // The programs add to these in place; a torn read is impossible for an
    // aligned 64-bit load, and a stale one is caught up on the next call.
    for (std::size_t i = 0; i < lost.size(); ++i) {
        lost[i] = __atomic_load_n(&skeleton_->bss->lost[i], __ATOMIC_RELAXED);
    }
    return lost;
}

}  // namespace lodestar
