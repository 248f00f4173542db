// Device isolation: every frame across a non-loopback interface dropped and
// counted, loopback left alone.
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/content_filter_fixture.h"

namespace lodestar::testing {
namespace {

constexpr const char* ip = VethNamespaces::ip;

// Isolation in the kernel drops every frame crossing a non-loopback
// interface, not only IP: ARP, neighbour discovery and packet-socket frames
// both ways, on an interface made after isolation began too.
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

}  // namespace
}  // namespace lodestar::testing
