// Real flows in both directions are recorded once each with the verified
// identity of their owner: queued, decided in the kernel, from sockets the
// kernel's record does not know, and in another network namespace.
#include <algorithm>
#include <csignal>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json_reader.h"
#include "tools/app_table_text.h"
#include "tests/support/content_filter_fixture.h"

namespace lodestar::testing {
namespace {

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

// Bytes each way through a signed app, counted by the kernel programs and
// read back per app through the console, within what the IP and TCP
// headers add (and the acknowledgements of the other direction).
TEST_F(ContentFilterOnLinux, TrafficIsCountedPerAppInTheKernel) {
    auto daemon = startDaemon();
    constexpr std::uint64_t sent = 200000;
    constexpr std::uint64_t received = 100000;
    auto server = in(nsB, LODESTAR_UNSIGNED_FLOW_PROBE,
                     {"tcp-exchange-serve", "9300", std::to_string(sent), std::to_string(received)});
    ASSERT_TRUE(eventually([&] { return says(*server, "listening"); }));
    EXPECT_EQ(probeOnce(nsA, {"tcp-exchange", hostB, "9300", std::to_string(sent), std::to_string(received)}),
              "connected\nexchanged\n");
    std::optional<JsonValue> probeApp;
    // The observer reads the kernel's counts at most once a second.
    EXPECT_TRUE(eventually(
        [&] {
            const ChildResult polled = console({"network", "--by-app", "--json"});
            if (polled.exitStatus != 0) return false;
            const JsonValue table = JsonValue::parse(polled.standardOutput, nullptr, false);
            if (!table.is_object() || !table.contains("apps")) return false;
            for (const JsonValue& app : table["apps"]) {
                if (app.value("signingID", "") == probeIdentifier && app.contains("bytesOut") &&
                    app["bytesOut"].get<std::uint64_t>() >= sent && app["bytesIn"].get<std::uint64_t>() >= received) {
                    probeApp = app;
                    return true;
                }
            }
            return false;
        },
        std::chrono::seconds(15)))
        << console({"network", "--by-app"}).standardOutput;
    ASSERT_TRUE(probeApp.has_value());
    const auto withHeaders = [](std::uint64_t bytes) { return bytes + bytes / 10 + 8192; };
    EXPECT_LE((*probeApp)["bytesOut"].get<std::uint64_t>(), withHeaders(sent));
    EXPECT_LE((*probeApp)["bytesIn"].get<std::uint64_t>(), withHeaders(received));
    // The text form shows the same totals, in the TX column of the app's row.
    const std::string text = console({"network", "--by-app", "--sort", "tx"}).standardOutput;
    std::size_t column = std::string::npos;
    std::string sentCell;
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        if (column == std::string::npos) {
            const std::size_t title = line.find(" vTX ");
            if (title != std::string::npos) column = title + 4;
        } else if (line.size() > column && line.rfind("flow_probe", 0) == 0 && sentCell.empty()) {
            // Sorted by bytes sent: the signed client comes before the server.
            const std::size_t from = line.find_last_of(' ', column - 1) + 1;
            sentCell = line.substr(from, column - from);
        }
    }
    EXPECT_EQ(sentCell, byteText((*probeApp)["bytesOut"].get<std::uint64_t>())) << text;
    daemon->signal(SIGTERM);
    EXPECT_EQ(daemon->wait().exitStatus, 0);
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

}  // namespace
}  // namespace lodestar::testing
