// The content filter on this machine, measured across a veth pair between
// two network namespaces the benchmark makes and removes (root only):
// connect latency with and without the observer, a storm of new flows, the
// packet path's throughput with and without the packet provider, and the
// time from a cut to the reset at the peer. The benchmark signs a copy of
// itself first, so identity resolution takes the signed path, warm.
#include <fcntl.h>
#include <netinet/in.h>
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

namespace lodestar {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::uint16_t serverPort = 9000;
constexpr std::uint16_t sinkPort = 9001;
constexpr std::uint16_t bulkPort = 9002;
// In namespace A, for senders in namespace B (another namespace to the observer).
constexpr std::uint16_t sinkPortA = 9003;
constexpr std::uint16_t bulkPortA = 9004;
const std::string suffix = std::to_string(::getpid());

int run(const std::vector<std::string>& arguments) {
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
std::string runIn(const std::string& ns, const std::vector<std::string>& arguments) {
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

void enter(const std::string& ns) {
    const int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) std::abort();
    ::close(fd);
}

sockaddr_in addressB(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    ::inet_pton(AF_INET, testing::VethNamespaces::hostB, &address.sin_addr);
    return address;
}

sockaddr_in addressA(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    ::inet_pton(AF_INET, testing::VethNamespaces::hostA, &address.sin_addr);
    return address;
}

// Per queue of this namespace: packets dropped, and packet ids handed out
// (a packet let through unread because the queue was full takes an id too).
struct QueueFigures {
    std::uint64_t drops = 0;
    std::uint64_t ids = 0;
};
std::vector<QueueFigures> queueFigures() {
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

std::shared_ptr<NetworkService> makeService() {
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

private:
    // The policy as the administrator sees it, and a request applied as the
    // control queue applies it (re-evaluation included).
    NetworkPolicySnapshot policy() {
        const auto held = service_->policy()->lock();
        return service_->policy()->snapshot(held, 0, systemClock()->now());
    }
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

bool ready(benchmark::State& state) {
    if (!World::get().ok()) {
        state.SkipWithError("needs root to make network namespaces and netfilter rules");
        return false;
    }
    return true;
}

int connectToServer() {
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

void percentiles(benchmark::State& state, std::vector<double>& samples) {
    if (samples.empty()) return;
    std::sort(samples.begin(), samples.end());
    state.counters["p50_us"] = samples[samples.size() / 2];
    state.counters["p99_us"] = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
}

// One TCP connect across the veth; argument 1 runs the observer (both
// providers, real identity resolution).
void BM_ConnectOverVeth(benchmark::State& state) {
    if (!ready(state)) return;
    auto& world = World::get();
    world.observe(state.range(0) != 0, state.range(0) != 0);
    std::vector<double> samples;
    std::uint64_t failures = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        const int socket = connectToServer();
        samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        if (socket < 0) ++failures;
        ::close(socket);
    }
    percentiles(state, samples);
    state.counters["failures"] = static_cast<double>(failures);
    // A connect that took a second waited for a SYN retransmission.
    state.counters["over100ms"] =
        static_cast<double>(std::count_if(samples.begin(), samples.end(), [](double us) { return us > 100'000; }));
    if (world.filter()) {
        const auto counts = world.filter()->counters();
        state.counters["withoutOwner"] = static_cast<double>(counts.flowsWithoutOwner);
        state.counters["reused"] = static_cast<double>(counts.verdictsReused);
        state.counters["queued"] = static_cast<double>(counts.flowPackets);
        state.counters["max_us"] = samples.empty() ? 0 : samples.back();
    }
    world.observe(false, false);
}
BENCHMARK(BM_ConnectOverVeth)->Arg(0)->Arg(1)->Iterations(3000)->Unit(benchmark::kMicrosecond);

// The floor any queue-based observer stands on: a reader that accepts
// every new flow's first packet from an NFQUEUE, judging nothing.
class AcceptAllFloor {
public:
    AcceptAllFloor() {
        std::string error;
        queue_ = NetfilterQueue::open(queueNumber, QueueCopy::packetStart, 4096, &error);
        if (!queue_) return;
        reader_ = std::thread([this] {
            queue_->run([this](std::span<const QueuedPacket> packets) {
                for (const auto& packet : packets) queue_->verdict(packet.id, netfilterAccept);
            });
        });
        for (const auto& rule : rules()) run(withAction("-I", rule));
    }
    ~AcceptAllFloor() {
        for (const auto& rule : rules()) run(withAction("-D", rule));
        if (queue_) queue_->stop();
        if (reader_.joinable()) reader_.join();
    }

private:
    static constexpr std::uint16_t queueNumber = 7900;
    static std::vector<std::vector<std::string>> rules() {
        const std::string queue = std::to_string(queueNumber);
        return {{"OUTPUT", "-p", "tcp", "--syn", "-j", "NFQUEUE", "--queue-num", queue, "--queue-bypass"},
                {"OUTPUT", "-p", "udp", "-m", "conntrack", "--ctstate", "NEW", "-j", "NFQUEUE", "--queue-num", queue,
                 "--queue-bypass"}};
    }
    static std::vector<std::string> withAction(const std::string& action, const std::vector<std::string>& rule) {
        std::vector<std::string> arguments = {"/usr/sbin/iptables", "-w", "-t", "mangle", action};
        arguments.insert(arguments.end(), rule.begin(), rule.end());
        return arguments;
    }
    std::unique_ptr<NetfilterQueue> queue_;
    std::thread reader_;
};

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// One UDP datagram from a new socket, timed until the peer has it.
double udpFirstDatagramMicroseconds() {
    auto& world = World::get();
    const auto sink = addressB(sinkPort);
    const int socket = ::socket(AF_INET, SOCK_DGRAM, 0);
    const auto before = world.datagrams.load();
    const auto start = Clock::now();
    ::sendto(socket, "x", 1, 0, reinterpret_cast<const sockaddr*>(&sink), sizeof sink);
    while (world.datagrams.load() == before && Clock::now() - start < std::chrono::seconds(1)) {
    }
    const double elapsed = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    ::close(socket);
    return elapsed;
}

// New-flow latency side by side, in interleaved rounds: no observer, this
// observer (a program already known, decided in the kernel), this observer
// deciding in the queues, and an accept-all NFQUEUE reader. Each condition
// reports the median over the rounds of its per-round p50 and p99, for a
// TCP connect and a UDP first datagram; the first flow of each round
// (queued, since the observer starts afresh) is timed apart.
void BM_NewFlowSideBySide(benchmark::State& state) {
    if (!ready(state)) return;
    auto& world = World::get();
    constexpr int rounds = 5;
    constexpr int samplesPerRound = 600;
    const std::vector<std::string> names = {"none", "observer", "queues", "floor"};
    std::map<std::string, std::vector<double>> connect50, connect99, udp50, udp99, first;
    for (auto _ : state) {
        for (int round = 0; round < rounds; ++round) {
            for (const auto& name : names) {
                std::unique_ptr<AcceptAllFloor> floor;
                if (name == "observer") world.observe(true, false);
                if (name == "queues") world.observe(true, false, true);
                if (name == "floor") floor = std::make_unique<AcceptAllFloor>();
                // The first flow of a program the observer has not seen.
                const auto firstStart = Clock::now();
                ::close(connectToServer());
                first[name].push_back(std::chrono::duration<double, std::micro>(Clock::now() - firstStart).count());
                udpFirstDatagramMicroseconds();
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                std::vector<double> connects, datagrams;
                for (int i = 0; i < samplesPerRound; ++i) {
                    const auto start = Clock::now();
                    const int socket = connectToServer();
                    connects.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
                    ::close(socket);
                    datagrams.push_back(udpFirstDatagramMicroseconds());
                }
                std::sort(connects.begin(), connects.end());
                std::sort(datagrams.begin(), datagrams.end());
                connect50[name].push_back(connects[connects.size() / 2]);
                connect99[name].push_back(connects[connects.size() * 99 / 100]);
                udp50[name].push_back(datagrams[datagrams.size() / 2]);
                udp99[name].push_back(datagrams[datagrams.size() * 99 / 100]);
                floor.reset();
                world.observe(false, false);
            }
        }
    }
    for (const auto& name : names) {
        state.counters["connect_p50_" + name] = median(connect50[name]);
        state.counters["connect_p99_" + name] = median(connect99[name]);
        state.counters["udp_p50_" + name] = median(udp50[name]);
        state.counters["udp_p99_" + name] = median(udp99[name]);
        state.counters["firstConnect_" + name] = median(first[name]);
    }
}
BENCHMARK(BM_NewFlowSideBySide)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// A connect of a blocked program, refused in the kernel, beside a connect
// with no observer: p50 and p99, and every refusal recorded once.
void BM_BlockedConnect(benchmark::State& state) {
    if (!ready(state)) return;
    auto& world = World::get();
    world.observe(true, false);
    ::close(connectToServer());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!world.block(true)) {
        state.SkipWithError("no subject to block");
        world.observe(false, false);
        return;
    }
    std::vector<double> samples;
    std::uint64_t refused = 0;
    const auto before = world.filter()->counters();
    for (auto _ : state) {
        const auto start = Clock::now();
        const int socket = connectToServer();
        samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        if (socket < 0 && errno == EPERM) ++refused;
        if (socket >= 0) ::close(socket);
    }
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (world.filter()->counters().flowsRefusedInKernel - before.flowsRefusedInKernel < refused &&
           Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    percentiles(state, samples);
    state.counters["refusedInKernel"] = static_cast<double>(refused) / static_cast<double>(samples.size());
    state.counters["recorded"] = static_cast<double>(world.filter()->counters().flowsRefusedInKernel -
                                                     before.flowsRefusedInKernel) /
                                 static_cast<double>(samples.size());
    world.block(false);
    world.observe(false, false);
}
BENCHMARK(BM_BlockedConnect)->Iterations(2000)->Unit(benchmark::kMicrosecond);

// Under isolation in the kernel: datagrams sent toward the veth, each one
// frame dropped and counted; the count's excess over what was sent is the
// interfaces' own traffic in that time.
void BM_IsolationDropCount(benchmark::State& state) {
    if (!ready(state)) return;
    auto& world = World::get();
    world.observe(true, true);
    constexpr int datagrams = 20000;
    for (auto _ : state) {
        if (!world.isolate(true)) {
            state.SkipWithError("isolation refused");
            break;
        }
        const auto receivedBefore = world.datagrams.load();
        const auto droppedBefore = world.droppedPackets();
        const int socket = ::socket(AF_INET, SOCK_DGRAM, 0);
        const auto sink = addressB(sinkPort);
        for (int i = 0; i < datagrams; ++i) {
            ::sendto(socket, "x", 1, 0, reinterpret_cast<const sockaddr*>(&sink), sizeof sink);
        }
        ::close(socket);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        state.counters["dropCountMinusSent"] =
            static_cast<double>(world.droppedPackets() - droppedBefore) - datagrams;
        state.counters["received"] = static_cast<double>(world.datagrams.load() - receivedBefore);
        world.isolate(false);
    }
    world.observe(false, false);
}
BENCHMARK(BM_IsolationDropCount)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// New flows from four threads as fast as they connect, without and with the
// observer: the rate, and whether every flow reached the provider with an
// owner and none was lost.
void BM_FlowStorm(benchmark::State& state) {
    if (!ready(state)) return;
    auto& world = World::get();
    const bool observed = state.range(0) != 0;
    world.observe(observed, false);
    constexpr int threads = 4;
    constexpr int perThread = 5000;
    double rate = 0;
    // The observer's first flow is queued; the storm is of a known program.
    if (observed) ::close(connectToServer());
    for (auto _ : state) {
        rusage usageBefore{};
        ::getrusage(RUSAGE_SELF, &usageBefore);
        const auto before = observed ? world.filter()->counters() : LinuxContentFilterCounters{};
        const auto queuesBefore = queueFigures();
        std::atomic<int> failures{0};
        const auto start = Clock::now();
        std::vector<std::thread> clients;
        for (int t = 0; t < threads; ++t) {
            clients.emplace_back([&] {
                for (int i = 0; i < perThread; ++i) {
                    const int socket = connectToServer();
                    if (socket < 0) failures.fetch_add(1);
                    ::close(socket);
                }
            });
        }
        for (auto& client : clients) client.join();
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        // Every flow reported reaches the provider before the figures are read.
        const auto settle = Clock::now() + std::chrono::seconds(10);
        while (observed &&
               world.filter()->counters().flowsDelivered - before.flowsDelivered < threads * perThread &&
               Clock::now() < settle) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        const auto after = observed ? world.filter()->counters() : LinuxContentFilterCounters{};
        rusage usageAfter{};
        ::getrusage(RUSAGE_SELF, &usageAfter);
        const auto cpu = [](const rusage& usage) {
            return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                   static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
        };
        // The clients' own system time included; the difference between the
        // two runs is the observer's.
        state.counters["cpuMsPer1000Flows"] = (cpu(usageAfter) - cpu(usageBefore)) * 1000.0 / (threads * perThread / 1000.0);
        state.counters["maxRssMiB"] = static_cast<double>(usageAfter.ru_maxrss) / 1024.0;
        state.counters["fromKernel"] =
            static_cast<double>(after.flowsFromKernel - before.flowsFromKernel) / (threads * perThread);
        rate = threads * perThread / seconds;
        const double delivered = static_cast<double>(after.flowsDelivered - before.flowsDelivered);
        state.counters["flowsPerSecond"] = rate;
        state.counters["attributed"] =
            (delivered - static_cast<double>(after.flowsWithoutOwner - before.flowsWithoutOwner)) / (threads * perThread);
        state.counters["delivered"] = delivered / (threads * perThread);
        state.counters["queued"] = static_cast<double>(after.flowPackets - before.flowPackets) / (threads * perThread);
        state.counters["reused"] = static_cast<double>(after.verdictsReused - before.verdictsReused);
        const auto queuesAfter = queueFigures();
        double lost = 0;
        double ids = 0;
        for (std::size_t i = 0; i < queuesAfter.size() && i < queuesBefore.size(); ++i) {
            lost += static_cast<double>(queuesAfter[i].drops - queuesBefore[i].drops);
            ids += static_cast<double>(queuesAfter[i].ids - queuesBefore[i].ids);
        }
        state.counters["queueDrops"] = lost;
        state.counters["queueIds"] = ids / (threads * perThread);
        state.counters["connectFailures"] = failures.load();
        state.counters["ownerScans"] = static_cast<double>(world.ownerCounts().fromScan);
    }
    world.observe(false, false);
}
BENCHMARK(BM_FlowStorm)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// New UDP sockets that each send one datagram and close at once, as a
// short-lived sender does: the flows are judged after their sockets are
// gone, and every one should still reach the provider with its owner.
void BM_UdpSendThenClose(benchmark::State& state) {
    if (!ready(state)) return;
    auto& world = World::get();
    world.observe(true, false);
    constexpr int sockets = 500;
    for (auto _ : state) {
        const auto before = world.filter()->counters();
        const auto sink = addressB(sinkPort);
        for (int i = 0; i < sockets; ++i) {
            const int socket = ::socket(AF_INET, SOCK_DGRAM, 0);
            ::sendto(socket, "x", 1, 0, reinterpret_cast<const sockaddr*>(&sink), sizeof sink);
            ::close(socket);
        }
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        while (world.filter()->counters().flowsDelivered - before.flowsDelivered < sockets && Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        const auto after = world.filter()->counters();
        const double delivered = static_cast<double>(after.flowsDelivered - before.flowsDelivered);
        state.counters["delivered"] = delivered / sockets;
        state.counters["attributed"] =
            (delivered - static_cast<double>(after.flowsWithoutOwner - before.flowsWithoutOwner)) / sockets;
    }
    world.observe(false, false);
}
BENCHMARK(BM_UdpSendThenClose)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// Small UDP datagrams across the veth for half a second from one or two
// senders; first argument 1 puts the packet path in place, so every packet
// is judged by the provider's handler. Datagrams per second as sent, as the
// peer received them, and as judged.
void BM_PacketPath(benchmark::State& state) {
    if (!ready(state)) return;
    auto& world = World::get();
    world.observe(false, state.range(0) != 0);
    const int senders = static_cast<int>(state.range(1));
    for (auto _ : state) {
        const auto judgedBefore = world.filter() ? world.filter()->counters().packets : 0;
        const auto receivedBefore = world.datagrams.load();
        const auto start = Clock::now();
        std::atomic<std::uint64_t> sent{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < senders; ++t) {
            threads.emplace_back([&] {
                const int socket = ::socket(AF_INET, SOCK_DGRAM, 0);
                const auto sink = addressB(sinkPort);
                ::connect(socket, reinterpret_cast<const sockaddr*>(&sink), sizeof sink);
                const char payload[64] = {};
                std::uint64_t mine = 0;
                while (Clock::now() - start < std::chrono::milliseconds(500)) {
                    for (int i = 0; i < 64; ++i) mine += ::send(socket, payload, sizeof payload, 0) > 0 ? 1 : 0;
                }
                sent += mine;
                ::close(socket);
            });
        }
        for (auto& thread : threads) thread.join();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let the last ones land
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count() - 0.1;
        state.counters["receivedPerSecond"] = (world.datagrams.load() - receivedBefore) / seconds;
        state.counters["sentPerSecond"] = sent / seconds;
        if (world.filter()) state.counters["judgedPerSecond"] = (world.filter()->counters().packets - judgedBefore) / seconds;
    }
    world.observe(false, false);
}
BENCHMARK(BM_PacketPath)->ArgsProduct({{0, 1}, {1, 2}})->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// One TCP connection sending as fast as it can for half a second; argument
// 1 runs both providers (isolation off), 2 the same deciding in the queues.
// Bytes per second as the peer read them.
void BM_TcpBulk(benchmark::State& state) {
    if (!ready(state)) return;
    auto& world = World::get();
    world.observe(state.range(0) != 0, state.range(0) != 0, state.range(0) == 2);
    std::vector<char> payload(1 << 18);
    for (auto _ : state) {
        const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
        const auto address = addressB(bulkPort);
        if (::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            state.SkipWithError("bulk connect failed");
            ::close(socket);
            break;
        }
        const auto before = world.bulkBytes.load();
        const auto start = Clock::now();
        while (Clock::now() - start < std::chrono::milliseconds(500)) {
            if (::send(socket, payload.data(), payload.size(), 0) <= 0) break;
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        state.counters["MiBPerSecond"] = static_cast<double>(world.bulkBytes.load() - before) / seconds / (1 << 20);
        ::close(socket);
    }
    world.observe(false, false);
}
BENCHMARK(BM_TcpBulk)->Arg(0)->Arg(1)->Arg(2)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

// Runs the work on a thread of namespace B, as a container's process would.
template <typename Work>
void inOtherNamespace(Work work) {
    std::thread([&] {
        enter(World::get().otherNamespace());
        work();
    }).join();
}

// Datagrams of 64 bytes, or TCP bulk, for 300 ms from one connected socket:
// per second, as the receiver counted them. From namespace A to B, or (from
// another namespace to the observer) from B to A.
double sendRate(bool datagram, bool fromOther) {
    auto& world = World::get();
    std::atomic<std::uint64_t>& counted =
        datagram ? (fromOther ? world.datagramsA : world.datagrams) : (fromOther ? world.bulkBytesA : world.bulkBytes);
    const auto before = counted.load();
    const auto start = Clock::now();
    const auto send = [&] {
        const int socket = ::socket(AF_INET, datagram ? SOCK_DGRAM : SOCK_STREAM, 0);
        const auto peer = fromOther ? addressA(datagram ? sinkPortA : bulkPortA)
                                    : addressB(datagram ? sinkPort : bulkPort);
        if (::connect(socket, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) == 0) {
            std::vector<char> payload(datagram ? 64 : 1 << 18);
            while (Clock::now() - start < std::chrono::milliseconds(300)) {
                ::send(socket, payload.data(), payload.size(), 0);
            }
        }
        ::close(socket);
    };
    if (fromOther) {
        inOtherNamespace(send);
    } else {
        send();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the last ones land
    return static_cast<double>(counted.load() - before) / 0.3;
}

// The price of the per-packet programs: 64-byte datagrams and TCP bulk from
// this namespace and from another, the observer judging with them and
// without them (the other socket programs attached either way). Interleaved
// rounds; the median rate of each, and its ratio to none (target: 0.97 or
// more).
void BM_PerPacketPrograms(benchmark::State& state) {
    if (!ready(state)) return;
    auto& world = World::get();
    struct Series {
        const char* name;
        bool datagram;
        bool fromOther;
        std::vector<double> without, with;
    };
    Series series[] = {{"udp64", true, false, {}, {}},
                       {"udp64Other", true, true, {}, {}},
                       {"tcpBulk", false, false, {}, {}},
                       {"tcpBulkOther", false, true, {}, {}}};
    for (auto _ : state) {
        for (int round = 0; round < 5; ++round) {
            for (const bool programs : {false, true}) {
                // Loaded afresh each time, so both conditions start alike.
                world.observe(false, false);
                world.attachPrograms(false);
                world.attachPrograms(true);
                world.observe(true, false);
                if (!programs && !world.detachPacketPrograms()) {
                    state.SkipWithError("the per-packet programs could not be detached");
                    return;
                }
                for (Series& one : series) {
                    const double rate = sendRate(one.datagram, one.fromOther);
                    (programs ? one.with : one.without).push_back(rate);
                }
            }
        }
    }
    world.observe(false, false);
    world.attachPrograms(false);
    world.attachPrograms(true);
    for (const Series& one : series) {
        const double without = median(one.without);
        const double with = median(one.with);
        state.counters[std::string(one.name) + "Without"] = without;
        state.counters[std::string(one.name) + "With"] = with;
        state.counters[std::string(one.name) + "Ratio"] = without > 0 ? with / without : 0;
    }
}
BENCHMARK(BM_PerPacketPrograms)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// A TCP connect from another namespace to the observer's: argument 0 no
// observer, 1 a program the kernel knows to be allowed, 2 a program whose
// verdict was forgotten just before (as after a change of its rule): its
// first SYN is held until judged and sent again by the kernel's timer; 3
// after a policy change that left its rule as it was (its verdict kept).
void BM_OtherNamespaceConnect(benchmark::State& state) {
    if (!ready(state)) return;
    auto& world = World::get();
    world.observe(state.range(0) != 0, state.range(0) != 0);
    std::vector<double> samples;
    std::uint64_t failures = 0;
    inOtherNamespace([&] {
        for (auto _ : state) {
            if (state.range(0) == 2) world.filter()->forgetLearnedVerdicts();
            if (state.range(0) == 3) {
                world.filter()->forgetChangedVerdicts([](const std::optional<Uuid>&, bool) { return true; });
            }
            const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
            const linger abort{1, 0};
            ::setsockopt(socket, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
            const auto peer = addressA(bulkPortA);
            const auto start = Clock::now();
            if (::connect(socket, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0) ++failures;
            samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
            ::close(socket);
        }
    });
    percentiles(state, samples);
    state.counters["failures"] = static_cast<double>(failures);
    if (world.filter()) {
        const auto counts = world.filter()->counters();
        state.counters["held"] = static_cast<double>(counts.otherNetworkHeld);
    }
    world.observe(false, false);
}
BENCHMARK(BM_OtherNamespaceConnect)->Arg(0)->Arg(1)->Arg(3)->Iterations(300)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OtherNamespaceConnect)->Arg(2)->Iterations(5)->Unit(benchmark::kMicrosecond);

// The tricks a blocked app played to get out while its identity could not
// be established: a copy of it that made a flow (so the kernel named its
// path), then had its folder renamed (the path leads nowhere), has fork
// children connect and exit at once, and has a child put a datagram into a
// corked socket and exit before the parent uncorks it. Each attempt comes
// right after the learned verdicts were forgotten, so it is judged from the
// queue with its actor gone. 100 of each; how many reached the peer
// (target: none).
void BM_RaceTricks(benchmark::State& state) {
    if (!ready(state)) return;
#ifndef LODESTAR_SIGNED_FLOW_PROBE
    state.SkipWithError("built without the tests' signed flow probe");
#else
    auto& world = World::get();
    world.observe(true, false);
    const fs::path base = fs::temp_directory_path() / ("lodestar-race-" + suffix);
    fs::remove_all(base);
    fs::create_directories(base / "app");
    const fs::path app = base / "app" / "flow_probe";
    fs::copy_file(LODESTAR_SIGNED_FLOW_PROBE, app);
    const std::string peer = testing::VethNamespaces::hostB;
    runIn(world.ownNamespace(), {app.string(), "tcp-connect", peer, std::to_string(serverPort)});
    if (!world.block(true)) {
        state.SkipWithError("the probe did not become a subject");
        fs::remove_all(base);
        return;
    }
    fs::rename(base / "app", base / "moved");
    const std::string moved = (base / "moved" / "flow_probe").string();
    constexpr int tries = 100;
    int childConnected = 0;
    int corkedSent = 0;
    std::uint64_t accepted = 0;
    std::uint64_t delivered = 0;
    for (auto _ : state) {
        const auto acceptedBefore = world.accepted.load();
        for (int i = 0; i < tries; ++i) {
            world.filter()->forgetLearnedVerdicts();
            const std::string said =
                runIn(world.ownNamespace(), {moved, "child-connect-exit", peer, std::to_string(serverPort)});
            if (said.find("\nconnected") != std::string::npos) ++childConnected;
        }
        const auto datagramsBefore = world.datagrams.load();
        for (int i = 0; i < tries; ++i) {
            world.filter()->forgetLearnedVerdicts();
            const std::string said =
                runIn(world.ownNamespace(), {moved, "corked-child-send", peer, std::to_string(sinkPort)});
            if (said == "sent\n") ++corkedSent;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let the last ones land
        accepted = world.accepted.load() - acceptedBefore;
        delivered = world.datagrams.load() - datagramsBefore;
    }
    const auto counts = world.filter()->counters();
    state.counters["forkChildConnected"] = childConnected;
    state.counters["forkChildAccepted"] = static_cast<double>(accepted);
    state.counters["corkedSent"] = corkedSent;
    state.counters["corkedDelivered"] = static_cast<double>(delivered);
    state.counters["verdictsNotLearned"] = static_cast<double>(counts.verdictsNotLearned);
    state.counters["withoutOwner"] = static_cast<double>(counts.flowsWithoutOwner);
    world.block(false);
    world.observe(false, false);
    fs::remove_all(base);
#endif
}
BENCHMARK(BM_RaceTricks)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// From updateFlow of an open connection to the reset arriving at the peer.
void BM_CutLatency(benchmark::State& state) {
    if (!ready(state)) return;
    auto& world = World::get();
    world.observe(true, false);
    world.hold_ = true;
    std::vector<double> samples;
    for (auto _ : state) {
        state.PauseTiming();
        const auto resetsBefore = world.resets.load();
        const int socket = connectToServer();
        // The provider keeps the flow it saw last; hand it back as the
        // platform's flow object.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        const auto flow = std::dynamic_pointer_cast<const NEFilterSocketFlow>(world.lastFlow());
        state.ResumeTiming();
        const auto start = Clock::now();
        if (flow) world.filter()->updateFlow(flow, NEFilterDataVerdict::drop, NETrafficDirection::any);
        while (world.resets.load() == resetsBefore && Clock::now() - start < std::chrono::seconds(2)) {
        }
        const auto at = Clock::time_point(Clock::duration(world.resetAt_.load()));
        samples.push_back(std::chrono::duration<double, std::micro>(at - start).count());
        ::close(socket);
    }
    percentiles(state, samples);
    state.counters["aborted"] = static_cast<double>(world.filter()->counters().socketsAborted);
    state.counters["cut"] = static_cast<double>(world.filter()->counters().flowsCut);
    world.hold_ = false;
    world.observe(false, false);
}
BENCHMARK(BM_CutLatency)->Iterations(200)->Unit(benchmark::kMicrosecond);

// An app with 300 open connections is blocked while another account's
// program holds judged sockets (argument: how many socket and peer pairs,
// each one datagram): how long the block takes, re-evaluation and every cut
// included. Target: at most 5 ms, whatever the other account holds.
void BM_BlockWithRetainedFlows(benchmark::State& state) {
    if (!ready(state)) return;
    auto& world = World::get();
    const int others = static_cast<int>(state.range(0));
    world.observe(true, false);
    world.hold_ = true;
    int filled[2];
    int release[2];
    if (::pipe(filled) != 0 || ::pipe(release) != 0) {
        state.SkipWithError("no pipes");
        return;
    }
    const pid_t filler = ::fork();
    if (filler == 0) {
        // Only system calls from here on: the parent has threads.
        const rlim_t files = static_cast<rlim_t>(others) + 64;
        rlimit limit{files, files};
        ::setrlimit(RLIMIT_NOFILE, &limit);
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
        // Each socket sends to 64 peers (ports): the verdicts are per socket
        // and peer, and the host has fewer free ports than the map has room.
        constexpr int peersPerSocket = 64;
        int made = 0;
        for (int i = 0; i < others / peersPerSocket; ++i) {
            const int socket = ::socket(AF_INET, SOCK_DGRAM, 0);
            if (socket < 0) break;
            for (int peer = 0; peer < peersPerSocket; ++peer) {
                const auto sink = addressB(static_cast<std::uint16_t>(20000 + peer));
                if (::sendto(socket, "x", 1, 0, reinterpret_cast<const sockaddr*>(&sink), sizeof sink) == 1) ++made;
            }
        }
        (void)!::write(filled[1], &made, sizeof made);
        char go = 0;
        (void)!::read(release[0], &go, 1);
        ::_exit(0);
    }
    int made = 0;
    (void)!::read(filled[0], &made, sizeof made);
    std::vector<int> open;
    for (int i = 0; i < 300; ++i) {
        if (const int socket = connectToServer(); socket >= 0) open.push_back(socket);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // every flow seen and retained
    const auto cutBefore = world.filter()->counters().flowsCut;
    double milliseconds = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        const bool blocked = world.block(true);
        milliseconds = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        state.SetIterationTime(milliseconds / 1000.0);
        if (!blocked) state.SkipWithError("the app has no subject");
    }
    state.counters["block_ms"] = milliseconds;
    state.counters["otherJudgedSockets"] = made;
    state.counters["retained"] = static_cast<double>(open.size());
    state.counters["cut"] = static_cast<double>(world.filter()->counters().flowsCut - cutBefore);
    world.block(false);
    for (const int socket : open) ::close(socket);
    (void)!::write(release[1], "x", 1);
    ::waitpid(filler, nullptr, 0);
    for (const int descriptor : {filled[0], filled[1], release[0], release[1]}) ::close(descriptor);
    world.hold_ = false;
    world.observe(false, false);
}
BENCHMARK(BM_BlockWithRetainedFlows)->Arg(0)->Arg(65536)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// Signs a copy of this program and runs that, so that the flows it makes
// resolve to a verified identity as an app's would.
void runSigned(int argc, char** argv) {
    if (std::getenv("LODESTAR_BENCH_SIGNED") != nullptr || ::geteuid() != 0) return;
    const fs::path directory = fs::temp_directory_path() / ("lodestar-bench-" + suffix);
    fs::create_directories(directory);
    const fs::path copy = directory / "content_filter_bench";
    fs::copy_file("/proc/self/exe", copy, fs::copy_options::overwrite_existing);
    const std::string identity = LODESTAR_IDENTITY_DIR;
    if (run({LODESTAR_SIGN_TOOL, "sign", "--identifier", "com.lanternworks.lodestar.bench", "--key",
             identity + "/team.key", "--cert", identity + "/team.pem", "--chain", identity + "/developer-ca.pem",
             copy.string()}) != 0) {
        return;  // measured unsigned instead
    }
    // The signature cache does not keep files changed in the last two
    // seconds; the figures are for a warm cache.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    ::setenv("LODESTAR_BENCH_SIGNED", "1", 1);
    ::setenv("LODESTAR_TRUST_ANCHORS", (identity + "/anchors.pem").c_str(), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        argv[0] = const_cast<char*>(copy.c_str());
        ::execv(copy.c_str(), argv);
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    fs::remove_all(directory);
    std::exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
    (void)argc;
}

}  // namespace
}  // namespace lodestar

int main(int argc, char** argv) {
    lodestar::runSigned(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
