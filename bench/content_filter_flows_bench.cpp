// New flows across the veth, with and without the observer: connect
// latency, a program's first flow beside the floor of a queue that accepts
// everything, a blocked connect, another namespace's connects and the time
// from a cut to the reset at the peer.
#include "bench/content_filter_world.h"

namespace lodestar::content_filter_bench {
namespace {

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


}  // namespace
}  // namespace lodestar::content_filter_bench
