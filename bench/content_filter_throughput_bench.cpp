// What the observer costs the traffic: a storm of new flows, datagrams sent
// and closed, the packet path with and without the packet provider, TCP
// bulk, the per-packet programs and counting traffic.
#include "bench/content_filter_world.h"

#include <span>

namespace lodestar::content_filter_bench {
namespace {

// New flows from four threads as fast as they connect, without and with the
// observer: the rate, and whether every flow reached the provider with an
// owner and none was lost.
void BM_FlowStorm(benchmark::State& state) {
    if (!ready(state)) return;
    auto& world = World::get();
    const bool observed = state.range(0) != 0;
    const auto threadsBefore = processThreads();
    world.observe(observed, false);
    constexpr int threads = 4;
    constexpr int perThread = 5000;
    double rate = 0;
    // The observer's first flow is queued; the storm is of a known program.
    if (observed) ::close(connectToServer());
    // The observer's own threads: those it started (none without it).
    std::vector<pid_t> observerThreads;
    std::ranges::set_difference(processThreads(), threadsBefore, std::back_inserter(observerThreads));
    for (auto _ : state) {
        rusage usageBefore{};
        ::getrusage(RUSAGE_SELF, &usageBefore);
        const ThreadsCpu observerBefore = threadsCpu(observerThreads);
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
        // What the observer's threads spent per flow it recorded: reading the
        // reports, attributing and journalling; the kernel programs' share
        // runs in the clients' threads and is not in it.
        const ThreadsCpu observerAfter = threadsCpu(observerThreads);
        const double recorded = std::max(1.0, static_cast<double>(after.flowsDelivered - before.flowsDelivered));
        state.counters["observerThreads"] = static_cast<double>(observerThreads.size());
        state.counters["observerCpuUsPerFlow"] = (observerAfter.nanoseconds - observerBefore.nanoseconds) / 1000.0 / recorded;
        const double ticks = (observerAfter.userTicks - observerBefore.userTicks) +
                             (observerAfter.systemTicks - observerBefore.systemTicks);
        state.counters["observerUserShare"] = ticks > 0 ? (observerAfter.userTicks - observerBefore.userTicks) / ticks : 0;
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


// Rates of one kind of traffic under two conditions, taken in interleaved
// rounds, so that the machine's drift falls on both alike.
struct RateSeries {
    const char* name;
    bool datagram;
    bool fromOther;
    std::vector<double> off, on;
};

// One round of every series under the condition.
void measureRound(std::span<RateSeries> series, bool on) {
    for (RateSeries& one : series) (on ? one.on : one.off).push_back(sendRate(one.datagram, one.fromOther));
}

// Each series' medians, as <name><offLabel> and <name><onLabel>, and their
// ratio as <name>Ratio.
void reportRates(benchmark::State& state, std::span<const RateSeries> series, const char* offLabel,
                 const char* onLabel) {
    for (const RateSeries& one : series) {
        const double off = median(one.off);
        const double on = median(one.on);
        state.counters[std::string(one.name) + offLabel] = off;
        state.counters[std::string(one.name) + onLabel] = on;
        state.counters[std::string(one.name) + "Ratio"] = off > 0 ? on / off : 0;
    }
}

// The price of the per-packet programs: 64-byte datagrams and TCP bulk from
// this namespace and from another, the observer judging with them and
// without them (the other socket programs attached either way). Interleaved
// rounds; the median rate of each, and its ratio to none (target: 0.97 or
// more).
void BM_PerPacketPrograms(benchmark::State& state) {
    if (!ready(state)) return;
    auto& world = World::get();
    RateSeries series[] = {{"udp64", true, false, {}, {}},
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
                measureRound(series, programs);
            }
        }
    }
    world.observe(false, false);
    world.attachPrograms(false);
    world.attachPrograms(true);
    reportRates(state, series, "Without", "With");
}
BENCHMARK(BM_PerPacketPrograms)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// TCP bulk and 64-byte datagrams without the observer and with both
// providers (isolation off), in interleaved rounds: the median of each and the ratio
// (targets: TCP 0.97 or more, datagrams 0.95 or more). Argument 1: on a host
// that already tracks connections (as any stateful firewall makes it), a
// rule that needs the connection tracker stands in both conditions, so the
// tracker's own cost, which the observer's connection marks bring to a host
// without one, falls on both alike.
void BM_ThroughputSideBySide(benchmark::State& state) {
    if (!ready(state)) return;
    auto& world = World::get();
    const bool tracked = state.range(0) != 0;
    const std::vector<std::string> trackingRule = {"-w", "-t", "filter", "OUTPUT", "-m", "conntrack", "--ctstate",
                                                   "INVALID", "-j", "DROP"};
    const auto tracking = [&](const char* change) {
        std::vector<std::string> command = {"/usr/sbin/iptables"};
        command.insert(command.end(), trackingRule.begin(), trackingRule.begin() + 3);
        command.push_back(change);
        command.insert(command.end(), trackingRule.begin() + 3, trackingRule.end());
        return run(command) == 0;
    };
    if (tracked && !tracking("-A")) {
        state.SkipWithError("no connection-tracking rule could be added in the benchmark's namespace");
        return;
    }
    RateSeries series[] = {{"tcpBulk", false, false, {}, {}}, {"udp64", true, false, {}, {}}};
    for (auto _ : state) {
        for (int round = 0; round < 11; ++round) {
            for (const bool observed : {false, true}) {
                world.observe(observed, observed);
                measureRound(series, observed);
            }
        }
    }
    world.observe(false, false);
    if (tracked) tracking("-D");
    reportRates(state, series, "None", "Observed");
}
BENCHMARK(BM_ThroughputSideBySide)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Connects per second from four threads, each connection closed at once;
// failed connects are counted in `failures` and not in the rate. With the
// observer, returns once it has recorded every flow, so that what follows
// does not share the machine with its backlog.
double stormRate(int perThread, std::atomic<int>& failures) {
    auto& world = World::get();
    constexpr int threads = 4;
    const auto deliveredBefore = world.filter() ? world.filter()->counters().flowsDelivered : 0;
    const auto start = Clock::now();
    std::vector<std::thread> clients;
    std::atomic<int> made{0};
    for (int t = 0; t < threads; ++t) {
        clients.emplace_back([perThread, &made, &failures] {
            for (int i = 0; i < perThread; ++i) {
                const int socket = connectToServer();
                if (socket < 0) {
                    failures.fetch_add(1);
                    continue;
                }
                made.fetch_add(1);
                ::close(socket);
            }
        });
    }
    for (auto& client : clients) client.join();
    const double rate = made.load() / std::chrono::duration<double>(Clock::now() - start).count();
    const auto settle = Clock::now() + std::chrono::seconds(10);
    while (world.filter() && world.filter()->counters().flowsDelivered - deliveredBefore < static_cast<std::uint64_t>(made.load()) &&
           Clock::now() < settle) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return rate;
}

// 64-byte datagrams per second as the peer received them, from two senders
// each naming the peer on every datagram (`sendto`) for 300 ms.
double floodRate() {
    auto& world = World::get();
    const auto before = world.datagrams.load();
    const auto start = Clock::now();
    std::vector<std::thread> senders;
    for (int t = 0; t < 2; ++t) {
        senders.emplace_back([start] {
            const int socket = ::socket(AF_INET, SOCK_DGRAM, 0);
            if (socket < 0) return;
            const auto sink = addressB(sinkPort);
            const char payload[64] = {};
            while (Clock::now() - start < std::chrono::milliseconds(300)) {
                for (int i = 0; i < 64; ++i) {
                    ::sendto(socket, payload, sizeof payload, 0, reinterpret_cast<const sockaddr*>(&sink), sizeof sink);
                }
            }
            ::close(socket);
        });
    }
    for (auto& sender : senders) sender.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the last ones land
    return static_cast<double>(world.datagrams.load() - before) / 0.3;
}

// The known-program connect storm and the two-sender datagram flood without
// the observer and with both providers (isolation off), in interleaved
// rounds: medians and ratios (targets: storm 0.9 or more, flood 0.95 or more).
void BM_StormAndFloodSideBySide(benchmark::State& state) {
    if (!ready(state)) return;
    auto& world = World::get();
    std::vector<double> stormNone, stormObserved, floodNone, floodObserved;
    std::atomic<int> failures{0};
    for (auto _ : state) {
        for (int round = 0; round < 9; ++round) {
            for (const bool observed : {false, true}) {
                world.observe(observed, observed);
                // The program's first flow is queued; the storm is of a known program.
                if (observed) ::close(connectToServer());
                (observed ? stormObserved : stormNone).push_back(stormRate(2500, failures));
                (observed ? floodObserved : floodNone).push_back(floodRate());
            }
        }
    }
    world.observe(false, false);
    const auto ratio = [](double on, double off) { return off > 0 ? on / off : 0; };
    state.counters["stormNone"] = median(stormNone);
    state.counters["stormObserved"] = median(stormObserved);
    state.counters["stormRatio"] = ratio(median(stormObserved), median(stormNone));
    state.counters["floodNone"] = median(floodNone);
    state.counters["floodObserved"] = median(floodObserved);
    state.counters["floodRatio"] = ratio(median(floodObserved), median(floodNone));
    state.counters["connectFailures"] = failures.load();
}
BENCHMARK(BM_StormAndFloodSideBySide)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The price of counting traffic per app: 64-byte datagrams and TCP bulk
// from this namespace, the observer running, with the kernel's counting
// paused and on, in interleaved rounds; the median rate of each and its
// ratio (target: 0.97 or more). Also what reading every counter costs.
void BM_TrafficCounting(benchmark::State& state) {
    if (!ready(state)) return;
    auto& world = World::get();
    world.observe(true, false);
    RateSeries series[] = {{"udp64", true, false, {}, {}}, {"tcpBulk", false, false, {}, {}}};
    std::vector<double> readMicroseconds;
    std::size_t counters = 0;
    for (auto _ : state) {
        // Eleven rounds: a 300 ms window's rate varies by a few per cent.
        for (int round = 0; round < 11; ++round) {
            for (const bool counting : {false, true}) {
                world.pauseTrafficCounting(!counting);
                measureRound(series, counting);
            }
            const auto start = Clock::now();
            counters = world.trafficCounts().value_or(std::vector<NEFilterTrafficCount>{}).size();
            readMicroseconds.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        }
    }
    world.pauseTrafficCounting(false);
    world.observe(false, false);
    reportRates(state, series, "Paused", "Counting");
    state.counters["readMicroseconds"] = median(readMicroseconds);
    state.counters["counters"] = static_cast<double>(counters);
}
BENCHMARK(BM_TrafficCounting)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();


}  // namespace
}  // namespace lodestar::content_filter_bench
