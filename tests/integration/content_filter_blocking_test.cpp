// Block rules: an app's open flows are cut, its next ones refused (every
// socket judged on its own, whatever marks it carries), until it is
// unblocked; a blocked program opens no socket of another IP protocol.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <csignal>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/content_filter_fixture.h"

namespace lodestar::testing {
namespace {

using namespace std::chrono_literals;
constexpr const char* unsignedProbe = LODESTAR_UNSIGNED_FLOW_PROBE;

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

// One policy change sweeps the app's flows once, however many it retained:
// every open connection of the app is still cut, and none of another
// account running the same program, whose judged sockets fill the map too.
TEST_F(ContentFilterOnLinux, ABlockCutsEveryConnectionOfTheAppAndNoneOfAnotherAccounts) {
    // A copy the other account can run, wherever the build tree lies.
    namespace fs = std::filesystem;
    fs::permissions(directory.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                          fs::perms::others_read | fs::perms::others_exec);
    const std::string copy = (directory.path() / "flow_probe").string();
    fs::copy_file(LODESTAR_SIGNED_FLOW_PROBE, copy);
    fs::permissions(copy, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    const auto asNobody = [&](const std::vector<std::string>& arguments) {
        std::vector<std::string> all = {"--reuid=65534", "--regid=65534", "--clear-groups", copy};
        all.insert(all.end(), arguments.begin(), arguments.end());
        return in(nsA, "/usr/bin/setpriv", all);
    };
    auto daemon = startDaemon();
    // Listening throughout: a listener that went would reset every connection.
    auto server = in(nsB, copy, {"tcp-serve", "9000", "100"});
    ASSERT_TRUE(eventually([&] { return says(*server, "listening"); }));
    constexpr int held = 12;
    std::vector<std::unique_ptr<ChildProcess>> apps;
    for (int i = 0; i < held; ++i) apps.push_back(in(nsA, copy, {"tcp-hold", hostB, "9000"}));
    auto other = asNobody({"tcp-hold", hostB, "9000"});
    auto spray = asNobody({"udp-spray", hostB, "20000", "3000"});
    ASSERT_TRUE(eventually([&] { return says(*spray, "sprayed 3000"); }, 30s)) << spray->output();
    ASSERT_TRUE(eventually([&] {
        return says(*other, "connected") &&
               std::all_of(apps.begin(), apps.end(), [](const auto& app) { return says(*app, "connected"); });
    }));
    ASSERT_TRUE(eventually([&] { return eventsTo("9000", NetworkFlowDirection::outgoing).size() >= held; }));
    const auto subject = eventsTo("9000", NetworkFlowDirection::outgoing)[0].source.policySubjectID;
    ASSERT_TRUE(subject.has_value());

    const auto blocked = console({"policy", "block", subject->text(), "--direction", "outgoing"});
    ASSERT_EQ(blocked.exitStatus, 0) << blocked.standardOutput << blocked.standardError;
    for (const auto& app : apps) EXPECT_TRUE(eventually([&] { return says(*app, "ended ECONNABORTED"); })) << app->output();
    // The other account's connection is still open: it ends only when its peer goes.
    EXPECT_EQ(other->output(), "connected\n");
    EXPECT_NE(run(nsA, "/usr/bin/ss", {"-Htn", "state", "established", "dport", "=", ":9000"}), "");

    // Unblocked, the app connects again; blocked again, that connection is
    // cut too: the second change sweeps afresh.
    ASSERT_EQ(console({"policy", "unblock", subject->text()}).exitStatus, 0);
    auto again = in(nsA, copy, {"tcp-hold", hostB, "9000"});
    ASSERT_TRUE(eventually([&] { return says(*again, "connected"); })) << again->output();
    ASSERT_EQ(console({"policy", "block", subject->text(), "--direction", "outgoing"}).exitStatus, 0);
    EXPECT_TRUE(eventually([&] { return says(*again, "ended ECONNABORTED"); })) << again->output();
}

// A program known to be blocked may open no socket of another IP protocol
// (UDP-Lite where the kernel has it, ICMP echo, raw IP): each is refused at
// its creation and recorded once as a blocked attempt with no peer.
TEST_F(ContentFilterOnLinux, ABlockedProgramOpensNoSocketOfAnotherProtocol) {
    // Ping sockets for root in namespace A, as systemd opens them to every group.
    run(nsA, "/bin/sh", {"-c", "echo 0 0 > /proc/sys/net/ipv4/ping_group_range"});
    // Recent kernels no longer have UDP-Lite; what they lack cannot be sent.
    const int udpLite = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDPLITE);
    if (udpLite >= 0) ::close(udpLite);
    std::vector<std::vector<std::string>> sends = {
        {"other-send", "icmp", hostB, "0"},
        {"other-send", "raw", hostB, "0"},
        {"other-send", "raw", hostB6, "0"},
    };
    if (udpLite >= 0) {
        sends.push_back({"other-send", "udplite", hostB, "9050"});
        sends.push_back({"other-send", "udplite", hostB6, "9050"});
    }
    auto daemon = startDaemon();
    auto server = probe(nsB, {"tcp-serve", "9000", "2"});
    ASSERT_TRUE(eventually([&] { return says(*server, "listening"); }));
    for (const auto& send : sends) EXPECT_EQ(probeOnce(nsA, send), "sent\n") << send[1] << " " << send[2];
    blockProbe();
    // Its next connect is refused, and the kernel knows it is blocked.
    EXPECT_EQ(probeOnce(nsA, {"tcp-connect", hostB, "9000"}).rfind("failed ", 0), 0u);

    for (const auto& send : sends) EXPECT_EQ(probeOnce(nsA, send), "failed EPERM\n") << send[1] << " " << send[2];
    ASSERT_TRUE(eventually([&] { return eventsTo("0", NetworkFlowDirection::outgoing).size() == sends.size(); }))
        << console({"network"}).standardOutput;
    EXPECT_TRUE(allBlocked(eventsTo("0", NetworkFlowDirection::outgoing)));
    EXPECT_EQ(eventsTo("9050", NetworkFlowDirection::outgoing).size(), 0u) << "other protocols are not flows";
}

}  // namespace
}  // namespace lodestar::testing
