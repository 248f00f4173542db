#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/endpoint_security/linux/bpf/endpoint_event_records.h"

struct endpoint_events_bpf;
struct ring_buffer;

namespace lodestar {

// The endpoint's eBPF programs on the scheduler's tracepoints: fork, exec
// and exit of every process, each read in the kernel at the event into one
// ring buffer.
class KernelEventPrograms {
public:
    struct Loaded;
    using RecordHandler = std::function<void(const endpoint_record_header&, std::string_view path)>;

    // Loads, checks and attaches the programs with a ring of ringBytes (a
    // power of two of at least a page); nothing and the reason when the
    // kernel refuses them (no BTF, no privilege, a missing tracepoint).
    static Loaded load(std::size_t ringBytes, RecordHandler handler);
    ~KernelEventPrograms();
    KernelEventPrograms(const KernelEventPrograms&) = delete;
    KernelEventPrograms& operator=(const KernelEventPrograms&) = delete;

    // Records are batched: the reader is woken only when an eighth of the
    // ring waits, so it should look this often on its own.
    static constexpr int pollMilliseconds = 10;
    // Readable when many records wait.
    int descriptor() const;
    // Hands waiting records to the handler, in ring order, at most
    // recordsPerConsume of them, so a storm cannot keep the reader from its
    // other sources; false on an error of the ring itself.
    static constexpr std::size_t recordsPerConsume = 4096;
    bool consume();
    // Records the programs could not write, per record type, since loading.
    std::array<std::uint64_t, ENDPOINT_RECORD_TYPES> lostRecords() const;
    // Whether exec records carry the credentials of the image before.
    bool credentialsBeforeExec() const { return credentialsBeforeExec_; }

private:
    KernelEventPrograms(endpoint_events_bpf* skeleton, RecordHandler handler, bool credentialsBeforeExec);
    static int onRecord(void* context, void* data, std::size_t size);

    endpoint_events_bpf* skeleton_;
    RecordHandler handler_;
    ring_buffer* ring_ = nullptr;
    bool credentialsBeforeExec_;
    std::size_t handledThisCall_ = 0;
};

struct KernelEventPrograms::Loaded {
    std::unique_ptr<KernelEventPrograms> programs;
    std::string error;
    int errorNumber = 0;  // errno of the step that failed
};

}  // namespace lodestar
