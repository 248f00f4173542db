// Policy in the kernel: isolation's drop count, the races a blocked program
// may try, and a block of an app with many retained flows beside another
// account's judged sockets.
#include "bench/content_filter_world.h"

namespace lodestar::content_filter_bench {
namespace {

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


}  // namespace
}  // namespace lodestar::content_filter_bench
