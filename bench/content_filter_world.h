#pragma once

// What the content filter benchmarks share (root only): a veth pair between
// two network namespaces made for the run, servers in them, a cgroup of the
// run's own for the socket programs, and the observer (the Linux content
// filter with the network runtime) started and stopped as a benchmark asks.

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <arpa/inet.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <bpf/bpf.h>

#include "network/network_data_provider.h"
#include "network/network_packet_provider.h"
#include "network/network_service.h"
#include "network/source_identity.h"
#include "platform/code_signing/code_signing.h"
#include "platform/content_filter/linux/linux_content_filter.h"
#include "platform/content_filter/linux/kernel/socket_owners.h"
#include "platform/content_filter/linux/netfilter/netfilter_queue.h"
#include "tests/support/fake_ipc.h"
#include "tests/support/network_builders.h"
#include "tests/support/test_cgroup.h"
#include "tests/support/veth_namespaces.h"

namespace lodestar::content_filter_bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

inline constexpr std::uint16_t serverPort = 9000;
inline constexpr std::uint16_t sinkPort = 9001;
inline constexpr std::uint16_t bulkPort = 9002;
// In namespace A, for senders in namespace B (another namespace to the observer).
inline constexpr std::uint16_t sinkPortA = 9003;
inline constexpr std::uint16_t bulkPortA = 9004;
inline const std::string suffix = std::to_string(::getpid());

inline int run(const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    std::vector<std::string> copies = arguments;
    for (auto& argument : copies) argv.push_back(argument.data());
    argv.push_back(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A program run in a namespace, its standard output once it has ended.
inline std::string runIn(const std::string& ns, const std::vector<std::string>& arguments) {
    std::vector<std::string> all = {testing::VethNamespaces::ip, "netns", "exec", ns};
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& argument : all) argv.push_back(argument.data());
    argv.push_back(nullptr);
    int output[2];
    if (::pipe2(output, O_CLOEXEC) != 0) return {};
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(output[1], 1);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 2);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(output[1]);
    std::string text;
    char buffer[256];
    for (ssize_t n; (n = ::read(output[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    ::close(output[0]);
    ::waitpid(child, nullptr, 0);
    return text;
}

inline void enter(const std::string& ns) {
    const int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) std::abort();
    ::close(fd);
}

inline sockaddr_in ipv4Address(const char* host, std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    ::inet_pton(AF_INET, host, &address.sin_addr);
    return address;
}
inline sockaddr_in addressB(std::uint16_t port) { return ipv4Address(testing::VethNamespaces::hostB, port); }
inline sockaddr_in addressA(std::uint16_t port) { return ipv4Address(testing::VethNamespaces::hostA, port); }

// Per queue of this namespace: packets dropped, and packet ids handed out
// (a packet let through unread because the queue was full takes an id too).
struct QueueFigures {
    std::uint64_t drops = 0;
    std::uint64_t ids = 0;
};
inline std::vector<QueueFigures> queueFigures() {
    std::vector<QueueFigures> figures;
    std::ifstream table("/proc/net/netfilter/nfnetlink_queue");
    std::string line;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::uint64_t number, port, waiting, mode, range, dropped, userDropped, ids;
        if (fields >> number >> port >> waiting >> mode >> range >> dropped >> userDropped >> ids) {
            figures.push_back({dropped + userDropped, ids});
        }
    }
    return figures;
}

// This process's threads by id.
inline std::vector<pid_t> processThreads() {
    std::vector<pid_t> threads;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc/self/task", error)) {
        threads.push_back(static_cast<pid_t>(std::atoll(entry.path().filename().c_str())));
    }
    std::sort(threads.begin(), threads.end());
    return threads;
}

// CPU time a set of this process's threads used, as the scheduler counts it
// (nanoseconds on a CPU, user and kernel alike), and the share of it in user
// space (from clock ticks, so coarse). A thread gone meanwhile counts nothing.
struct ThreadsCpu {
    double nanoseconds = 0;
    double userTicks = 0;
    double systemTicks = 0;
};
inline ThreadsCpu threadsCpu(const std::vector<pid_t>& threads) {
    ThreadsCpu total;
    for (const pid_t thread : threads) {
        const std::string task = "/proc/self/task/" + std::to_string(thread);
        std::ifstream schedule(task + "/schedstat");
        double onCpu = 0;
        if (schedule >> onCpu) total.nanoseconds += onCpu;
        std::ifstream stat(task + "/stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        // The fields after the command's closing parenthesis; utime and
        // stime are the 12th and 13th of them.
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(line.substr(close + 2));
        std::string field;
        for (int i = 1; i <= 13 && fields >> field; ++i) {
            if (i == 12) total.userTicks += std::atof(field.c_str());
            if (i == 13) total.systemTicks += std::atof(field.c_str());
        }
    }
    return total;
}

inline std::shared_ptr<NetworkService> makeService() {
    NetworkServiceEnvironment environment;
    environment.clock = systemClock();
    environment.codeSigning = std::make_shared<testing::FakeCodeSigning>();
    environment.makeListener = [](const std::string& name) { return std::make_shared<testing::FakeListener>(name); };
    return std::make_shared<NetworkService>(environment);
}

// The network observer's data provider, keeping the last flow it was given
// so that the cut benchmark can hand it back.
class KeepingProvider final : public NEFilterDataProvider {
public:
    KeepingProvider(const std::shared_ptr<ContentFilterHost>& host, std::shared_ptr<NetworkService> service,
                    SourceResolver resolve)
        : NEFilterDataProvider(host), inner_(std::make_shared<NetworkDataProvider>(host, std::move(service), std::move(resolve))) {}
    void startFilter(NEFilterStartCompletion completion) override { inner_->startFilter(std::move(completion)); }
    void stopFilter(NEProviderStopReason reason, NEFilterStopCompletion completion) override {
        inner_->stopFilter(reason, std::move(completion));
    }
    NEFilterNewFlowVerdict handleNewFlow(const NEFilterFlowRef& flow) override {
        {
            std::lock_guard guard(lock_);
            last_ = flow;
        }
        return inner_->handleNewFlow(flow);
    }
    NEFilterFlowRef last() const {
        std::lock_guard guard(lock_);
        return last_;
    }

private:
    std::shared_ptr<NetworkDataProvider> inner_;
    mutable std::mutex lock_;
    NEFilterFlowRef last_;
};

// Two namespaces joined by a veth pair; namespace B runs a TCP server that
// accepts and waits for each connection to end, and a UDP sink. The
// benchmark's own thread lives in namespace A.
class World {
public:
    static World& get() {
        static World world;
        return world;
    }
    bool ok() const { return ok_; }

    // The observer in namespace A, or none; queuesOnly decides everything
    // in the queues, as where the kernel programs cannot load.
    void observe(bool data, bool packets, bool queuesOnly = false) {
        filter_.reset();
        if (!data && !packets) return;
        LinuxContentFilterOptions options;
        options.clock = systemClock();
        options.logSink = std::make_shared<CapturingLogSink>();
        options.socketOwners = owners_;
        options.kernelVerdicts = options.kernelIsolation = !queuesOnly;
        filter_ = std::make_shared<LinuxContentFilter>(options);
        NEProviderFactories factories;
        if (data) {
            factories.makeDataProvider = [this](std::shared_ptr<ContentFilterHost> host) {
                auto provider = std::make_shared<KeepingProvider>(host, service_, resolve_);
                provider_ = provider;
                return provider;
            };
        }
        if (packets) {
            factories.makePacketProvider = [this](std::shared_ptr<ContentFilterHost> host) {
                return std::make_shared<NetworkPacketProvider>(std::move(host), service_);
            };
        }
        filter_->run(std::move(factories));
    }
    LinuxContentFilter* filter() { return filter_.get(); }
    SocketOwnerCounts ownerCounts() const { return owners_->counts(); }
    // Traffic counting in the kernel off (to measure it) or on again.
    void pauseTrafficCounting(bool paused) {
        if (owners_) owners_->pauseTrafficCounting(paused);
    }
    std::optional<std::vector<NEFilterTrafficCount>> trafficCounts() const {
        return owners_ ? owners_->trafficCounts() : std::nullopt;
    }
    // Blocks (or unblocks) this program's outgoing flows, once a flow of it
    // has made it a subject.
    bool block(bool blocked) {
        std::optional<Uuid> subject;
        const auto page = service_->journal()->snapshot(0, 0, networkSnapshotPageLimit);
        for (const auto& event : page.events) {
            if (event.source.policySubjectID) subject = event.source.policySubjectID;
        }
        if (!subject) return false;
        auto request = testing::makeRequest(
            policy(), blocked ? NetworkPolicyRequest::Action::setAppRule : NetworkPolicyRequest::Action::removeAppRule,
            systemClock()->now());
        request.subjectID = subject;
        if (blocked) request.block = NetworkAppBlock::outgoing;
        return apply(request);
    }
    bool isolate(bool on) {
        return apply(testing::makeRequest(
            policy(), on ? NetworkPolicyRequest::Action::isolate : NetworkPolicyRequest::Action::restoreAll,
            systemClock()->now()));
    }
    std::uint64_t droppedPackets() { return policy().droppedPackets; }
    // The service the observer records to, for sessions of other accounts.
    const std::shared_ptr<NetworkService>& service() const { return service_; }
    NEFilterFlowRef lastFlow() {
        const auto provider = provider_.lock();
        return provider ? provider->last() : nullptr;
    }

    // Connections the server has seen end with a reset.
    std::atomic<std::uint64_t> resets{0};
    std::atomic<std::uint64_t> datagrams{0};
    std::atomic<std::uint64_t> bulkBytes{0};
    std::atomic<std::uint64_t> datagramsA{0};
    std::atomic<std::uint64_t> bulkBytesA{0};
    const std::string& otherNamespace() const { return namespaces_->nsB; }
    const std::string& ownNamespace() const { return namespaces_->nsA; }
    // Connections the TCP server (port 9000) has accepted.
    std::atomic<std::uint64_t> accepted{0};
    // Takes the per-packet programs (cgroup egress and ingress) off this
    // benchmark's cgroup, leaving the other socket programs: what the
    // observer costs without them. Back with the next attachPrograms.
    bool detachPacketPrograms() {
        struct stat cgroup {};
        if (::stat(cgroup_->path().c_str(), &cgroup) != 0) return false;
        int detached = 0;
        for (__u32 id = 0; bpf_link_get_next_id(id, &id) == 0;) {
            const int link = bpf_link_get_fd_by_id(id);
            if (link < 0) continue;
            bpf_link_info info{};
            __u32 length = sizeof info;
            if (bpf_obj_get_info_by_fd(link, &info, &length) == 0 && info.type == BPF_LINK_TYPE_CGROUP &&
                info.cgroup.cgroup_id == cgroup.st_ino &&
                (info.cgroup.attach_type == BPF_CGROUP_INET_EGRESS ||
                 info.cgroup.attach_type == BPF_CGROUP_INET_INGRESS) &&
                bpf_link_detach(link) == 0) {
                ++detached;
            }
            ::close(link);
        }
        return detached == 2;
    }
    // The socket programs attached to this benchmark's cgroup, or none (only
    // while nothing observes).
    void attachPrograms(bool on) {
        if (!on) {
            owners_.reset();
            return;
        }
        if (owners_) return;
        Logger log(contentFilterSubsystem, "content-filter", std::make_shared<CapturingLogSink>());
        SocketOwnersOptions ownersOptions;
        ownersOptions.cgroupPath = cgroup_->path();
        owners_ = makeSocketOwners(log, ownersOptions);
    }

    ~World() {
        filter_.reset();
        stopping_ = true;
        if (ok_) {
            // Wake the server threads.
            const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
            const auto address = addressB(serverPort);
            ::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address);
            ::close(socket);
            const int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
            const auto sink = addressB(sinkPort);
            ::sendto(udp, "x", 1, 0, reinterpret_cast<const sockaddr*>(&sink), sizeof sink);
            ::close(udp);
        }
        for (auto& thread : threads_) thread.detach();
    }

    // The policy as an account (the administrator unless said) sees it.
    NetworkPolicySnapshot policy(std::uint32_t userID = 0) {
        const auto held = service_->policy()->lock();
        return service_->policy()->snapshot(held, userID, systemClock()->now());
    }

private:
    // A request applied as the control queue applies it (re-evaluation included).
    bool apply(const NetworkPolicyRequest& request) {
        if (!service_->policy()->applyRequest(request, 0, systemClock()->now()).accepted) return false;
        if (const auto updater = service_->flowUpdater()) (*updater)();
        return true;
    }

    World() {
        if (::geteuid() != 0) return;
        namespaces_ = std::make_unique<testing::VethNamespaces>("b" + suffix);
        if (!namespaces_->ok) return;
        std::promise<void> listening;
        threads_.emplace_back([this, &listening] { serve(listening); });
        listening.get_future().wait();
        std::promise<void> sinking;
        threads_.emplace_back([this, &sinking] {
            enter(namespaces_->nsB);
            sink(sinking, sinkPort, datagrams);
        });
        sinking.get_future().wait();
        std::promise<void> draining;
        threads_.emplace_back([this, &draining] {
            enter(namespaces_->nsB);
            drain(draining, bulkPort, bulkBytes);
        });
        draining.get_future().wait();
        enter(namespaces_->nsA);
        std::promise<void> sinkingA;
        threads_.emplace_back([this, &sinkingA] { sink(sinkingA, sinkPortA, datagramsA); });
        sinkingA.get_future().wait();
        std::promise<void> drainingA;
        threads_.emplace_back([this, &drainingA] { drain(drainingA, bulkPortA, bulkBytesA); });
        drainingA.get_future().wait();
        Logger log(contentFilterSubsystem, "content-filter", std::make_shared<CapturingLogSink>());
        // The socket programs see this benchmark's own processes only.
        cgroupDirectory_ = fs::temp_directory_path() / ("lodestar-bench-cgroup-" + suffix);
        fs::create_directories(cgroupDirectory_);
        cgroup_ = std::make_unique<testing::TestCgroup>(cgroupDirectory_);
        if (!cgroup_->ok()) return;
        SocketOwnersOptions ownersOptions;
        ownersOptions.cgroupPath = cgroup_->path();
        owners_ = makeSocketOwners(log, ownersOptions);
        service_ = makeService();
        resolve_ = makeSourceResolver(systemCodeSigning());
        ok_ = true;
    }

    void serve(std::promise<void>& listening) {
        enter(namespaces_->nsB);
        const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
        const int on = 1;
        ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        const auto address = addressB(serverPort);
        ::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        ::listen(listener, 4096);
        listening.set_value();
        // One thread per connection would distort the storm; the server
        // closes at once, except when asked to hold for the cut.
        while (!stopping_) {
            const int connection = ::accept(listener, nullptr, nullptr);
            if (connection < 0) continue;
            accepted.fetch_add(1, std::memory_order_relaxed);
            if (!hold_) {
                ::close(connection);
                continue;
            }
            std::thread([this, connection] {
                char buffer[16];
                const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
                if (n < 0 && errno == ECONNRESET) {
                    resetAt_ = Clock::now().time_since_epoch().count();
                    resets.fetch_add(1);
                }
                ::close(connection);
            }).detach();
        }
    }
    // Reads TCP connections to the bulk port to their end, counting bytes.
    // In the calling thread's namespace, on its veth address.
    void drain(std::promise<void>& ready, std::uint16_t port, std::atomic<std::uint64_t>& bytes) {
        const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
        const int on = 1;
        ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        const auto address = port == bulkPort ? addressB(port) : addressA(port);
        ::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        ::listen(listener, 16);
        ready.set_value();
        std::vector<char> buffer(1 << 18);
        while (!stopping_) {
            const int connection = ::accept(listener, nullptr, nullptr);
            if (connection < 0) continue;
            for (ssize_t n; (n = ::recv(connection, buffer.data(), buffer.size(), 0)) > 0;) {
                bytes.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
            }
            ::close(connection);
        }
    }
    void sink(std::promise<void>& ready, std::uint16_t port, std::atomic<std::uint64_t>& count) {
        const int socket = ::socket(AF_INET, SOCK_DGRAM, 0);
        int size = 8 << 20;
        ::setsockopt(socket, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
        const auto address = port == sinkPort ? addressB(port) : addressA(port);
        ::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        ready.set_value();
        char buffer[2048];
        while (!stopping_) {
            if (::recv(socket, buffer, sizeof buffer, 0) > 0) count.fetch_add(1, std::memory_order_relaxed);
        }
    }

public:
    std::atomic<bool> hold_{false};
    std::atomic<Clock::rep> resetAt_{0};

private:
    bool ok_ = false;
    fs::path cgroupDirectory_;
    std::unique_ptr<testing::TestCgroup> cgroup_;
    std::unique_ptr<testing::VethNamespaces> namespaces_;
    std::atomic<bool> stopping_{false};
    std::vector<std::thread> threads_;
    std::shared_ptr<SocketOwners> owners_;
    std::shared_ptr<NetworkService> service_;
    SourceResolver resolve_;
    std::shared_ptr<LinuxContentFilter> filter_;
    std::weak_ptr<KeepingProvider> provider_;
};

inline bool ready(benchmark::State& state) {
    if (!World::get().ok()) {
        state.SkipWithError("needs root to make network namespaces and netfilter rules");
        return false;
    }
    return true;
}

inline int connectToServer() {
    const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
    // Closed with a reset: thousands of connections in TIME_WAIT would make
    // the kernel's search for a free port the thing measured.
    const linger abort{1, 0};
    ::setsockopt(socket, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    const auto address = addressB(serverPort);
    if (::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(socket);
        return -1;
    }
    return socket;
}

inline void percentiles(benchmark::State& state, std::vector<double>& samples) {
    if (samples.empty()) return;
    std::sort(samples.begin(), samples.end());
    state.counters["p50_us"] = samples[samples.size() / 2];
    state.counters["p99_us"] = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
}


inline double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Runs the work on a thread of namespace B, as a container's process would.
template <typename Work>
void inOtherNamespace(Work work) {
    std::thread([&] {
        enter(World::get().otherNamespace());
        work();
    }).join();
}

}  // namespace lodestar::content_filter_bench
