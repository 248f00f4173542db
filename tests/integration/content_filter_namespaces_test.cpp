// A socket of another network namespace (a container's) has no flow rules
// of ours: its every packet is held to its flow's verdict in the kernel.
// And a full report buffer loses reports, counted and said, never a refusal.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/content_filter_fixture.h"
#include "tests/support/notify_socket.h"

namespace lodestar::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Pulls PREFIX-STEP for a steps probe and waits for its outcome line.
bool step(const ChildProcess& prober, const std::string& prefix, int number, const std::string& outcome) {
    std::ofstream(prefix + "-" + std::to_string(number)).put('x');
    return eventually([&] {
        return prober.output().find(outcome + " " + std::to_string(number) + "\n") != std::string::npos;
    });
}

// The first flow of a program in another namespace waits for its verdict
// (its first datagram, sent while the daemon is held, never arrives; the
// next, once judged, does). A block then stops the connected UDP socket and
// the established TCP connection there at once. After a policy change that
// leaves the block as it was (the program is still refused at once), and
// from a fresh copy of the program whose change time is new (held until
// judged), nothing reaches the peer either.
TEST_F(ContentFilterOnLinux, AnotherNamespacesFlowIsHeldUntilJudgedAndStopsAtABlock) {
    auto daemon = startDaemon();
    const std::string datagramsCounted = trigger("counted-9060");
    const std::string bytesCounted = trigger("counted-9061");
    auto datagrams = probe(nsA, {"udp-count", "9060", datagramsCounted});
    auto bytes = probe(nsA, {"tcp-count", "9061", bytesCounted});
    ASSERT_TRUE(eventually([&] { return says(*datagrams, "listening") && says(*bytes, "listening"); }));

    const std::string udpSteps = trigger("udp");
    daemon->signal(SIGSTOP);
    auto udp = probe(nsB, {"udp-steps", udpSteps, hostA, "9060"});
    const bool heldSent = eventually([&] { return says(*udp, "connected"); }) && step(*udp, udpSteps, 1, "sent");
    daemon->signal(SIGCONT);
    ASSERT_TRUE(heldSent) << udp->output();
    ASSERT_TRUE(eventually([&] { return eventsTo("9060", NetworkFlowDirection::outgoing).size() == 1; }))
        << console({"network"}).standardOutput;
    EXPECT_FALSE(says(*datagrams, "got 1")) << "the datagram sent before its flow was judged passed";
    int udpStep = 2;
    // Judged: the socket's next datagram passes (the verdict is written just
    // after the flow is recorded, so a step may still be held).
    for (; udpStep < 40 && !says(*datagrams, "got 1"); ++udpStep) {
        ASSERT_TRUE(step(*udp, udpSteps, udpStep, "sent")) << udp->output();
        eventually([&] { return says(*datagrams, "got 1"); }, 250ms);
    }
    ASSERT_TRUE(says(*datagrams, "got 1"));

    const std::string tcpSteps = trigger("tcp");
    auto tcp = probe(nsB, {"tcp-steps", tcpSteps, hostA, "9061"});
    ASSERT_TRUE(eventually([&] { return says(*tcp, "connected") || says(*tcp, "failed"); }, 20s));
    ASSERT_TRUE(says(*tcp, "connected")) << tcp->output();
    ASSERT_TRUE(step(*tcp, tcpSteps, 1, "sent"));
    ASSERT_TRUE(eventually([&] { return says(*bytes, "got 1"); })) << bytes->output();

    const auto seen = eventsTo("9061", NetworkFlowDirection::outgoing);
    ASSERT_EQ(seen.size(), 1u);
    ASSERT_TRUE(seen[0].source.policySubjectID.has_value());
    const std::string subject = seen[0].source.policySubjectID->text();
    ASSERT_EQ(console({"policy", "block", subject, "--direction", "outgoing"}).exitStatus, 0);
    EXPECT_TRUE(step(*udp, udpSteps, udpStep, "failed EPERM")) << udp->output();
    EXPECT_TRUE(step(*tcp, tcpSteps, 2, "sent")) << tcp->output();

    // A change that leaves the block in force keeps what the kernel learned:
    // the program is refused at once. A fresh copy (a new change time, so a
    // file the kernel has not learned) is judged afresh, held meanwhile.
    // (Outgoing again: the receivers here are this program too.)
    ASSERT_EQ(console({"policy", "block", subject, "--direction", "outgoing"}).exitStatus, 0);
    const std::string refusedCounted = trigger("counted-9062");
    auto refused = probe(nsA, {"udp-count", "9062", refusedCounted});
    ASSERT_TRUE(eventually([&] { return says(*refused, "listening"); }));
    EXPECT_EQ(probeOnce(nsB, {"udp-send-checked", hostA, "9062"}), "failed EPERM\n");
    const fs::path copy = directory.path() / "copy";
    fs::copy_file(LODESTAR_SIGNED_FLOW_PROBE, copy);
    ::chmod(copy.c_str(), 0755);
    run(nsB, copy.string(), {"udp-send-checked", hostA, "9062"});
    ASSERT_TRUE(eventually([&] { return eventsTo("9062", NetworkFlowDirection::outgoing).size() == 2; }))
        << console({"network"}).standardOutput;
    EXPECT_TRUE(allBlocked(eventsTo("9062", NetworkFlowDirection::outgoing)));

    pull(datagramsCounted);
    pull(bytesCounted);
    pull(refusedCounted);
    pull(udpSteps + "-end");
    pull(tcpSteps + "-end");
    EXPECT_TRUE(eventually([&] { return says(*datagrams, "received 1"); })) << datagrams->output();
    EXPECT_TRUE(eventually([&] { return says(*bytes, "received 1"); })) << bytes->output();
    EXPECT_TRUE(eventually([&] { return says(*refused, "received 0"); })) << refused->output();
}

// With the daemon held, a spray of new flows in another namespace fills the
// kernel's report buffer. The blocked program is still refused, in either
// namespace, and the loss is said in the service's status text once the
// daemon reads on.
TEST_F(ContentFilterOnLinux, AFullReportBufferIsCountedAndABlockedProgramStaysRefused) {
    NotifySocket notify(trigger("notify"));
    ASSERT_TRUE(notify.bound());
    daemonSettings = {"NOTIFY_SOCKET=" + trigger("notify")};
    auto daemon = startDaemon();
    ASSERT_TRUE(eventually([&] { return notify.messages().find("READY=1") != std::string::npos; }));
    auto server = probe(nsB, {"tcp-serve", "9000", "1"});
    ASSERT_TRUE(eventually([&] { return says(*server, "listening"); }));
    blockProbe();

    daemon->signal(SIGSTOP);
    // More reports than the 4 MiB buffer holds, each a new flow refused.
    const std::string sprayed = probeOnce(nsB, {"udp-spray", hostA, "20000", "40000"});
    const std::string fromOther = probeOnce(nsB, {"udp-send-checked", hostA, "9070"});
    const std::string fromHost = probeOnce(nsA, {"udp-send-checked", hostB, "9070"});
    daemon->signal(SIGCONT);
    EXPECT_EQ(sprayed, "sprayed 0\n");
    EXPECT_EQ(fromOther, "failed EPERM\n");
    EXPECT_EQ(fromHost, "failed EPERM\n");
    EXPECT_TRUE(eventually([&] { return notify.messages().find("flow reports lost") != std::string::npos; }))
        << notify.messages();
}

}  // namespace
}  // namespace lodestar::testing
