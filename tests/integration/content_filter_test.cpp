// The network daemon on this machine's content filter, inside two network
// namespaces joined by a veth pair that each test makes and removes: real
// flows are recorded with their owners, block rules cut and refuse them,
// isolation drops what crosses the veth, and a killed daemon fails open.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/json_reader.h"
#include "network/network_records.h"
#include "platform/code_signing/linux/dpkg_package_source.h"
#include "tests/support/child_process.h"
#include "tests/support/temporary_directory.h"
#include "tests/support/test_cgroup.h"
#include "tests/support/veth_namespaces.h"

namespace lodestar {
namespace {

namespace fs = std::filesystem;
using testing::ChildProcess;
using testing::ChildResult;
using testing::runToCompletion;
using testing::VethNamespaces;
using namespace std::chrono_literals;

constexpr const char* ip = VethNamespaces::ip;
constexpr const char* probeIdentifier = "com.lanternworks.lodestar.flowprobe";
constexpr const char* unsignedProbe = LODESTAR_UNSIGNED_FLOW_PROBE;
constexpr const char* hostA = VethNamespaces::hostA;
constexpr const char* hostB = VethNamespaces::hostB;
constexpr const char* hostB6 = VethNamespaces::hostB6;

template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

class ContentFilterOnLinux : public ::testing::Test {
protected:
    testing::TemporaryDirectory directory;
    std::string runtime = (directory.path() / "run").string();
    std::unique_ptr<testing::TestCgroup> cgroup;
    std::unique_ptr<VethNamespaces> namespaces;
    std::string nsA;
    std::string nsB;
    std::string vethA;

    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to make network namespaces and netfilter rules";
        if (!fs::exists(ip)) GTEST_SKIP() << "needs iproute2";
        // The daemon's socket programs see this test's processes only.
        cgroup = std::make_unique<testing::TestCgroup>(directory.path());
        ASSERT_TRUE(cgroup->ok()) << cgroup->error();
        namespaces = std::make_unique<VethNamespaces>(std::to_string(::getpid()));
        ASSERT_TRUE(namespaces->ok) << namespaces->error;
        nsA = namespaces->nsA;
        nsB = namespaces->nsB;
        vethA = namespaces->vethA;
    }

    // Set by a test before it starts the daemon.
    std::vector<std::string> daemonSettings;
    std::vector<std::string> environment() const {
        std::vector<std::string> all = {"LODESTAR_RUNTIME_DIR=" + runtime,
                                        "LODESTAR_TRUST_ANCHORS=" + std::string(LODESTAR_IDENTITY_DIR) + "/anchors.pem",
                                        "LODESTAR_CGROUP=" + cgroup->path()};
        all.insert(all.end(), daemonSettings.begin(), daemonSettings.end());
        return all;
    }
    std::unique_ptr<ChildProcess> in(const std::string& ns, const std::string& program,
                                     const std::vector<std::string>& arguments) {
        std::vector<std::string> all = {"netns", "exec", ns, program};
        all.insert(all.end(), arguments.begin(), arguments.end());
        return std::make_unique<ChildProcess>(ip, all, environment(), directory.path().string());
    }
    std::string run(const std::string& ns, const std::string& program, const std::vector<std::string>& arguments) {
        return in(ns, program, arguments)->wait(20s).standardOutput;
    }
    std::unique_ptr<ChildProcess> probe(const std::string& ns, const std::vector<std::string>& arguments) {
        return in(ns, LODESTAR_SIGNED_FLOW_PROBE, arguments);
    }
    std::string probeOnce(const std::string& ns, const std::vector<std::string>& arguments) {
        return run(ns, LODESTAR_SIGNED_FLOW_PROBE, arguments);
    }
    static bool says(const ChildProcess& process, const std::string& line) {
        return process.output().find(line + "\n") != std::string::npos;
    }

    std::optional<NetworkObservationSnapshot> snapshot() {
        const auto polled = runToCompletion(LODESTAR_SIGNED_CONSOLE, {"network", "--json"}, environment(),
                                            directory.path().string());
        if (polled.exitStatus != 0) return std::nullopt;
        auto page = decodeJson<NetworkObservationSnapshot>(polled.standardOutput.substr(0, polled.standardOutput.find('\n')));
        if (!page.ok()) return std::nullopt;
        return page.value();
    }
    ChildResult console(const std::vector<std::string>& arguments) {
        return runToCompletion(LODESTAR_SIGNED_CONSOLE, arguments, environment(), directory.path().string());
    }
    // The daemon in namespace A, once both providers are ready.
    std::unique_ptr<ChildProcess> startDaemon() {
        auto daemon = in(nsA, LODESTAR_SIGNED_NETWORK_DAEMON, {});
        const bool ready = eventually([&] {
            const auto page = snapshot();
            return page && page->state == NetworkSensorState::observing && page->policy && page->policy->packetReady;
        });
        EXPECT_TRUE(ready) << "the daemon did not become ready";
        return daemon;
    }
    // The probe's events toward a remote port, in order.
    std::vector<NetworkConnectionEvent> eventsTo(const std::string& port, NetworkFlowDirection direction) {
        std::vector<NetworkConnectionEvent> found;
        if (const auto page = snapshot()) {
            for (const auto& event : page->events) {
                const bool ours = event.source.signingID == std::optional<std::string>(probeIdentifier);
                const auto& eventPort = direction == NetworkFlowDirection::outgoing ? event.remotePort : event.localPort;
                if (ours && event.direction == direction && eventPort == std::optional<std::string>(port)) {
                    found.push_back(event);
                }
            }
        }
        return found;
    }
    std::string rules(const std::string& table) { return run(nsA, "/usr/sbin/iptables", {"-w", "-t", table, "-S"}); }

    // Blocks the probe app's outgoing flows, once a first flow of it to a
    // server in B on port 9000 has made it a policy subject.
    void blockProbe() {
        ASSERT_EQ(probeOnce(nsA, {"tcp-connect", hostB, "9000"}), "connected\n");
        ASSERT_TRUE(eventually([&] { return !eventsTo("9000", NetworkFlowDirection::outgoing).empty(); }));
        const auto subject = eventsTo("9000", NetworkFlowDirection::outgoing)[0].source.policySubjectID;
        ASSERT_TRUE(subject.has_value());
        const auto blocked = console({"policy", "block", subject->text(), "--direction", "outgoing"});
        ASSERT_EQ(blocked.exitStatus, 0) << blocked.standardOutput << blocked.standardError;
    }
    // A file whose appearance ends a udp-count probe.
    std::string trigger(const std::string& name) const { return (directory.path() / name).string(); }
    static void pull(const std::string& trigger) { std::ofstream(trigger).put('x'); }
    static bool allBlocked(const std::vector<NetworkConnectionEvent>& events) {
        return std::all_of(events.begin(), events.end(), [](const auto& event) { return event.blockedByAppRule; });
    }
    // Packets namespace A's queues have handed out so far.
    std::uint64_t queuedPackets() {
        std::istringstream table(run(nsA, "/usr/bin/cat", {"/proc/net/netfilter/nfnetlink_queue"}));
        std::uint64_t total = 0;
        std::string line;
        while (std::getline(table, line)) {
            std::istringstream fields(line);
            std::uint64_t number, port, waiting, mode, range, dropped, userDropped, ids;
            if (fields >> number >> port >> waiting >> mode >> range >> dropped >> userDropped >> ids) total += ids;
        }
        return total;
    }
    std::uint64_t droppedPackets() {
        const auto page = snapshot();
        return page && page->policy ? page->policy->droppedPackets : 0;
    }
};

TEST_F(ContentFilterOnLinux, RecordsEachFlowOnceWithTheVerifiedIdentityOfItsOwner) {
    auto daemon = startDaemon();
    auto server = probe(nsB, {"tcp-serve", "9000", "3"});
    ASSERT_TRUE(eventually([&] { return says(*server, "listening"); }));

    // The host learns a name for B from the answer to a query it sent: a
    // flow to B made after the answer arrived carries it. An answer nobody
    // asked for names nothing.
    EXPECT_EQ(run(nsB, LODESTAR_SIGNED_FLOW_PROBE, {"dns-answer", hostA, "login.bank.example", hostB}), "answered\n");
    auto resolver = probe(nsB, {"dns-serve", "server.example", hostB});
    ASSERT_TRUE(eventually([&] { return says(*resolver, "listening"); }));
    EXPECT_EQ(probeOnce(nsA, {"dns-query", hostB, "server.example"}), "answered\n");
    EXPECT_TRUE(eventually([&] {
        probeOnce(nsA, {"udp-send", hostB, "9150", "1"});
        const auto named = eventsTo("9150", NetworkFlowDirection::outgoing);
        return !named.empty() && named.back().hostname == std::optional<std::string>("server.example");
    }));
    EXPECT_EQ(probeOnce(nsA, {"tcp-connect", hostB, "9000"}), "connected\n");
    EXPECT_EQ(probeOnce(nsA, {"tcp-connect", hostB6, "9000"}), "connected\n");
    // A socket bound to its device is found as well.
    EXPECT_EQ(probeOnce(nsA, {"tcp-connect-via", vethA, hostB, "9000"}), "connected\n");
    EXPECT_EQ(probeOnce(nsA, {"udp-send", hostB, "9100", "5"}), "sent\n");
    auto listener = probe(nsA, {"tcp-serve", "9200", "1"});
    ASSERT_TRUE(eventually([&] { return says(*listener, "listening"); }));
    EXPECT_EQ(run(nsB, LODESTAR_SIGNED_FLOW_PROBE, {"tcp-connect", hostA, "9200"}), "connected\n");

    ASSERT_TRUE(eventually([&] { return eventsTo("9000", NetworkFlowDirection::outgoing).size() == 3; }))
        << console({"network"}).standardOutput;
    const auto outgoing = eventsTo("9000", NetworkFlowDirection::outgoing);
    EXPECT_EQ(outgoing[0].remoteAddress, hostB);
    EXPECT_EQ(outgoing[0].localAddress, hostA);
    EXPECT_EQ(outgoing[0].addressFamily, "IPv4");
    EXPECT_EQ(outgoing[0].transport, "TCP");
    EXPECT_TRUE(outgoing[0].source.signatureVerified);
    EXPECT_TRUE(outgoing[0].source.policySubjectID.has_value());
    EXPECT_EQ(outgoing[0].attribution, NetworkConnectionEvent::Attribution::sourceApp);
    EXPECT_FALSE(outgoing[0].blockedByAppRule);
    EXPECT_EQ(outgoing[0].hostname, "server.example");
    EXPECT_EQ(outgoing[1].remoteAddress, hostB6);
    EXPECT_EQ(outgoing[1].addressFamily, "IPv6");
    EXPECT_EQ(outgoing[1].hostname, std::nullopt) << "no answer named this address";
    EXPECT_TRUE(outgoing[2].source.signatureVerified);
    EXPECT_EQ(outgoing[2].remoteAddress, hostB);

    // Five datagrams from one socket to one peer are one flow (all were
    // judged before the probe, which waits for an answer, ended).
    ASSERT_EQ(eventsTo("9100", NetworkFlowDirection::outgoing).size(), 1u);
    EXPECT_EQ(eventsTo("9100", NetworkFlowDirection::outgoing)[0].transport, "UDP");

    // An inbound connection belongs to the listening process.
    ASSERT_TRUE(eventually([&] { return eventsTo("9200", NetworkFlowDirection::incoming).size() == 1; }));
    EXPECT_EQ(eventsTo("9200", NetworkFlowDirection::incoming)[0].source.pid, listener->pid());
    EXPECT_EQ(eventsTo("9200", NetworkFlowDirection::incoming)[0].remoteAddress, hostB);

    daemon->signal(SIGTERM);
    EXPECT_EQ(daemon->wait().exitStatus, 0);
    for (const char* table : {"mangle", "filter", "security"}) {
        EXPECT_EQ(rules(table).find("LODESTAR"), std::string::npos) << "rules left in " << table << " after a stop";
    }
}

TEST_F(ContentFilterOnLinux, ABlockCutsTheOpenConnectionAndRefusesTheNextOneUntilUnblocked) {
    auto daemon = startDaemon();
    auto server = probe(nsB, {"tcp-serve", "9000", "3"});
    ASSERT_TRUE(eventually([&] { return says(*server, "listening"); }));
    auto held = probe(nsA, {"tcp-hold", hostB, "9000"});
    ASSERT_TRUE(eventually([&] { return says(*held, "connected") && says(*server, "accepted"); }));
    ASSERT_TRUE(eventually([&] { return eventsTo("9000", NetworkFlowDirection::outgoing).size() == 1; }));
    const auto subject = eventsTo("9000", NetworkFlowDirection::outgoing)[0].source.policySubjectID;
    ASSERT_TRUE(subject.has_value());

    const auto blocked = console({"policy", "block", subject->text(), "--direction", "outgoing"});
    ASSERT_EQ(blocked.exitStatus, 0) << blocked.standardOutput << blocked.standardError;
    // Cut before the reply: the connection is already gone from the socket table.
    EXPECT_EQ(run(nsA, "/usr/bin/ss", {"-Htn", "state", "established", "dport", "=", ":9000"}), "");
    // The local socket was aborted and the peer got a reset.
    EXPECT_TRUE(eventually([&] { return says(*held, "ended ECONNABORTED"); })) << held->output();
    EXPECT_TRUE(eventually([&] { return says(*server, "ended ECONNRESET"); })) << server->output();

    // The next connect is refused at once, in the kernel (a timeout would
    // say so otherwise), and is one blocked event.
    EXPECT_EQ(probeOnce(nsA, {"tcp-connect", hostB, "9000"}), "failed EPERM\n");
    ASSERT_TRUE(eventually([&] { return eventsTo("9000", NetworkFlowDirection::outgoing).size() == 2; }));
    EXPECT_TRUE(eventsTo("9000", NetworkFlowDirection::outgoing)[1].blockedByAppRule);
    EXPECT_EQ(snapshot()->policy->blockedAttempts, 1u);

    ASSERT_EQ(console({"policy", "unblock", subject->text()}).exitStatus, 0);
    EXPECT_EQ(probeOnce(nsA, {"tcp-connect", hostB, "9000"}), "connected\n");
}

// The verdict waits (the daemon is held) until the app's socket is closed,
// or the process that connected has exited or run another program: the
// flow is still judged by the owner and program of the moment it acted.
// In the queues: in the kernel a known program is decided as it acts.
TEST_F(ContentFilterOnLinux, ABlockedAppIsJudgedAsItWasWhenItActed) {
    daemonSettings = {"LODESTAR_DECIDE_IN_QUEUES=1"};
    auto daemon = startDaemon();
    auto server = probe(nsB, {"tcp-serve", "9000", "1"});
    const std::string counted = trigger("counted-9400");
    auto counter = probe(nsB, {"udp-count", "9400", counted});
    ASSERT_TRUE(eventually([&] { return says(*server, "listening") && says(*counter, "listening"); }));
    blockProbe();

    daemon->signal(SIGSTOP);
    EXPECT_EQ(probeOnce(nsA, {"udp-send-close", hostB, "9400"}), "sent\n");
    auto exited = probe(nsA, {"child-connect-exit", hostB, "9000"});
    auto execed = probe(nsA, {"child-connect-exec", hostB, "9000"});
    const bool actorsGone = eventually([&] { return says(*exited, "child gone") && says(*execed, "child execed"); });
    daemon->signal(SIGCONT);
    ASSERT_TRUE(actorsGone) << exited->output() << execed->output();

    for (auto* app : {exited.get(), execed.get()}) {
        EXPECT_TRUE(eventually([&] { return app->output().find("failed ") != std::string::npos; })) << app->output();
        EXPECT_FALSE(says(*app, "connected"));
    }
    ASSERT_TRUE(eventually([&] { return eventsTo("9000", NetworkFlowDirection::outgoing).size() == 3; }))
        << console({"network"}).standardOutput;
    const auto connects = eventsTo("9000", NetworkFlowDirection::outgoing);
    EXPECT_TRUE(connects[1].blockedByAppRule && connects[2].blockedByAppRule);
    EXPECT_TRUE(connects[1].source.signatureVerified && connects[2].source.signatureVerified);
    const auto datagrams = eventsTo("9400", NetworkFlowDirection::outgoing);
    ASSERT_EQ(datagrams.size(), 1u);
    EXPECT_TRUE(datagrams[0].blockedByAppRule);
    EXPECT_EQ(datagrams[0].transport, "UDP");
    // Judged and dropped: the datagram never reached the peer.
    pull(counted);
    EXPECT_TRUE(eventually([&] { return says(*counter, "received 0"); })) << counter->output();
}

// A program is the file its exec loaded. Pointing the exe link at another
// signed program afterwards changes nothing: the connect is refused in the
// kernel and recorded as the blocked app. A short-lived actor of a copy
// whose folder was renamed after it started (so the path the kernel named
// leads nowhere) is still identified, through the parent that runs the same
// file, and nothing is learned as allowed for it.
TEST_F(ContentFilterOnLinux, AProgramIsTheFileItsExecLoadedWhateverItDoesLater) {
    const fs::path folder = directory.path() / "app";
    fs::create_directory(folder);
    fs::copy_file(LODESTAR_SIGNED_FLOW_PROBE, folder / "flow_probe");
    auto daemon = startDaemon();
    auto server = probe(nsB, {"tcp-serve", "9000", "4"});
    ASSERT_TRUE(eventually([&] { return says(*server, "listening"); }));
    const std::string go = trigger("go-9000");
    auto parent = in(nsA, (folder / "flow_probe").string(), {"child-connect-exit-on", go, hostB, "9000"});
    ASSERT_TRUE(eventually([&] { return says(*parent, "ready"); }));
    blockProbe();
    fs::rename(folder, directory.path() / "moved");

    // Judged while its actor is gone and its path is stale.
    daemon->signal(SIGSTOP);
    pull(go);
    const bool gone = eventually([&] { return says(*parent, "child gone"); });
    daemon->signal(SIGCONT);
    ASSERT_TRUE(gone) << parent->output();
    EXPECT_TRUE(eventually([&] { return parent->output().find("failed ") != std::string::npos; }))
        << parent->output();
    EXPECT_FALSE(says(*parent, "connected"));
    ASSERT_TRUE(eventually([&] { return eventsTo("9000", NetworkFlowDirection::outgoing).size() == 2; }))
        << console({"network"}).standardOutput;
    EXPECT_TRUE(eventsTo("9000", NetworkFlowDirection::outgoing)[1].blockedByAppRule);
    // Nothing was learned as allowed: the copy's next connect is refused too.
    EXPECT_EQ(run(nsA, (directory.path() / "moved" / "flow_probe").string(), {"tcp-connect", hostB, "9000"}).rfind(
                  "failed ", 0),
              0u);

    const auto repointed = probeOnce(nsA, {"repoint-connect", LODESTAR_EXE_LINK_REPOINTER, LODESTAR_SIGNED_CONSOLE,
                                           hostB, "9000"});
    EXPECT_EQ(repointed, "repointed\nfailed EPERM\n");
    ASSERT_TRUE(eventually([&] { return eventsTo("9000", NetworkFlowDirection::outgoing).size() == 4; }))
        << console({"network"}).standardOutput;
    auto afterBlock = eventsTo("9000", NetworkFlowDirection::outgoing);
    afterBlock.erase(afterBlock.begin());
    EXPECT_TRUE(allBlocked(afterBlock));
    // Only the connect made before the block reached the server.
    EXPECT_EQ(server->output().find("accepted"), server->output().rfind("accepted")) << server->output();
}

// A program known to be blocked may open no socket of another IP protocol
// (UDP-Lite, ICMP echo): each is refused at its creation and recorded once
// as a blocked attempt with no peer.
TEST_F(ContentFilterOnLinux, ABlockedProgramOpensNoSocketOfAnotherProtocol) {
    // Ping sockets for root in namespace A, as systemd opens them to every group.
    run(nsA, "/bin/sh", {"-c", "echo 0 0 > /proc/sys/net/ipv4/ping_group_range"});
    auto daemon = startDaemon();
    auto server = probe(nsB, {"tcp-serve", "9000", "2"});
    ASSERT_TRUE(eventually([&] { return says(*server, "listening"); }));
    EXPECT_EQ(probeOnce(nsA, {"other-send", "udplite", hostB, "9050"}), "sent\n");
    EXPECT_EQ(probeOnce(nsA, {"other-send", "icmp", hostB, "0"}), "sent\n");
    blockProbe();
    // Its next connect is refused, and the kernel knows it is blocked.
    EXPECT_EQ(probeOnce(nsA, {"tcp-connect", hostB, "9000"}).rfind("failed ", 0), 0u);

    const std::vector<std::vector<std::string>> sends = {
        {"other-send", "udplite", hostB, "9050"},
        {"other-send", "udplite", hostB6, "9050"},
        {"other-send", "icmp", hostB, "0"},
    };
    for (const auto& send : sends) EXPECT_EQ(probeOnce(nsA, send), "failed EPERM\n") << send[1] << " " << send[2];
    ASSERT_TRUE(eventually([&] { return eventsTo("0", NetworkFlowDirection::outgoing).size() == sends.size(); }))
        << console({"network"}).standardOutput;
    EXPECT_TRUE(allBlocked(eventsTo("0", NetworkFlowDirection::outgoing)));
    EXPECT_EQ(eventsTo("9050", NetworkFlowDirection::outgoing).size(), 0u) << "other protocols are not flows";
}

// Each socket's flow is judged on its own: a second process's socket that
// reuses another's UDP addresses and ports, a socket carrying the mark the
// rules once trusted, and a blocked socket that keeps sending (one record).
TEST_F(ContentFilterOnLinux, EverySocketIsJudgedAndNoMarkSkipsJudgement) {
    auto daemon = startDaemon();
    EXPECT_NE(rules("mangle").find("-m bpf"), std::string::npos) << "outbound flows are not judged per socket";
    auto server = probe(nsB, {"tcp-serve", "9000", "1"});
    const std::string counted = trigger("counted-9500");
    auto counter = probe(nsB, {"udp-count", "9500", counted});
    ASSERT_TRUE(eventually([&] { return says(*server, "listening") && says(*counter, "listening"); }));
    EXPECT_EQ(run(nsA, unsignedProbe, {"udp-send-from", "9501", hostB, "9500"}), "sent\n");
    ASSERT_TRUE(eventually([&] { return says(*counter, "got 1"); })) << counter->output();
    blockProbe();

    EXPECT_EQ(probeOnce(nsA, {"udp-send-from", "9501", hostB, "9500"}), "sent\n");
    EXPECT_EQ(probeOnce(nsA, {"tcp-connect-marked", "0x10000000", hostB, "9000"}).rfind("failed ", 0), 0u);
    EXPECT_EQ(probeOnce(nsA, {"udp-send", hostB, "9600", "50"}), "sent\n");

    ASSERT_TRUE(eventually([&] { return eventsTo("9500", NetworkFlowDirection::outgoing).size() == 1; }));
    EXPECT_TRUE(eventsTo("9500", NetworkFlowDirection::outgoing)[0].blockedByAppRule);
    ASSERT_TRUE(eventually([&] { return eventsTo("9000", NetworkFlowDirection::outgoing).size() == 2; }));
    EXPECT_TRUE(eventsTo("9000", NetworkFlowDirection::outgoing)[1].blockedByAppRule);
    ASSERT_TRUE(eventually([&] { return eventsTo("9600", NetworkFlowDirection::outgoing).size() == 1; }));
    EXPECT_TRUE(allBlocked(eventsTo("9600", NetworkFlowDirection::outgoing)));
    EXPECT_EQ(snapshot()->policy->blockedAttempts, 3u);
    // Only the unsigned process's datagram reached the peer.
    pull(counted);
    EXPECT_TRUE(eventually([&] { return says(*counter, "received 1"); })) << counter->output();

    // Unblocked, the app's next socket is judged afresh and passes.
    const auto subject = eventsTo("9000", NetworkFlowDirection::outgoing)[0].source.policySubjectID;
    ASSERT_EQ(console({"policy", "unblock", subject->text()}).exitStatus, 0);
    EXPECT_EQ(probeOnce(nsA, {"udp-send", hostB, "9600", "1"}), "sent\n");
    ASSERT_TRUE(eventually([&] { return eventsTo("9600", NetworkFlowDirection::outgoing).size() == 2; }));
    EXPECT_FALSE(eventsTo("9600", NetworkFlowDirection::outgoing)[1].blockedByAppRule);
}

// More newer flows than the data provider retains, the app's own or a
// remote peer's into its listener, do not save an older connection of the
// app from a block: every open flow of the app is cut.
TEST_F(ContentFilterOnLinux, ABlockCutsEveryOpenFlowOfTheAppHoweverManyNewerFlowsCame) {
    auto daemon = startDaemon();
    auto server = probe(nsB, {"tcp-serve", "9000", "2"});
    auto sinkB = probe(nsB, {"tcp-sink", "9700", "4200"});
    auto sinkA = probe(nsA, {"tcp-sink", "9800", "4200"});
    ASSERT_TRUE(eventually([&] {
        return says(*server, "listening") && says(*sinkB, "listening") && says(*sinkA, "listening");
    }));
    auto first = probe(nsA, {"tcp-hold", hostB, "9000"});
    ASSERT_TRUE(eventually([&] { return says(*first, "connected"); }));
    // Taken now: the journal keeps the newest 4096 events only.
    ASSERT_TRUE(eventually([&] { return !eventsTo("9000", NetworkFlowDirection::outgoing).empty(); }));
    const auto subject = eventsTo("9000", NetworkFlowDirection::outgoing)[0].source.policySubjectID;
    ASSERT_TRUE(subject.has_value());
    EXPECT_EQ(probeOnce(nsA, {"tcp-connect-many", hostB, "9700", "4200"}), "connected 4200\n");
    auto second = probe(nsA, {"tcp-hold", hostB, "9000"});
    ASSERT_TRUE(eventually([&] { return says(*second, "connected"); }));
    EXPECT_EQ(run(nsB, LODESTAR_SIGNED_FLOW_PROBE, {"tcp-connect-many", hostA, "9800", "4200"}), "connected 4200\n");
    ASSERT_TRUE(eventually([&] { return says(*sinkA, "accepted 4200") && says(*sinkB, "accepted 4200"); }, 30s));

    const auto blocked = console({"policy", "block", subject->text(), "--direction", "outgoing"});
    ASSERT_EQ(blocked.exitStatus, 0) << blocked.standardOutput << blocked.standardError;
    EXPECT_TRUE(eventually([&] { return says(*first, "ended ECONNABORTED"); })) << first->output();
    EXPECT_TRUE(eventually([&] { return says(*second, "ended ECONNABORTED"); })) << second->output();
    EXPECT_EQ(run(nsA, "/usr/bin/ss", {"-Htn", "state", "established", "dport", "=", ":9000"}), "");
}

// A socket older than the daemon's programs has no record; its flow is
// still attributed (through the socket table). Datagrams behind an IPv6
// extension header are judged once and pass, rather than circling between
// the queue and the rules.
TEST_F(ContentFilterOnLinux, SocketsTheRecordDoesNotKnowAndExtensionHeadersAreJudged) {
    const std::string sendNow = trigger("send-now");
    auto older = probe(nsA, {"udp-send-on", sendNow, hostB, "9900"});
    ASSERT_TRUE(eventually([&] { return says(*older, "ready"); }));
    auto daemon = startDaemon();
    const std::string counted = trigger("counted-9910");
    auto counter = probe(nsB, {"udp-count", "9910", counted});
    ASSERT_TRUE(eventually([&] { return says(*counter, "listening"); }));
    pull(sendNow);
    EXPECT_TRUE(eventually([&] { return says(*older, "sent"); }));
    EXPECT_TRUE(eventually([&] { return eventsTo("9900", NetworkFlowDirection::outgoing).size() == 1; }))
        << console({"network"}).standardOutput;

    EXPECT_EQ(probeOnce(nsA, {"udp-send-hop-by-hop", hostB6, "9910", "5"}), "sent\n");
    EXPECT_TRUE(eventually([&] { return says(*counter, "got 5"); })) << counter->output();
    pull(counted);
    EXPECT_TRUE(eventually([&] { return says(*counter, "received 5"); })) << counter->output();
    ASSERT_EQ(eventsTo("9910", NetworkFlowDirection::outgoing).size(), 1u);
    EXPECT_EQ(eventsTo("9910", NetworkFlowDirection::outgoing)[0].addressFamily, "IPv6");
}

// Once the data provider has judged a program's first flow, the kernel
// decides its next ones: an allowed program's flows pass without being
// queued and are recorded from the kernel's reports with the fields a
// queued flow has; a blocked program's connect and send are refused before
// a packet leaves, each recorded once.
TEST_F(ContentFilterOnLinux, KnownProgramsAreDecidedInTheKernelAndRecordedOnce) {
    auto daemon = startDaemon();
    auto server = probe(nsB, {"tcp-serve", "9000", "6"});
    const std::string counted = trigger("counted-9020");
    auto counter = probe(nsB, {"udp-count", "9020", counted});
    ASSERT_TRUE(eventually([&] { return says(*server, "listening") && says(*counter, "listening"); }));
    ASSERT_EQ(probeOnce(nsA, {"tcp-connect", hostB, "9000"}), "connected\n");
    ASSERT_TRUE(eventually([&] { return eventsTo("9000", NetworkFlowDirection::outgoing).size() == 1; }));
    const auto queued = eventsTo("9000", NetworkFlowDirection::outgoing)[0];
    ASSERT_TRUE(queued.source.policySubjectID.has_value());

    const std::uint64_t queuedBefore = queuedPackets();
    struct Kind {
        std::vector<std::string> command;
        std::string port, transport, family, local;
    };
    const std::vector<Kind> kinds = {
        {{"tcp-connect", hostB, "9000"}, "9000", "TCP", "IPv4", hostA},
        {{"tcp-connect", hostB6, "9000"}, "9000", "TCP", "IPv6", VethNamespaces::hostA6},
        {{"udp-send", hostB, "9020", "3"}, "9020", "UDP", "IPv4", hostA},
        {{"udp-send", hostB6, "9020", "3"}, "9020", "UDP", "IPv6", VethNamespaces::hostA6},
    };
    for (const auto& kind : kinds) {
        const std::string expected = kind.transport == "TCP" ? "connected\n" : "sent\n";
        EXPECT_EQ(probeOnce(nsA, kind.command), expected) << kind.command[0] << " " << kind.command[1];
    }
    ASSERT_TRUE(eventually([&] { return eventsTo("9000", NetworkFlowDirection::outgoing).size() == 3; }));
    ASSERT_TRUE(eventually([&] { return eventsTo("9020", NetworkFlowDirection::outgoing).size() == 2; }));
    // Not one of their packets was queued.
    EXPECT_EQ(queuedPackets(), queuedBefore);
    for (const auto& kind : kinds) {
        const auto events = eventsTo(kind.port, NetworkFlowDirection::outgoing);
        const auto event = std::find_if(events.begin() + (kind.port == "9000" ? 1 : 0), events.end(),
                                        [&](const auto& e) { return e.addressFamily == kind.family; });
        ASSERT_NE(event, events.end()) << kind.transport << " " << kind.family;
        EXPECT_EQ(event->transport, kind.transport);
        EXPECT_EQ(event->localAddress, std::optional<std::string>(kind.local));
        EXPECT_NE(event->localPort, std::optional<std::string>("0"));
        EXPECT_EQ(event->remoteAddress, std::optional<std::string>(kind.command[1]));
        EXPECT_FALSE(event->blockedByAppRule);
        EXPECT_EQ(event->attribution, queued.attribution);
        EXPECT_EQ(event->source.signingID, queued.source.signingID);
        EXPECT_EQ(event->source.teamID, queued.source.teamID);
        EXPECT_EQ(event->source.executable, queued.source.executable);
        EXPECT_EQ(event->source.policySubjectID, queued.source.policySubjectID);
        EXPECT_TRUE(event->source.signatureVerified);
        EXPECT_NE(event->source.pid, queued.source.pid);
    }
    pull(counted);
    EXPECT_TRUE(eventually([&] { return says(*counter, "received 6"); })) << counter->output();

    // A connection decided in the kernel is cut by a block before its reply,
    // and from then on the program is refused at connect and at send.
    auto held = probe(nsA, {"tcp-hold", hostB, "9000"});
    ASSERT_TRUE(eventually([&] { return says(*held, "connected"); }));
    ASSERT_TRUE(eventually([&] { return eventsTo("9000", NetworkFlowDirection::outgoing).size() == 4; }));
    const auto blocked = console({"policy", "block", queued.source.policySubjectID->text(), "--direction", "outgoing"});
    ASSERT_EQ(blocked.exitStatus, 0) << blocked.standardOutput << blocked.standardError;
    EXPECT_EQ(run(nsA, "/usr/bin/ss", {"-Htn", "state", "established", "dport", "=", ":9000"}), "");
    EXPECT_TRUE(eventually([&] { return says(*held, "ended ECONNABORTED"); })) << held->output();
    const std::uint64_t queuedAtBlock = queuedPackets();
    EXPECT_EQ(probeOnce(nsA, {"tcp-connect", hostB, "9000"}), "failed EPERM\n");
    EXPECT_EQ(probeOnce(nsA, {"tcp-connect", hostB6, "9000"}), "failed EPERM\n");
    EXPECT_EQ(probeOnce(nsA, {"udp-send-checked", hostB, "9030"}), "failed EPERM\n");
    EXPECT_EQ(queuedPackets(), queuedAtBlock);
    ASSERT_TRUE(eventually([&] { return eventsTo("9000", NetworkFlowDirection::outgoing).size() == 6; }));
    ASSERT_TRUE(eventually([&] { return eventsTo("9030", NetworkFlowDirection::outgoing).size() == 1; }));
    const auto refused = eventsTo("9000", NetworkFlowDirection::outgoing);
    EXPECT_TRUE(refused[4].blockedByAppRule && refused[5].blockedByAppRule);
    EXPECT_TRUE(eventsTo("9030", NetworkFlowDirection::outgoing)[0].blockedByAppRule);
    EXPECT_EQ(snapshot()->policy->blockedAttempts, 3u);

    // Unblocked, the next connect passes at once.
    ASSERT_EQ(console({"policy", "unblock", queued.source.policySubjectID->text()}).exitStatus, 0);
    EXPECT_EQ(probeOnce(nsA, {"tcp-connect", hostB, "9000"}), "connected\n");
}

// Processes of another network namespace (a container's) are observed,
// attributed and blocked too: the socket programs cover every namespace.
TEST_F(ContentFilterOnLinux, AFlowInAnotherNamespaceIsRecordedAndBlocked) {
    auto daemon = startDaemon();
    auto server = probe(nsA, {"tcp-serve", "9040", "2"});
    ASSERT_TRUE(eventually([&] { return says(*server, "listening"); }));
    ASSERT_EQ(probeOnce(nsB, {"tcp-connect", hostA, "9040"}), "connected\n");
    ASSERT_TRUE(eventually([&] { return eventsTo("9040", NetworkFlowDirection::outgoing).size() == 1; }))
        << console({"network"}).standardOutput;
    const auto seen = eventsTo("9040", NetworkFlowDirection::outgoing)[0];
    EXPECT_EQ(seen.remoteAddress, std::optional<std::string>(hostA));
    EXPECT_EQ(seen.transport, "TCP");
    EXPECT_TRUE(seen.source.signatureVerified);
    ASSERT_TRUE(seen.source.policySubjectID.has_value());

    const auto blocked = console({"policy", "block", seen.source.policySubjectID->text(), "--direction", "outgoing"});
    ASSERT_EQ(blocked.exitStatus, 0) << blocked.standardOutput << blocked.standardError;
    EXPECT_EQ(probeOnce(nsB, {"tcp-connect", hostA, "9040"}), "failed EPERM\n");
    EXPECT_EQ(probeOnce(nsB, {"udp-send-checked", hostA, "9041"}), "failed EPERM\n");
    ASSERT_TRUE(eventually([&] { return eventsTo("9040", NetworkFlowDirection::outgoing).size() == 2; }));
    EXPECT_TRUE(eventsTo("9040", NetworkFlowDirection::outgoing)[1].blockedByAppRule);
    ASSERT_TRUE(eventually([&] { return eventsTo("9041", NetworkFlowDirection::outgoing).size() == 1; }));
    EXPECT_TRUE(eventsTo("9041", NetworkFlowDirection::outgoing)[0].blockedByAppRule);
}

// Isolation in the kernel drops every frame crossing a non-loopback
// interface, not only IP: ARP, neighbour discovery and packet-socket frames
// both ways, on an interface made after isolation began too.
// Programs people run are known by their installed package: a rule made
// through the console on the identifier it prints blocks that program and
// not its sibling from the same package.
TEST_F(ContentFilterOnLinux, AnInstalledProgramIsBlockedByItsPackageIdentityAndItsSiblingIsNot) {
    DpkgPackageSource packages;
    const auto ssh = packages.recordedAt("/usr/bin/ssh");
    const auto keyscan = packages.recordedAt("/usr/bin/ssh-keyscan");
    if (packages.problem() || !ssh || !keyscan || ssh->package != keyscan->package) {
        GTEST_SKIP() << "needs the ssh client's package installed";
    }
    auto daemon = startDaemon();
    auto server = probe(nsB, {"tcp-serve", "9000", "20"});
    ASSERT_TRUE(eventually([&] { return says(*server, "listening"); }));
    const auto connectWith = [&](const std::string& program) {
        const std::vector<std::string> common = {"-p", "9000"};
        if (program == "/usr/bin/ssh") {
            return in(nsA, program,
                      {"-o", "BatchMode=yes", "-o", "ConnectTimeout=2", "-o", "StrictHostKeyChecking=no", "-o",
                       "UserKnownHostsFile=/dev/null", "-p", "9000", hostB, "true"})
                ->wait(20s);
        }
        return in(nsA, program, {"-T", "2", "-p", "9000", hostB})->wait(20s);
    };
    const auto flowsOf = [&](const std::string& identifier) {
        std::vector<NetworkConnectionEvent> found;
        if (const auto page = snapshot()) {
            for (const auto& event : page->events) {
                if (event.source.signingID == std::optional<std::string>(identifier) &&
                    event.direction == NetworkFlowDirection::outgoing) {
                    found.push_back(event);
                }
            }
        }
        return found;
    };
    const std::string sshIdentifier = packagedIdentifier(*ssh);
    const std::string keyscanIdentifier = packagedIdentifier(*keyscan);
    connectWith("/usr/bin/ssh");
    connectWith("/usr/bin/ssh-keyscan");
    ASSERT_TRUE(eventually([&] { return !flowsOf(sshIdentifier).empty() && !flowsOf(keyscanIdentifier).empty(); }))
        << console({"network"}).standardOutput;
    const auto first = flowsOf(sshIdentifier)[0];
    EXPECT_EQ(first.source.teamID, std::optional<std::string>(packagedTeamIdentifier(ssh->origin)));
    EXPECT_TRUE(first.source.signatureVerified);
    ASSERT_TRUE(first.source.policySubjectID.has_value());

    const auto blocked = console({"policy", "block", sshIdentifier, "--direction", "outgoing"});
    ASSERT_EQ(blocked.exitStatus, 0) << blocked.standardOutput << blocked.standardError;
    const auto refused = connectWith("/usr/bin/ssh");
    EXPECT_NE(refused.standardError.find("Operation not permitted"), std::string::npos) << refused.standardError;
    // The key scanner makes a connection per key type.
    const std::size_t scansBefore = flowsOf(keyscanIdentifier).size();
    connectWith("/usr/bin/ssh-keyscan");
    ASSERT_TRUE(eventually([&] {
        return flowsOf(sshIdentifier).size() == 2 && flowsOf(keyscanIdentifier).size() > scansBefore;
    })) << console({"network"}).standardOutput;
    EXPECT_TRUE(flowsOf(sshIdentifier)[1].blockedByAppRule);
    for (const auto& scan : flowsOf(keyscanIdentifier)) EXPECT_FALSE(scan.blockedByAppRule);
    ASSERT_EQ(console({"policy", "unblock", sshIdentifier}).exitStatus, 0);
}

TEST_F(ContentFilterOnLinux, IsolationInTheKernelDropsEveryFrameOnEveryInterface) {
    auto daemon = startDaemon();
    EXPECT_EQ(rules("security").find("LODESTAR"), std::string::npos) << "packets are queued";
    const std::string tag = std::to_string(::getpid());
    const std::string vethC = "lsc" + tag, vethD = "lsd" + tag;
    const std::string countedB = trigger("frames-b");
    auto receiverB = probe(nsB, {"raw-count", namespaces->vethB, countedB});
    ASSERT_TRUE(eventually([&] { return says(*receiverB, "listening"); }));
    ASSERT_EQ(console({"policy", "isolate"}).exitStatus, 0);
    const std::uint64_t before = droppedPackets();

    for (const char* kind : {"arp", "nd", "frame"}) {
        // Dropped at A's egress, a frame is refused to its sender (ENOBUFS).
        EXPECT_EQ(probeOnce(nsA, {"raw-send", vethA, kind, "5"}), "sent 0\n") << kind;
        EXPECT_EQ(probeOnce(nsB, {"raw-send", namespaces->vethB, kind, "5"}), "sent 5\n") << kind;
    }
    // A's 15 frames out and B's 15 in, at least (the interfaces' own
    // traffic is dropped too).
    EXPECT_GE(droppedPackets() - before, 30u);
    // Loopback is untouched.
    auto local = probe(nsA, {"tcp-serve", "9300", "1"});
    ASSERT_TRUE(eventually([&] { return says(*local, "listening"); }));
    EXPECT_EQ(probeOnce(nsA, {"tcp-connect", "127.0.0.1", "9300"}), "connected\n");

    // An interface that appears now is covered as soon as it exists.
    for (const auto& step : std::vector<std::vector<std::string>>{
             {"link", "add", vethC, "type", "veth", "peer", "name", vethD},
             {"link", "set", vethC, "netns", nsA},
             {"link", "set", vethD, "netns", nsB},
             {"-n", nsA, "link", "set", vethC, "up"},
             {"-n", nsB, "link", "set", vethD, "up"}}) {
        ASSERT_EQ(runToCompletion(ip, step, {}, directory.path().string()).exitStatus, 0);
    }
    ASSERT_TRUE(eventually([&] {
        return run(nsA, "/usr/sbin/tc", {"filter", "show", "dev", vethC, "egress"}).find("isolate_frames") !=
               std::string::npos;
    }));
    const std::string countedD = trigger("frames-d");
    auto receiverD = probe(nsB, {"raw-count", vethD, countedD});
    ASSERT_TRUE(eventually([&] { return says(*receiverD, "listening"); }));
    EXPECT_EQ(probeOnce(nsA, {"raw-send", vethC, "frame", "5"}), "sent 0\n");
    pull(countedD);
    pull(countedB);
    EXPECT_TRUE(eventually([&] { return says(*receiverB, "received 0"); })) << receiverB->output();
    EXPECT_TRUE(eventually([&] { return says(*receiverD, "received 0"); })) << receiverD->output();

    // Restored, frames pass again.
    ASSERT_EQ(console({"policy", "restore"}).exitStatus, 0);
    const std::string countedAfter = trigger("frames-after");
    auto receiverAfter = probe(nsB, {"raw-count", namespaces->vethB, countedAfter});
    ASSERT_TRUE(eventually([&] { return says(*receiverAfter, "listening"); }));
    EXPECT_EQ(probeOnce(nsA, {"raw-send", vethA, "frame", "5"}), "sent 5\n");
    EXPECT_TRUE(eventually([&] { return says(*receiverAfter, "got 5"); })) << receiverAfter->output();
    pull(countedAfter);

    daemon->signal(SIGTERM);
    EXPECT_EQ(daemon->wait().exitStatus, 0);
    EXPECT_EQ(run(nsA, "/usr/sbin/tc", {"filter", "show", "dev", vethA, "egress"}).find("isolate_frames"),
              std::string::npos);
}

// With the kernel's verdicts turned off (as where its programs cannot
// load), flows and packets go through the queues and isolation holds.
TEST_F(ContentFilterOnLinux, IsolationDropsWhatCrossesTheVethButNotLoopback) {
    daemonSettings = {"LODESTAR_DECIDE_IN_QUEUES=1"};
    auto daemon = startDaemon();
    EXPECT_NE(rules("security").find("LODESTAR-PACKETS"), std::string::npos);
    auto server = probe(nsB, {"tcp-serve", "9000", "2"});
    auto local = probe(nsA, {"tcp-serve", "9300", "1"});
    ASSERT_TRUE(eventually([&] { return says(*server, "listening") && says(*local, "listening"); }));

    const auto isolated = console({"policy", "isolate"});
    ASSERT_EQ(isolated.exitStatus, 0) << isolated.standardOutput << isolated.standardError;
    // Both ways across the veth the connect times out: its SYNs are dropped.
    EXPECT_EQ(probeOnce(nsA, {"tcp-connect", hostB, "9000"}).rfind("failed ", 0), 0u);
    EXPECT_EQ(run(nsB, LODESTAR_SIGNED_FLOW_PROBE, {"tcp-connect", hostA, "9300"}).rfind("failed ", 0), 0u);
    EXPECT_EQ(probeOnce(nsA, {"tcp-connect", "127.0.0.1", "9300"}), "connected\n");
    EXPECT_GT(snapshot()->policy->droppedPackets, 0u);

    ASSERT_EQ(console({"policy", "restore"}).exitStatus, 0);
    EXPECT_EQ(probeOnce(nsA, {"tcp-connect", hostB, "9000"}), "connected\n");
}

TEST_F(ContentFilterOnLinux, AKilledDaemonFailsOpenAndItsSuccessorRemovesTheStaleRules) {
    daemonSettings = {"LODESTAR_DECIDE_IN_QUEUES=1"};
    auto daemon = startDaemon();
    auto server = probe(nsB, {"tcp-serve", "9000", "2"});
    ASSERT_TRUE(eventually([&] { return says(*server, "listening"); }));
    daemon->signal(SIGKILL);
    daemon->wait();
    EXPECT_NE(rules("mangle").find("LODESTAR-FLOW-OUT"), std::string::npos);
    EXPECT_EQ(probeOnce(nsA, {"tcp-connect", hostB, "9000"}), "connected\n") << "traffic stopped with the daemon";

    auto successor = startDaemon();
    // One jump to each chain, not two.
    for (const auto& [table, jump] : std::vector<std::pair<std::string, std::string>>{
             {"mangle", "-A OUTPUT -j LODESTAR-FLOW-OUT"},
             {"filter", "-A INPUT -j LODESTAR-FLOW-IN"},
             {"security", "-A INPUT ! -i lo -j LODESTAR-PACKETS"},
             {"security", "-A OUTPUT ! -o lo -j LODESTAR-PACKETS"},
         }) {
        const std::string listed = rules(table);
        EXPECT_NE(listed.find(jump), std::string::npos) << table << ":\n" << listed;
        EXPECT_EQ(listed.find(jump), listed.rfind(jump)) << table << ":\n" << listed;
    }
    EXPECT_EQ(probeOnce(nsA, {"tcp-connect", hostB, "9000"}), "connected\n");
}

// What the package's removal runs after the service stops: everything a
// killed daemon left in the namespace goes, isolation included.
TEST_F(ContentFilterOnLinux, TheCleanupTakesOutWhatAKilledDaemonLeft) {
    auto daemon = startDaemon();
    auto server = probe(nsB, {"tcp-serve", "9000", "1"});
    ASSERT_TRUE(eventually([&] { return says(*server, "listening"); }));
    ASSERT_EQ(console({"policy", "isolate"}).exitStatus, 0);
    ASSERT_EQ(probeOnce(nsA, {"tcp-connect", hostB, "9000"}).rfind("failed ", 0), 0u);
    daemon->signal(SIGKILL);
    daemon->wait();
    const auto isolationProgram = [&] {
        return run(nsA, "/usr/sbin/tc", {"filter", "show", "dev", vethA, "egress"}).find("isolate_frames");
    };
    ASSERT_NE(rules("mangle").find("LODESTAR-FLOW-OUT"), std::string::npos);
    ASSERT_NE(isolationProgram(), std::string::npos) << "a killed daemon's isolation stays";
    // The matchers' pins: in the system's bpf file system where the daemon
    // saw one, else in a mount of its own under the runtime folder.
    struct stat network {};
    ASSERT_EQ(::stat(("/run/netns/" + nsA).c_str(), &network), 0);
    const std::string name = "network-matchers-" + std::to_string(network.st_ino);
    const std::vector<fs::path> places = {fs::path("/sys/fs/bpf/lodestar") / name, fs::path("/run/lodestar") / name};
    const auto pinsLeft = [&] {
        return std::count_if(places.begin(), places.end(), [](const fs::path& place) { return fs::exists(place); });
    };
    ASSERT_EQ(pinsLeft(), 1);

    EXPECT_EQ(in(nsA, LODESTAR_NETWORK_CLEANUP, {})->wait(60s).exitStatus, 0);
    for (const std::string tool : {"/usr/sbin/iptables", "/usr/sbin/ip6tables"}) {
        for (const std::string table : {"mangle", "filter", "security"}) {
            EXPECT_EQ(run(nsA, tool, {"-w", "-t", table, "-S"}).find("LODESTAR"), std::string::npos) << tool << table;
        }
    }
    EXPECT_EQ(isolationProgram(), std::string::npos);
    EXPECT_EQ(pinsLeft(), 0);
    EXPECT_EQ(probeOnce(nsA, {"tcp-connect", hostB, "9000"}), "connected\n");
    // Nothing left is nothing to do.
    EXPECT_EQ(in(nsA, LODESTAR_NETWORK_CLEANUP, {})->wait(60s).exitStatus, 0);
}

}  // namespace
}  // namespace lodestar
