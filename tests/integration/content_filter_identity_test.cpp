// Which program a flow is: the one its owner ran when it acted (whatever it
// runs now, whether it still runs, whatever it did to its exe link or its
// folder since), and an installed program by its package identity.
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/code_signing/linux/dpkg_package_source.h"
#include "tests/support/content_filter_fixture.h"

namespace lodestar::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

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
// file, and nothing is learned as allowed for it: a fork child that connects
// and exits, and a child's datagram left in a corked socket that leaves only
// once both it and its parent are gone.
TEST_F(ContentFilterOnLinux, AProgramIsTheFileItsExecLoadedWhateverItDoesLater) {
    const fs::path folder = directory.path() / "app";
    fs::create_directory(folder);
    fs::copy_file(LODESTAR_SIGNED_FLOW_PROBE, folder / "flow_probe");
    auto daemon = startDaemon();
    auto server = probe(nsB, {"tcp-serve", "9000", "4"});
    const std::string counted = trigger("counted-9400");
    auto counter = probe(nsB, {"udp-count", "9400", counted});
    ASSERT_TRUE(eventually([&] { return says(*server, "listening") && says(*counter, "listening"); }));
    const std::string go = trigger("go-9000");
    auto parent = in(nsA, (folder / "flow_probe").string(), {"child-connect-exit-on", go, hostB, "9000"});
    ASSERT_TRUE(eventually([&] { return says(*parent, "ready"); }));
    blockProbe();
    fs::rename(folder, directory.path() / "moved");

    // Judged while its actor is gone and its path is stale.
    daemon->signal(SIGSTOP);
    pull(go);
    const bool gone = eventually([&] { return says(*parent, "child gone"); });
    const std::string corked =
        run(nsA, (directory.path() / "moved" / "flow_probe").string(), {"corked-child-send", hostB, "9400"});
    daemon->signal(SIGCONT);
    ASSERT_TRUE(gone) << parent->output();
    EXPECT_EQ(corked, "sent\n");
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
    // Only the connect made before the block reached the server; the
    // corked datagram was recorded as blocked and never arrived.
    EXPECT_EQ(server->output().find("accepted"), server->output().rfind("accepted")) << server->output();
    ASSERT_TRUE(eventually([&] { return eventsTo("9400", NetworkFlowDirection::outgoing).size() == 1; }))
        << console({"network"}).standardOutput;
    EXPECT_TRUE(eventsTo("9400", NetworkFlowDirection::outgoing)[0].blockedByAppRule);
    pull(counted);
    EXPECT_TRUE(eventually([&] { return says(*counter, "received 0"); })) << counter->output();
}

// Programs people run are known by their installed package: a rule made
// through the console on the identifier it prints blocks that program and
// not its sibling from the same package (the DNS tools, which the scripts
// install; each asks over TCP here). The first ask of each is held until it
// is judged, so each waits long enough for its SYN to be sent again after a
// slow verdict; the server closes every connection at once, so no ask waits
// longer than that.
TEST_F(ContentFilterOnLinux, AnInstalledProgramIsBlockedByItsPackageIdentityAndItsSiblingIsNot) {
    DpkgPackageSource packages;
    const auto dig = packages.recordedAt("/usr/bin/dig");
    const auto nslookup = packages.recordedAt("/usr/bin/nslookup");
    if (packages.problem() || !dig || !nslookup || dig->package != nslookup->package) {
        GTEST_SKIP() << "needs the DNS tools' package (bind9-dnsutils) installed";
    }
    auto daemon = startDaemon();
    auto server = probe(nsB, {"tcp-serve-close", "9000", "20"});
    ASSERT_TRUE(eventually([&] { return says(*server, "listening"); }));
    const auto askWith = [&](const std::string& program) {
        if (program == "/usr/bin/dig") {
            return in(nsA, program, {"+tcp", "+tries=1", "+time=8", "-p", "9000", std::string("@") + hostB, "example.org"})
                ->wait(30s);
        }
        return in(nsA, program, {"-vc", "-port=9000", "-timeout=8", "-retry=0", "example.org", hostB})->wait(30s);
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
    const auto accepted = [&] {
        const std::string output = server->output();
        std::size_t count = 0;
        for (std::size_t at = output.find("accepted\n"); at != std::string::npos; at = output.find("accepted\n", at + 1)) {
            ++count;
        }
        return count;
    };
    const std::string digIdentifier = packagedIdentifier(*dig);
    const std::string nslookupIdentifier = packagedIdentifier(*nslookup);
    askWith("/usr/bin/dig");
    askWith("/usr/bin/nslookup");
    ASSERT_TRUE(eventually([&] { return !flowsOf(digIdentifier).empty() && !flowsOf(nslookupIdentifier).empty(); }))
        << console({"network"}).standardOutput;
    const auto first = flowsOf(digIdentifier)[0];
    EXPECT_EQ(first.source.teamID, std::optional<std::string>(packagedTeamIdentifier(dig->origin)));
    EXPECT_TRUE(first.source.signatureVerified);
    ASSERT_TRUE(first.source.policySubjectID.has_value());
    ASSERT_TRUE(eventually([&] { return accepted() >= 2; })) << server->output();

    const auto blocked = console({"policy", "block", digIdentifier, "--direction", "outgoing"});
    ASSERT_EQ(blocked.exitStatus, 0) << blocked.standardOutput << blocked.standardError;
    askWith("/usr/bin/dig");
    const std::size_t asksBefore = flowsOf(nslookupIdentifier).size();
    const std::size_t acceptedBefore = accepted();
    askWith("/usr/bin/nslookup");
    ASSERT_TRUE(eventually([&] {
        return flowsOf(digIdentifier).size() == 2 && flowsOf(nslookupIdentifier).size() > asksBefore;
    })) << console({"network"}).standardOutput;
    EXPECT_TRUE(flowsOf(digIdentifier)[1].blockedByAppRule);
    for (const auto& ask : flowsOf(nslookupIdentifier)) EXPECT_FALSE(ask.blockedByAppRule);
    // Its sibling still reaches the server.
    EXPECT_TRUE(eventually([&] { return accepted() > acceptedBefore; })) << server->output();
    ASSERT_EQ(console({"policy", "unblock", digIdentifier}).exitStatus, 0);
}

}  // namespace
}  // namespace lodestar::testing
