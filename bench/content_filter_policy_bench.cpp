// Policy in the kernel: isolation's drop count, the races a blocked program
// may try, a block of an app with many retained flows beside another
// account's judged sockets, and the administrator's isolation while other
// accounts change their rules.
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


// A change put to the service as a connected client's is: on the control
// queue behind every change sent before it, answered when applied.
NetworkPolicyReply sendChange(NetworkService::Session& session, const NetworkPolicyRequest& request) {
    std::promise<std::string> answered;
    auto answer = answered.get_future();
    session.handleCall(changePolicySelector, XPCArgument{XPCArgument::Kind::data, 0, encodeJson(request)},
                       [&answered](std::string data) { answered.set_value(std::move(data)); });
    auto decoded = decodeJson<NetworkPolicyReply>(answer.get());
    return decoded ? decoded.value() : NetworkPolicyReply{};
}

// A request made from a fresh look, sent again while the policy moved on
// before it arrived (as the console does, three times at most): whether it
// was accepted, how many were sent, and the last reply's detail.
std::tuple<bool, int, std::string> changeAsTheConsoleDoes(World& world, NetworkService::Session& session,
                                            const std::function<NetworkPolicyRequest(const NetworkPolicySnapshot&)>& make) {
    constexpr int attempts = 3;
    for (int attempt = 1;; ++attempt) {
        const auto request = make(world.policy(session.userID()));
        const auto reply = sendChange(session, request);
        const bool moved = reply.policy.revision != request.expectedRevision;
        if (reply.accepted || reply.detail != policyReplyStale || !moved || attempt == attempts) {
            return {reply.accepted, attempt, reply.detail};
        }
    }
}

// The administrator isolates the host and restores it, in rounds, while
// eight other accounts each block and unblock their own app as fast as the
// service answers them (their programs connecting meanwhile, so each block
// has flows to cut), and in rounds between with the accounts idle: how long
// root's isolate takes from its first look to its accepted reply, stale
// replies sent again included. Target: at most a second.
void BM_IsolateWhileAccountsChurn(benchmark::State& state) {
    if (!ready(state)) return;
    auto& world = World::get();
    world.observe(true, true);
    constexpr int accounts = 8;
    constexpr std::uint32_t firstAccount = 61000;
    // Close-on-exec, so no program a helper starts meanwhile keeps the
    // children from seeing the end.
    int stop[2];
    if (::pipe2(stop, O_CLOEXEC) != 0) {
        world.observe(false, false);
        state.SkipWithError("no pipe");
        return;
    }
    std::vector<pid_t> children;
    for (int i = 0; i < accounts; ++i) {
        const pid_t child = ::fork();
        if (child < 0) break;
        if (child == 0) {
            // Only system calls from here on: the parent has threads.
            ::close(stop[1]);
            const uid_t account = firstAccount + static_cast<uid_t>(i);
            if (::setgid(account) != 0 || ::setuid(account) != 0) ::_exit(1);
            pollfd ended{stop[0], POLLIN, 0};
            while (::poll(&ended, 1, 5) == 0) {
                const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
                // Under isolation the SYN is dropped: the connect gives up
                // soon rather than after the kernel's retries.
                timeval patience{0, 100000};
                ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
                // Closed with a reset: no connection waits in TIME_WAIT.
                const linger abort{1, 0};
                ::setsockopt(socket, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
                const auto server = addressB(serverPort);
                ::connect(socket, reinterpret_cast<const sockaddr*>(&server), sizeof server);
                ::close(socket);
            }
            ::_exit(0);
        }
        children.push_back(child);
    }
    ::close(stop[0]);
    if (children.size() != static_cast<std::size_t>(accounts)) {
        ::close(stop[1]);
        for (const pid_t child : children) ::waitpid(child, nullptr, 0);
        world.observe(false, false);
        state.SkipWithError("the accounts' processes could not all be started");
        return;
    }
    const auto endChildren = [&] {
        ::close(stop[1]);
        for (const pid_t child : children) ::waitpid(child, nullptr, 0);
    };

    // Each account's app, once a flow of it was recorded.
    auto& service = *world.service();
    std::vector<Uuid> subjects;
    for (int i = 0; i < accounts; ++i) {
        const std::uint32_t account = firstAccount + static_cast<std::uint32_t>(i);
        std::optional<Uuid> subject;
        for (const auto until = Clock::now() + std::chrono::seconds(10); !subject && Clock::now() < until;) {
            for (const auto& event : service.journal()->snapshot(0, account, networkSnapshotPageLimit).events) {
                if (event.source.policySubjectID) subject = event.source.policySubjectID;
            }
            if (!subject) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (!subject) {
            endChildren();
            world.observe(false, false);
            state.SkipWithError("an account's app was never recorded");
            return;
        }
        subjects.push_back(*subject);
    }

    std::atomic<bool> churning{false};
    std::atomic<bool> ending{false};
    std::atomic<std::uint64_t> accepted{0};
    std::atomic<std::uint64_t> sent{0};
    std::vector<std::thread> churners;
    for (int i = 0; i < accounts; ++i) {
        churners.emplace_back([&, i] {
            NetworkService::Session session(world.service(), firstAccount + static_cast<std::uint32_t>(i));
            bool block = true;
            while (!ending) {
                if (!churning) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    continue;
                }
                const auto [done, tries, detail] = changeAsTheConsoleDoes(world, session, [&](const NetworkPolicySnapshot& seen) {
                    auto request = testing::makeRequest(
                        seen, block ? NetworkPolicyRequest::Action::setAppRule : NetworkPolicyRequest::Action::removeAppRule,
                        systemClock()->now());
                    request.subjectID = subjects[static_cast<std::size_t>(i)];
                    if (block) request.block = NetworkAppBlock::both;
                    return request;
                });
                sent.fetch_add(static_cast<std::uint64_t>(tries));
                if (done) {
                    accepted.fetch_add(1);
                    block = !block;
                }
            }
        });
    }

    NetworkService::Session root(world.service(), 0);
    int refusedStale = 0;
    int refusedOtherwise = 0;
    const auto administrator = [&](NetworkPolicyRequest::Action action) {
        const auto start = Clock::now();
        const auto [done, tries, detail] = changeAsTheConsoleDoes(world, root, [&](const NetworkPolicySnapshot& seen) {
            return testing::makeRequest(seen, action, systemClock()->now());
        });
        if (!done) ++(detail == policyReplyStale ? refusedStale : refusedOtherwise);
        return std::tuple{done, tries, std::chrono::duration<double, std::milli>(Clock::now() - start).count()};
    };
    constexpr int rounds = 10;
    std::vector<double> idle;
    std::vector<double> busy;
    int resent = 0;
    std::uint64_t changesWhileBusy = 0;
    double busySeconds = 0;
    for (auto _ : state) {
        for (int round = 0; round < 2 * rounds; ++round) {
            const bool withChurn = round % 2 == 1;
            const auto acceptedBefore = accepted.load();
            churning = withChurn;
            const auto roundStart = Clock::now();
            // Let the accounts' changes queue up before root asks.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            const auto [isolated, tries, milliseconds] = administrator(NetworkPolicyRequest::Action::isolate);
            (void)isolated;
            resent += tries - 1;
            (withChurn ? busy : idle).push_back(milliseconds);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            churning = false;
            if (withChurn) {
                busySeconds += std::chrono::duration<double>(Clock::now() - roundStart).count();
                changesWhileBusy += accepted.load() - acceptedBefore;
            }
            // Every account's changes answered before the host is restored;
            // root's own two changes a round stay within its allowance.
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
            const auto [restored, restoreTries, restoreMilliseconds] =
                administrator(NetworkPolicyRequest::Action::restoreAll);
            (void)restoreTries;
            (void)restoreMilliseconds;
            if (!restored) {
                // Never leave the host isolated for the benchmarks after this one.
                churning = false;
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                if (!std::get<0>(administrator(NetworkPolicyRequest::Action::restoreAll))) {
                    state.SkipWithError("the host could not be restored");
                    break;
                }
            }
        }
    }
    ending = true;
    for (auto& churner : churners) churner.join();
    endChildren();
    world.observe(false, false);
    const auto percentile = [](std::vector<double> values, double at) {
        std::sort(values.begin(), values.end());
        return values.empty() ? 0.0 : values[static_cast<std::size_t>(at * static_cast<double>(values.size() - 1))];
    };
    state.counters["isolateIdleMsP50"] = percentile(idle, 0.5);
    state.counters["isolateIdleMsMax"] = percentile(idle, 1.0);
    state.counters["isolateChurnMsP50"] = percentile(busy, 0.5);
    state.counters["isolateChurnMsMax"] = percentile(busy, 1.0);
    state.counters["rootResent"] = resent;
    state.counters["rootRefusedStale"] = refusedStale;
    state.counters["rootRefusedOtherwise"] = refusedOtherwise;
    state.counters["accountChangesPerSecond"] = busySeconds > 0 ? static_cast<double>(changesWhileBusy) / busySeconds : 0;
    state.counters["accountRequests"] = static_cast<double>(sent.load());
}
BENCHMARK(BM_IsolateWhileAccountsChurn)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();


}  // namespace
}  // namespace lodestar::content_filter_bench
