// A poll over the local socket: a full page of 128 events from the journal,
// encoded, sent and read back, with one and with four clients. Also what a
// hostile client costs: a flood of polls whose replies it never reads, a
// peer that fails admission, the checks an admitted peer passes before each
// call, and copies of the genuine console made to be hashed at every
// connection while root polls.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <vector>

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
#include "platform/xpc/linux/peer_process.h"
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
    // By default peers are admitted by a stand-in for code signing; given
    // real code signing and the team, only genuine consoles are.
    explicit PollServer(std::shared_ptr<CodeSigning> admission = nullptr, const std::string& team = "ABCDE12345",
                        UnixSocketListenerLimits limits = defaultListenerLimits()) {
        runtime_ = std::filesystem::temp_directory_path() / ("lodestar-bench-" + std::to_string(::getpid()));
        ::setenv("LODESTAR_RUNTIME_DIR", runtime_.c_str(), 1);
        std::filesystem::create_directories(runtime_);
        std::filesystem::permissions(runtime_, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                                   std::filesystem::perms::group_exec |
                                                   std::filesystem::perms::others_read |
                                                   std::filesystem::perms::others_exec);
        std::promise<void> ready;
        mainThread_ = std::thread([this, &ready, &admission, &team, &limits] {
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
            listener_ = makeUnixSocketListener(endpointServiceName, admission ? admission : signing, limits);
            service_ = std::make_shared<EndpointService>(sensor_, listener_, queue_, signing);
            listener_->setConnectionCodeSigningRequirement(
                "anchor apple generic and identifier \"com.lanternworks.lodestar\" and certificate "
                "leaf[subject.OU] = \"" + team + "\"");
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
        if (fd < 0 || echoAdmission(fd) != AdmissionAnswer::admitted) {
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

// What an admitted peer's every call costs the listener before it is read.
// Peer 0 is this process as its own peer: root, so only its liveness,
// executable and namespace are looked at. Peer 1 is a child of this process
// running as another user (65534), not dumpable: everything, smaps
// included (its page tables are this process's, a journal's worth).
void BM_PeerChecksBeforeEachCall(benchmark::State& state) {
    const bool otherUser = state.range(0) == 1;
    int pair[2] = {-1, -1};
    pid_t child = -1;
    if (!otherUser) {
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
            state.SkipWithError("socketpair");
            return;
        }
    } else {
        if (::geteuid() != 0) {
            state.SkipWithError("needs root to run the peer as another user");
            return;
        }
        const auto path = std::filesystem::temp_directory_path() / ("lodestar-bench-peer-" + std::to_string(::getpid()));
        const UnixSocketAddress address(path.string());
        const int listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listening < 0 || ::bind(listening, address.get(), address.size()) != 0 || ::chmod(path.c_str(), 0666) != 0 ||
            ::listen(listening, 1) != 0) {
            state.SkipWithError("listen");
            return;
        }
        child = ::fork();
        if (child == 0) {
            // Only async-signal-safe calls from here on.
            if (::setgid(65534) != 0 || ::setuid(65534) != 0 || ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) ::_exit(1);
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            if (fd < 0 || ::connect(fd, address.get(), address.size()) != 0) ::_exit(1);
            ::pause();
            ::_exit(0);
        }
        pair[0] = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
        ::close(listening);
        ::unlink(path.c_str());
    }
    std::string reason;
    const auto peer = pair[0] >= 0 ? PeerProcess::fromSocket(pair[0], &reason) : nullptr;
    if (!peer) {
        state.SkipWithError(reason.empty() ? "no peer" : reason.c_str());
    } else {
        for (auto _ : state) {
            const auto problem = peer->integrityProblem(false);
            if (problem) {
                state.SkipWithError(problem->c_str());
                break;
            }
        }
        std::ifstream maps("/proc/" + std::to_string(peer->pid()) + "/maps");
        state.counters["mappings"] = static_cast<double>(
            std::count(std::istreambuf_iterator<char>(maps), std::istreambuf_iterator<char>(), '\n'));
    }
    if (pair[0] >= 0) ::close(pair[0]);
    if (pair[1] >= 0) ::close(pair[1]);
    if (child > 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
    }
}
BENCHMARK(BM_PeerChecksBeforeEachCall)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

namespace fs = std::filesystem;

// Runs the program as the given user (root: as it is) with a poll of the
// endpoint service; how long until it exits. Spawned without copying this
// process's memory, so the listener's CPU is not charged for the harness.
std::chrono::duration<double, std::milli> runConsole(const std::string& program, uid_t user) {
    const std::string userText = std::to_string(user);
    const std::string reuid = "--reuid=" + userText;
    const std::string regid = "--regid=" + userText;
    std::vector<const char*> arguments;
    if (user != 0) arguments = {"setpriv", reuid.c_str(), regid.c_str(), "--clear-groups"};
    arguments.push_back(program.c_str());
    arguments.push_back("endpoint");
    arguments.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const auto started = std::chrono::steady_clock::now();
    pid_t child = -1;
    if (::posix_spawnp(&child, arguments.front(), &actions, nullptr, const_cast<char* const*>(arguments.data()),
                       environ) == 0) {
        ::waitpid(child, nullptr, 0);
    }
    posix_spawn_file_actions_destroy(&actions);
    return std::chrono::steady_clock::now() - started;
}

double processCpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// A copy of the genuine console an unprivileged user touches before every
// connection, so its result is never cached, run by four of that user's
// processes at a time for five seconds while root polls with the genuine
// console. Attacks: 0 none; 1 230 MB inserted before the untouched
// signature (refused from the signature alone); 2 one content byte changed
// (hashed in full, then refused) within the user's hashing budget; 3 the
// same with no budget. Counters: the listener process's CPU share, root's
// poll wall time (median and worst), the attacker's connections.
void BM_CopiesOfTheConsoleHashedAtEveryConnection(benchmark::State& state) {
    if (::geteuid() != 0) {
        state.SkipWithError("needs root to run the attacker as another user");
        return;
    }
    const int attack = static_cast<int>(state.range(0));
    const std::string identity = LODESTAR_IDENTITY_DIR;
    std::string team;
    std::ifstream(identity + "/team-id") >> team;
    ::setenv("LODESTAR_TRUST_ANCHORS", (identity + "/anchors.pem").c_str(), 1);
    const fs::path work = fs::temp_directory_path() / ("lodestar-bench-copies-" + std::to_string(::getpid()));
    fs::create_directories(work);
    fs::permissions(work, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec |
                              fs::perms::group_read | fs::perms::group_exec);
    const fs::path copy = work / "console";
    {
        std::ifstream genuine(LODESTAR_SIGNED_CONSOLE, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(genuine)), std::istreambuf_iterator<char>());
        const auto located = locateSignature(MemoryByteSource(
            std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())));
        const std::size_t contentEnd = static_cast<std::size_t>(located.contentLength);
        if (attack == 1) {
            bytes.insert(contentEnd, std::string(230u << 20, '\0'));
            // What each connection cost before a moved signature was refused
            // unread: the whole padded content hashed.
            const double before = processCpuSeconds();
            hashContent(MemoryByteSource(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())),
                        contentEnd + (230u << 20));
            state.counters["hashCpuMsPerConnectionUnchecked"] = 1000.0 * (processCpuSeconds() - before);
        }
        if (attack >= 2) bytes[contentEnd / 2] = static_cast<char>(bytes[contentEnd / 2] ^ 0x01);
        std::ofstream(copy, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        fs::permissions(copy, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec |
                                  fs::perms::group_read | fs::perms::group_exec);
    }
    UnixSocketListenerLimits limits = defaultListenerLimits();
    if (attack == 3) limits.admissionHashBytesPerSecond = limits.admissionHashBurstBytes = 1ull << 62;
    for (auto _ : state) {
        PollServer server(systemCodeSigning(), team, limits);
        std::atomic<bool> attacking{attack != 0};
        std::atomic<int> connections{0};
        std::vector<std::thread> attackers;
        for (int i = 0; i < 4 && attack != 0; ++i) {
            attackers.emplace_back([&] {
                while (attacking) {
                    ::utimensat(AT_FDCWD, copy.c_str(), nullptr, 0);  // a new file identity: nothing cached
                    runConsole(copy.string(), 65534);
                    ++connections;
                }
            });
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const double cpuBefore = processCpuSeconds();
        const auto wallBefore = std::chrono::steady_clock::now();
        std::vector<double> polls;
        while (std::chrono::steady_clock::now() - wallBefore < std::chrono::seconds(5)) {
            polls.push_back(runConsole(LODESTAR_SIGNED_CONSOLE, 0).count());
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
        const double cpu = processCpuSeconds() - cpuBefore;
        attacking = false;
        for (auto& attacker : attackers) attacker.join();
        std::sort(polls.begin(), polls.end());
        state.counters["listenerCpuPercent"] = 100.0 * cpu / wall;
        state.counters["rootPollMedianMs"] = polls[polls.size() / 2];
        state.counters["rootPollWorstMs"] = polls.back();
        state.counters["attackerConnections"] = connections.load();
    }
    std::error_code ignored;
    fs::remove_all(work, ignored);
}
BENCHMARK(BM_CopiesOfTheConsoleHashedAtEveryConnection)
    ->DenseRange(0, 3)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
}  // namespace lodestar

BENCHMARK_MAIN();
