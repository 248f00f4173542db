#include "platform/content_filter/linux/flows/flow_report_reader.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace lodestar {

std::optional<std::string> FlowReportReader::start(std::unique_ptr<KernelFlowReports> reports, Handler handle,
                                                   LossHandler lost) {
    if (running()) return std::string("the flow reports are read already");
    stop_ = ::eventfd(0, EFD_CLOEXEC);
    if (stop_ < 0) return std::string("eventfd: ") + std::strerror(errno);
    reports_ = std::move(reports);
    reader_ = std::thread([reports = reports_.get(), stop = stop_, handle = std::move(handle), lost = std::move(lost)] {
        SocketDiagnostics sockets;
        pollfd waits[2] = {{reports->descriptor(), POLLIN, 0}, {stop, POLLIN, 0}};
        // The programs wake the reader only for a burst; otherwise it drains
        // the buffer on this beat, so a flow is recorded within it.
        constexpr int beatMilliseconds = 20;
        // Losses from before this reading are not this reading's to tell.
        std::uint64_t lostSoFar = reports->lost();
        for (;;) {
            if (::poll(waits, 2, beatMilliseconds) < 0 && errno != EINTR) return;
            if (waits[1].revents != 0) return;
            reports->consume([&](const KernelFlowReport& report) { handle(sockets, report); });
            if (!lost) continue;
            if (const std::uint64_t now = reports->lost(); now != lostSoFar && lost(now)) lostSoFar = now;
        }
    });
    return std::nullopt;
}

void FlowReportReader::stop() {
    if (reader_.joinable()) {
        const std::uint64_t one = 1;
        (void)!::write(stop_, &one, sizeof one);
        reader_.join();
    }
    if (stop_ >= 0) ::close(stop_);
    stop_ = -1;
    reports_.reset();
}

}  // namespace lodestar
