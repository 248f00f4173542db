#pragma once

// The thread that reads the kernel's reports of flows it decided or saw and
// hands each to a handler, with a socket table of its own for the handler's
// look-ups.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "platform/content_filter/linux/netfilter/socket_diagnostics.h"
#include "platform/content_filter/linux/kernel/socket_owners.h"

namespace lodestar {

class FlowReportReader {
public:
    using Handler = std::function<void(SocketDiagnostics& sockets, const KernelFlowReport& report)>;
    // Told, on the reader's beat, the reports the kernel has lost so far
    // (its buffer was full) whenever that count differs from the last it
    // took; false: not taken now (it is told again at a later beat).
    using LossHandler = std::function<bool(std::uint64_t lostSoFar)>;

    FlowReportReader() = default;
    ~FlowReportReader() { stop(); }
    FlowReportReader(const FlowReportReader&) = delete;
    FlowReportReader& operator=(const FlowReportReader&) = delete;

    // Starts reading; why not, when it cannot. At most one reading at a time.
    std::optional<std::string> start(std::unique_ptr<KernelFlowReports> reports, Handler handle,
                                     LossHandler lost = {});
    // Ends the reading and waits for the thread; the handler is not called after.
    void stop();
    bool running() const { return reader_.joinable(); }

private:
    std::unique_ptr<KernelFlowReports> reports_;
    int stop_ = -1;  // an eventfd that ends the thread
    std::thread reader_;
};

}  // namespace lodestar
