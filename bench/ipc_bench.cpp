// A poll over the local socket: a full page of 128 events from the journal,
// encoded, sent and read back, with one and with four clients. Also what a
// hostile client costs: a flood of polls whose replies it never reads, and a
// peer that fails admission.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <thread>

#include <benchmark/benchmark.h>

#include "endpoint/endpoint_service.h"
#include "platform/dispatch/linux/asio_main_queue.h"
#include "platform/code_signing/code_signature.h"
#include "platform/xpc/linux/socket_io.h"
#include "platform/xpc/linux/unix_socket_xpc.h"
#include "platform/xpc/xpc_frame.h"
#include "platform/endpoint_security/simulated/simulated_endpoint_security.h"
#include "platform/xpc/xpc_client.h"
#include "tests/support/fake_ipc.h"

namespace lodestar {
namespace {

// The service side, with its main queue on a thread of its own.
class PollServer {
public:
    PollServer() {
        runtime_ = std::filesystem::temp_directory_path() / ("lodestar-bench-" + std::to_string(::getpid()));
        ::setenv("LODESTAR_RUNTIME_DIR", runtime_.c_str(), 1);
        std::promise<void> ready;
        mainThread_ = std::thread([this, &ready] {
            queue_ = std::make_shared<AsioMainQueue>();
            auto journal = std::make_shared<ObservationJournal>(endpointJournalCapacity, systemClock());
            auto es = std::make_shared<SimulatedEndpointSecurity>();
            sensor_ = EndpointSensor::create(journal, es, queue_, std::make_shared<CapturingLogSink>(), systemClock());
            sensor_->start();
            ObservationEvent event;
            event.kind = ObservationEvent::Kind::execution;
            event.process.userID = static_cast<std::uint32_t>(::geteuid());
            event.process.executable = "/Applications/Example.app/Contents/MacOS";
            event.process.signingID = "com.example.tool";
            event.process.teamID = "ABCDE12345";
            event.process.cdHash = "0123456789abcdef0123456789abcdef01234567";
            event.relatedProcess = event.process;
            for (int i = 0; i < endpointJournalCapacity; ++i) journal->append(event);

            auto signing = std::make_shared<testing::FakeCodeSigning>();
            signing->guest = errSecSuccess;
            listener_ = makeUnixSocketListener(endpointServiceName, signing);
            service_ = std::make_shared<EndpointService>(sensor_, listener_, queue_, signing);
            listener_->setConnectionCodeSigningRequirement(
                "anchor apple generic and identifier \"com.lanternworks.lodestar\" and certificate "
                "leaf[subject.OU] = \"ABCDE12345\"");
            listener_->setDelegate(service_);
            listener_->resume();
            ready.set_value();
            queue_->run();
            sensor_->stop();
        });
        ready.get_future().wait();
    }
    ~PollServer() {
        queue_->stop();
        mainThread_.join();
        listener_->invalidate();
        std::error_code ignored;
        std::filesystem::remove_all(runtime_, ignored);
    }

private:
    std::filesystem::path runtime_;
    std::thread mainThread_;
    std::shared_ptr<AsioMainQueue> queue_;
    std::shared_ptr<EndpointSensor> sensor_;
    std::shared_ptr<NSXPCListener> listener_;
    std::shared_ptr<EndpointService> service_;
};

PollServer* server = nullptr;

void BM_PollFullPage(benchmark::State& state) {
    if (state.thread_index() == 0) server = new PollServer();
    // Every thread waits for the server at the first iteration's barrier.
    std::unique_ptr<XPCServiceClient> client;
    std::size_t bytes = 0;
    for (auto _ : state) {
        if (!client) {
            state.PauseTiming();
            std::string error;
            client = connectToService(endpointServiceName, &error);
            state.ResumeTiming();
            if (!client) {
                state.SkipWithError(error.c_str());
                break;
            }
        }
        auto reply = client->call(snapshotSelector, XPCArgument{XPCArgument::Kind::cursor, 0, {}}).get();
        if (!reply || reply->empty()) {
            state.SkipWithError("poll failed");
            break;
        }
        bytes = reply->size();
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["replyBytes"] = static_cast<double>(bytes);
    client.reset();
    if (state.thread_index() == 0) {
        delete server;
        server = nullptr;
    }
}
BENCHMARK(BM_PollFullPage)->Threads(1)->UseRealTime();
BENCHMARK(BM_PollFullPage)->Threads(4)->UseRealTime();

std::size_t residentBytes() {
    long pages = 0, resident = 0;
    if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(statm);
    }
    return static_cast<std::size_t>(resident) * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

int rawConnection(const std::string& service) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const UnixSocketAddress address(serviceSocketPath(service));
    if (fd >= 0 && ::connect(fd, address.get(), address.size()) == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
}

// 20,000 full-page polls sent without reading a reply: how much the daemon's
// resident memory grows while the client holds them back.
void BM_FloodOfUnreadPolls(benchmark::State& state) {
    PollServer pollServer;
    const std::string call =
        encodeXPCFrame(XPCFrame{XPCFrame::Type::call, 1, snapshotSelector, XPCArgument{XPCArgument::Kind::cursor, 0, {}}});
    double growth = 0;
    int accepted = 0;
    for (auto _ : state) {
        const std::size_t before = residentBytes();
        const int fd = rawConnection(endpointServiceName);
        if (fd < 0) {
            state.SkipWithError("no connection");
            break;
        }
        accepted = 0;
        for (int i = 0; i < 20000; ++i) {
            pollfd writable{fd, POLLOUT, 0};
            if (::poll(&writable, 1, 500) != 1) break;
            if (::send(fd, call.data(), call.size(), MSG_NOSIGNAL | MSG_DONTWAIT) != static_cast<ssize_t>(call.size())) break;
            ++accepted;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));  // let queued polls be answered
        growth = static_cast<double>(residentBytes()) - static_cast<double>(before);
        ::close(fd);
    }
    state.counters["rssGrowthMiB"] = growth / (1024.0 * 1024.0);
    state.counters["callsTakenBeforeBackPressure"] = accepted;
}
BENCHMARK(BM_FloodOfUnreadPolls)->Iterations(1)->Unit(benchmark::kMillisecond);

// An unsigned peer: from connect to the daemon closing the connection.
void BM_WrongPeerRefused(benchmark::State& state) {
    const auto runtime = std::filesystem::temp_directory_path() / ("lodestar-bench-refuse-" + std::to_string(::getpid()));
    ::setenv("LODESTAR_RUNTIME_DIR", runtime.c_str(), 1);
    class Nobody final : public NSXPCListenerDelegate {
        bool listenerShouldAcceptNewConnection(NSXPCListener&, const std::shared_ptr<NSXPCConnection>&) override {
            return false;
        }
    };
    auto delegate = std::make_shared<Nobody>();
    auto listener = makeUnixSocketListener("com.lanternworks.lodestar.bench.refuse", systemCodeSigning());
    listener->setConnectionCodeSigningRequirement(
        "anchor apple generic and identifier \"com.lanternworks.lodestar\" and certificate leaf[subject.OU] = "
        "\"ABCDE12345\"");
    listener->setDelegate(delegate);
    if (!listener->resume()) {
        state.SkipWithError(listener->failureReason().c_str());
        return;
    }
    for (auto _ : state) {
        const int fd = rawConnection("com.lanternworks.lodestar.bench.refuse");
        pollfd closed{fd, POLLRDHUP, 0};
        if (fd < 0 || ::poll(&closed, 1, 5000) != 1) {
            state.SkipWithError("not refused");
            break;
        }
        ::close(fd);
    }
    listener->invalidate();
    std::error_code ignored;
    std::filesystem::remove_all(runtime, ignored);
}
BENCHMARK(BM_WrongPeerRefused)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace lodestar

BENCHMARK_MAIN();
