// A killed daemon: its queues fail open, its successor removes the stale
// rules, and the cleanup tool takes out everything it left.
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/content_filter_fixture.h"

namespace lodestar::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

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
}  // namespace lodestar::testing
