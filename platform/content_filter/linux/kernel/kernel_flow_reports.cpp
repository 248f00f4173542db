#include "platform/content_filter/linux/kernel/kernel_flow_reports.h"

#include <bpf/libbpf.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/system/linux/ebpf_counters.h"

namespace lodestar {

namespace {

// Reads the ring buffer the programs report flows to.
class EbpfFlowReports final : public KernelFlowReports {
public:
    static std::unique_ptr<EbpfFlowReports> open(int ringDescriptor, int lostDescriptor, OwnerReader readOwner,
                                                 std::string* error) {
        std::unique_ptr<EbpfFlowReports> reports(new EbpfFlowReports(lostDescriptor, std::move(readOwner)));
        reports->ring_ = ring_buffer__new(ringDescriptor, &EbpfFlowReports::take, reports.get(), nullptr);
        if (reports->ring_ == nullptr) {
            if (error != nullptr) *error = std::string("opening the flow reports: ") + std::strerror(errno);
            return nullptr;
        }
        return reports;
    }
    ~EbpfFlowReports() override { ring_buffer__free(ring_); }
    int descriptor() const override { return ring_buffer__epoll_fd(ring_); }
    void consume(const std::function<void(const KernelFlowReport&)>& take) override {
        take_ = &take;
        ring_buffer__consume(ring_);
        take_ = nullptr;
    }
    std::uint64_t lost() const override { return sumPerCpuCounter(lostDescriptor_); }

private:
    EbpfFlowReports(int lostDescriptor, OwnerReader readOwner)
        : readOwner_(std::move(readOwner)), lostDescriptor_(lostDescriptor) {}
    static int take(void* context, void* data, std::size_t size) {
        auto* self = static_cast<EbpfFlowReports*>(context);
        if (size < sizeof(socket_record_flow) || self->take_ == nullptr) return 0;
        socket_record_flow record{};
        std::memcpy(&record, data, sizeof record);
        KernelFlowReport report;
        report.flow.family = record.tuple.family;
        report.flow.protocol = record.tuple.protocol;
        report.flow.localPort = record.tuple.local_port;
        report.flow.remotePort = record.tuple.remote_port;
        std::memcpy(report.flow.local.data(), record.tuple.local_address, report.flow.local.size());
        std::memcpy(report.flow.remote.data(), record.tuple.remote_address, report.flow.remote.size());
        report.socketCookie = record.cookie;
        report.owner = self->readOwner_(record.owner);
        report.verdict = record.verdict == SOCKET_RECORD_ALLOWED   ? KernelFlowReport::Verdict::allowed
                         : record.verdict == SOCKET_RECORD_DROPPED ? KernelFlowReport::Verdict::dropped
                                                                   : KernelFlowReport::Verdict::seen;
        report.otherNetwork = record.other_network != 0;
        report.refusedSocketProtocol = record.socket_protocol;
        (*self->take_)(report);
        return 0;
    }

    const OwnerReader readOwner_;
    const int lostDescriptor_;
    ring_buffer* ring_ = nullptr;
    const std::function<void(const KernelFlowReport&)>* take_ = nullptr;
};

}  // namespace

std::unique_ptr<KernelFlowReports> openKernelFlowReports(int ringDescriptor, int lostDescriptor, OwnerReader readOwner,
                                                         std::string* error) {
    return EbpfFlowReports::open(ringDescriptor, lostDescriptor, std::move(readOwner), error);
}

}  // namespace lodestar
