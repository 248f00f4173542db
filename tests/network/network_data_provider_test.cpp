#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "network/network_data_provider.h"
#include "tests/support/network_runtime.h"

namespace lodestar {
namespace {

using testing::NetworkRuntime;
using testing::tokenOf;
using Action = NetworkPolicyRequest::Action;
using Answer = SimulatedContentFilter::SettingsAnswer;

class NetworkDataProviderTest : public ::testing::Test {
protected:
    NetworkRuntime runtime;
    static constexpr std::uint32_t alice = NetworkRuntime::alice;
    static constexpr std::uint32_t bob = NetworkRuntime::bob;

    std::vector<NetworkConnectionEvent> events(std::uint32_t userID = alice) const { return runtime.page(userID).events; }
    // Uses EXPECT because ASSERT cannot be used in a function that returns a value. With no events
    // it returns a default one, so front is not called on an empty vector and the test still runs
    // on to its own checks.
    NetworkConnectionEvent onlyEvent(std::uint32_t userID = alice) const {
        auto all = events(userID);
        EXPECT_EQ(all.size(), 1u);
        return all.empty() ? NetworkConnectionEvent{} : all.front();
    }
    // The filter's answer is dereferenced, so the provider must be started before the first flow.
    NEFilterNewFlowVerdict deliver(const NEFilterFlowRef& flow) { return *runtime.filter->deliverFlow(flow); }
    // Delivers an outgoing flow to obtain the subject, which also adds one event and one retained
    // flow. Tests that call this must include both in their counts.
    Uuid aliceMailSubject() {
        deliver(runtime.flowFrom(runtime.aliceApp));
        return runtime.subjectOf(alice, "com.example.mail");
    }
};

TEST_F(NetworkDataProviderTest, SettingsSendEveryFlowOfBothDirectionsInTheFormOfTheOSVersion) {
    for (const int version : {14, 15}) {
        runtime.filter->setOperatingSystemMajorVersion(version);
        const auto form = version >= 15 ? NENetworkRule::EndpointForm::flowEndpoint
                                        : NENetworkRule::EndpointForm::hostEndpoint;
        NENetworkRule outbound;
        outbound.form = form;
        outbound.direction = NETrafficDirection::outbound;
        NENetworkRule inbound = outbound;
        inbound.direction = NETrafficDirection::inbound;
        runtime.filter->startDataProvider();
        // The last field is the default action, so a flow that matches neither rule is allowed.
        const NEFilterSettings expected{{{outbound, NEFilterAction::filterData}, {inbound, NEFilterAction::filterData}},
                                        NEFilterAction::allow};
        EXPECT_EQ(runtime.filter->appliedSettings().back(), expected) << "OS " << version;
    }
}

TEST_F(NetworkDataProviderTest, StartReportsTheSettingsOutcomeAsStateAndReadiness) {
    EXPECT_EQ(runtime.page(alice).detail, "The network provider has not started.");

    // The result has two layers. An empty outer optional means the start completion was not
    // called, an empty inner one that it was called without an error. in_place builds the second
    // case; passing nullopt would build the first.
    EXPECT_EQ(runtime.filter->startDataProvider(), std::optional<std::optional<NEFilterError>>(std::in_place));
    EXPECT_EQ(runtime.page(alice).state, NetworkSensorState::observing);
    EXPECT_EQ(runtime.page(alice).detail, networkObservingDetail);
    EXPECT_TRUE(runtime.policyView(alice).dataReady);
    EXPECT_TRUE(runtime.service->flowUpdater().has_value());

    runtime.filter->scriptSettings(Answer::refused);
    EXPECT_EQ(runtime.filter->startDataProvider(), std::optional<std::optional<NEFilterError>>(simulatedSettingsRefusal));
    EXPECT_EQ(runtime.page(alice).state, NetworkSensorState::failed);
    EXPECT_EQ(runtime.page(alice).detail, networkSettingsRefusedDetail);
    EXPECT_FALSE(runtime.policyView(alice).dataReady);
}

TEST_F(NetworkDataProviderTest, SettingsThatNeverCompleteLeaveItStartingAndBlockingNothing) {
    runtime.startBoth();
    const Uuid subject = aliceMailSubject();
    // The app is blocked in both directions before the restart; otherwise the allowed flow at the
    // end would prove nothing.
    ASSERT_TRUE(runtime.change(alice, Action::setAppRule, subject, NetworkAppBlock::both).accepted);
    runtime.filter->stopDataProvider(0);
    runtime.filter->scriptSettings(Answer::never);
    // nullopt here is the empty outer optional: the completion never ran, which is different from
    // a start that completed without an error.
    EXPECT_EQ(runtime.filter->startDataProvider(), std::nullopt) << "the start completion waits for the settings";
    EXPECT_EQ(runtime.page(alice).state, NetworkSensorState::starting);
    EXPECT_EQ(runtime.page(alice).detail, networkSessionResetDetail);
    EXPECT_FALSE(runtime.policyView(alice).dataReady);

    EXPECT_EQ(deliver(runtime.flowFrom(runtime.aliceApp)), NEFilterNewFlowVerdict::allow);
    // The restart emptied the journal, so the flow that supplied the subject no longer counts and
    // just one event is left.
    EXPECT_FALSE(onlyEvent().blockedByAppRule);
}

TEST_F(NetworkDataProviderTest, ASettingsAnswerAfterTheProviderIsGoneStillCompletesTheStart) {
    runtime.filter->scriptSettings(Answer::deferred);
    runtime.filter->startDataProvider();
    runtime.filter->releaseDataProvider();
    // Read after the release, so that a change made by the release itself could not be mistaken
    // for a late report.
    const auto revision = runtime.policyView(alice).revision;
    ASSERT_TRUE(runtime.filter->completeDeferredSettings());
    EXPECT_EQ(runtime.page(alice).state, NetworkSensorState::starting);
    EXPECT_EQ(runtime.policyView(alice).revision, revision) << "no readiness report from a provider that is gone";
}

TEST_F(NetworkDataProviderTest, FlowsItDoesNotObservePassUnrecorded) {
    runtime.filter->startDataProvider();
    // Each builder row changes the defaults only in the fields its label names, so that field is
    // the reason the flow is not recorded.
    const std::vector<std::pair<const char*, NEFilterFlowRef>> cases = {
        {"direction any", SocketFlowBuilder().direction(NETrafficDirection::any).build()},
        {"not a socket flow", makeBrowserFlow()},
        {"family AF_UNIX", SocketFlowBuilder().family(1).build()},
        {"protocol ICMP", SocketFlowBuilder().protocol(1).build()},
        {"no tokens", SocketFlowBuilder().appToken(std::nullopt).processToken(std::nullopt).build()},
        {"unresolvable tokens", SocketFlowBuilder().appToken("short").processToken(tokenOf(4242)).build()},
    };
    // Not observed still means allowed, so these connections go on working. One provider takes all
    // six rows, and the check after the loop covers them together.
    for (const auto& [name, flow] : cases) EXPECT_EQ(deliver(flow), NEFilterNewFlowVerdict::allow) << name;
    EXPECT_TRUE(events().empty());
}

TEST_F(NetworkDataProviderTest, RecordsTheFlowWithItsAttribution) {
    runtime.filter->startDataProvider();
    const NetworkSource app = *runtime.sources.resolve(runtime.aliceApp, nullptr);
    const NetworkSource helper = *runtime.sources.resolve(runtime.aliceHelper, nullptr);

    // Same token: the source app alone.
    const Uuid flowID = Uuid::random();
    deliver(SocketFlowBuilder()
                .identifier(flowID)
                .appToken(runtime.aliceApp)
                .processToken(runtime.aliceApp)
                .family(socketFamilyIPv6)
                .protocol(socketProtocolUDP)
                .hostname("mail.example.com")
                .build());
    // A helper process opens the socket for the app.
    deliver(SocketFlowBuilder()
                .appToken(runtime.aliceApp)
                .processToken(runtime.aliceHelper)
                .direction(NETrafficDirection::inbound)
                .build());
    // No source-app token: the socket's process only.
    deliver(SocketFlowBuilder().appToken(std::nullopt).processToken(runtime.aliceHelper).build());

    // Events come back in delivery order, so index 0 is the app alone, 1 the helper acting for the
    // app, and 2 the helper without an app.
    const auto all = events();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].flowID, flowID);
    EXPECT_EQ(all[0].attribution, NetworkConnectionEvent::Attribution::sourceApp);
    EXPECT_EQ(all[0].source.signingID, app.signingID);
    EXPECT_TRUE(all[0].source.policySubjectID.has_value());
    EXPECT_EQ(all[0].socketProcess, std::nullopt);
    EXPECT_EQ(all[0].transport, "UDP");
    EXPECT_EQ(all[0].addressFamily, "IPv6");
    EXPECT_EQ(all[0].hostname, "mail.example.com");
    EXPECT_EQ(all[0].localAddress, "192.168.1.20");
    EXPECT_EQ(all[0].localPort, "53122");
    EXPECT_EQ(all[0].remoteAddress, "203.0.113.7");
    EXPECT_EQ(all[0].remotePort, "443");
    EXPECT_EQ(all[0].timestamp, runtime.clock->now());

    EXPECT_EQ(all[1].direction, NetworkFlowDirection::incoming);
    EXPECT_EQ(all[1].transport, "TCP");
    EXPECT_EQ(all[1].addressFamily, "IPv4");
    ASSERT_TRUE(all[1].socketProcess.has_value());
    EXPECT_EQ(all[1].socketProcess->signingID, helper.signingID);
    EXPECT_EQ(all[1].socketProcess->policySubjectID, std::nullopt) << "socket processes never become subjects";

    EXPECT_EQ(all[2].attribution, NetworkConnectionEvent::Attribution::socketProcessOnly);
    // Without an app token the helper fills both roles. It gets no subject, so this flow cannot be
    // retained: three delivered, two kept.
    EXPECT_EQ(all[2].source, helper);
    EXPECT_EQ(all[2].socketProcess, helper);
    EXPECT_EQ(runtime.dataProvider()->retainedFlowCount(), 2u) << "only the flows with a subject are retained";
}

TEST_F(NetworkDataProviderTest, ALongHostNameIsCutTo1024Characters) {
    runtime.filter->startDataProvider();
    // Two-byte characters, so a cut by bytes would differ.
    std::string name;
    // 2000 characters make 4000 bytes. Keeping 1024 characters leaves 2048 bytes, while a cut at
    // 1024 bytes would leave 512 characters.
    for (int i = 0; i < 2000; ++i) name += "\xC3\xA9";
    deliver(SocketFlowBuilder().appToken(runtime.aliceApp).processToken(runtime.aliceApp).hostname(name).build());
    EXPECT_EQ(onlyEvent().hostname, name.substr(0, 2048));
}

struct HostEndpointCase {
    const char* port;
    // Empty when the port is refused, in which case the address is dropped with it.
    std::optional<std::string> recorded;
};

TEST_F(NetworkDataProviderTest, OlderEndpointsNeedADecimalPortInRange) {
    // The port is read as a number and written back in plain form, so a plus sign and leading
    // zeros vanish: 080 becomes 80 and +8080 becomes 8080. The limit applies to the value and not
    // the length, which is why 0000000000443 passes and 65536 does not. Blanks, letters and a lone
    // sign are refused.
    const std::vector<HostEndpointCase> cases = {
        {"443", "443"}, {"080", "80"},   {"+8080", "8080"}, {"0", "0"},       {"-0", "0"},
        {"65535", "65535"}, {"65536", std::nullopt}, {"-1", std::nullopt}, {"http", std::nullopt},
        {"", std::nullopt},   {"4 43", std::nullopt}, {"+", std::nullopt}, {"0000000000443", "443"},
    };
    for (const auto& c : cases) {
        const auto strings = endpointStrings(std::optional<NWHostEndpoint>(NWHostEndpoint{"203.0.113.7", c.port}));
        if (c.recorded) {
            ASSERT_TRUE(strings.has_value()) << c.port;
            EXPECT_EQ(strings->second, *c.recorded) << c.port;
            EXPECT_EQ(strings->first, "203.0.113.7");
        } else {
            EXPECT_EQ(strings, std::nullopt) << c.port;
        }
    }
    EXPECT_EQ(endpointStrings(std::optional<NWHostEndpoint>()), std::nullopt);
}

TEST_F(NetworkDataProviderTest, EachOSVersionReadsItsOwnEndpointForm) {
    // The older form has a bad remote port; the newer form is a service with no host and port.
    const auto flow = SocketFlowBuilder()
                          .appToken(runtime.aliceApp)
                          .processToken(runtime.aliceApp)
                          .remoteEndpoint(NWHostEndpoint{"203.0.113.7", "https"})
                          .remoteFlowEndpoint(NWEndpoint{NWEndpoint::Type::bonjourService, "printer", 0})
                          .localFlowEndpoint(NWEndpoint{NWEndpoint::Type::host, "fe80::1", 5353})
                          .build();
    runtime.filter->setOperatingSystemMajorVersion(14);
    runtime.filter->startDataProvider();
    deliver(flow);
    // Changed without a restart: the same flow now gives other results, so the version is looked
    // up after the start and not fixed by it.
    runtime.filter->setOperatingSystemMajorVersion(15);
    deliver(flow);

    const auto all = events();
    ASSERT_EQ(all.size(), 2u);
    // The port https is not a number, so the whole remote end is lost, but the local end is read
    // separately and survives.
    EXPECT_EQ(all[0].remoteAddress, std::nullopt);
    EXPECT_EQ(all[0].remotePort, std::nullopt);
    EXPECT_EQ(all[0].localAddress, "192.168.1.20");
    EXPECT_EQ(all[1].remoteAddress, std::nullopt);
    EXPECT_EQ(all[1].remotePort, std::nullopt);
    EXPECT_EQ(all[1].localAddress, "fe80::1");
    EXPECT_EQ(all[1].localPort, "5353");
}

TEST_F(NetworkDataProviderTest, ABlockedFlowIsDroppedRecordedAndNotRetained) {
    runtime.startBoth();
    const Uuid subject = aliceMailSubject();
    ASSERT_TRUE(runtime.change(alice, Action::setAppRule, subject, NetworkAppBlock::outgoing).accepted);
    // Taken after the flow that supplied the subject, so the last count shows what the two flows
    // below add.
    const auto retained = runtime.dataProvider()->retainedFlowCount();

    EXPECT_EQ(deliver(runtime.flowFrom(runtime.aliceApp)), NEFilterNewFlowVerdict::drop);
    EXPECT_EQ(deliver(runtime.flowFrom(runtime.aliceApp, NETrafficDirection::inbound)), NEFilterNewFlowVerdict::allow);
    const auto all = events();
    // Three events: the flow that supplied the subject, then the dropped one and the allowed one.
    // A drop is still recorded, and it is the only one counted as a blocked attempt.
    ASSERT_EQ(all.size(), 3u);
    EXPECT_TRUE(all[1].blockedByAppRule);
    EXPECT_FALSE(all[2].blockedByAppRule);
    EXPECT_EQ(runtime.dataProvider()->retainedFlowCount(), retained + 1);
    EXPECT_EQ(runtime.policyView(alice).blockedAttempts, 1u);
    EXPECT_EQ(runtime.page(bob).events.size(), 0u) << "alice's flows are not bob's";
}

// The platform refused the flow under the rule, which was lifted before the
// flow reached the provider: the journal says what was done.
TEST_F(NetworkDataProviderTest, AFlowThePlatformDroppedIsJournalledAsBlockedThoughItsRuleIsGone) {
    runtime.startBoth();
    const Uuid subject = aliceMailSubject();
    ASSERT_TRUE(runtime.change(alice, Action::setAppRule, subject, NetworkAppBlock::outgoing).accepted);
    ASSERT_TRUE(runtime.change(alice, Action::removeAppRule, subject).accepted);
    const auto retained = runtime.dataProvider()->retainedFlowCount();

    auto refused = std::make_shared<NEFilterSocketFlow>(*runtime.flowFrom(runtime.aliceApp));
    refused->droppedBeforeAsked = true;
    EXPECT_EQ(deliver(refused), NEFilterNewFlowVerdict::drop);
    EXPECT_EQ(deliver(runtime.flowFrom(runtime.aliceApp)), NEFilterNewFlowVerdict::allow);
    const auto all = events();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_TRUE(all[1].blockedByAppRule);
    EXPECT_FALSE(all[2].blockedByAppRule);
    EXPECT_EQ(runtime.dataProvider()->retainedFlowCount(), retained + 1) << "a refused flow is not retained";
}

// Each flow's verdict is noted with its subject, and a policy change hands
// the platform a check that keeps what the change left as it was.
TEST_F(NetworkDataProviderTest, APolicyChangeKeepsTheLearnedVerdictsItLeftAsTheyWere) {
    runtime.startBoth();
    const Uuid mail = aliceMailSubject();
    const auto flow = runtime.flowFrom(runtime.aliceApp);
    deliver(flow);
    EXPECT_EQ(runtime.filter->notedSubject(flow->identifier), std::optional(std::optional(mail)));

    ASSERT_TRUE(runtime.change(alice, Action::setAppRule, mail, NetworkAppBlock::outgoing).accepted);
    auto check = runtime.filter->lastVerdictCheck();
    ASSERT_TRUE(check.has_value());
    EXPECT_FALSE((*check)(mail, true)) << "allowed no longer holds for a blocked subject";
    EXPECT_TRUE((*check)(mail, false));
    EXPECT_TRUE((*check)(Uuid::random(), true)) << "another subject's verdict is kept";
    EXPECT_TRUE((*check)(std::nullopt, true)) << "no rule covers a flow without a subject";

    ASSERT_TRUE(runtime.change(alice, Action::setAppRule, mail, NetworkAppBlock::incoming).accepted);
    check = runtime.filter->lastVerdictCheck();
    ASSERT_TRUE(check.has_value());
    EXPECT_TRUE((*check)(mail, true)) << "only outgoing verdicts are learned";
    EXPECT_FALSE((*check)(mail, false));
}

TEST_F(NetworkDataProviderTest, AStopForgetsRetainedFlowsAndSaysWhy) {
    runtime.startBoth();
    deliver(runtime.flowFrom(runtime.aliceApp));
    EXPECT_TRUE(runtime.filter->stopDataProvider(1));
    EXPECT_EQ(runtime.page(alice).state, NetworkSensorState::stopped);
    EXPECT_EQ(runtime.page(alice).detail, "The network provider stopped (reason 1). Monitoring is unavailable.");
    EXPECT_EQ(runtime.dataProvider()->retainedFlowCount(), 0u);
    EXPECT_FALSE(runtime.service->flowUpdater().has_value());
    EXPECT_FALSE(runtime.policyView(alice).dataReady);
    EXPECT_TRUE(runtime.filter->flowUpdates().empty()) << "forgotten, not dropped";
}

TEST_F(NetworkDataProviderTest, ARestartBeginsANewJournalSessionButKeepsSubjects) {
    runtime.startBoth();
    const Uuid subject = aliceMailSubject();
    const Uuid session = runtime.page(alice).sessionID;
    runtime.filter->stopDataProvider(0);
    runtime.filter->startDataProvider();
    EXPECT_NE(runtime.page(alice).sessionID, session);
    EXPECT_TRUE(events().empty());
    deliver(runtime.flowFrom(runtime.aliceApp));
    // Only the journal starts afresh. The same app gets its earlier subject again, so an id
    // obtained before the restart still names it.
    EXPECT_EQ(runtime.subjectOf(alice, "com.example.mail"), subject);
}

// Re-evaluation of retained flows.

TEST_F(NetworkDataProviderTest, ANewRuleCutsTheRetainedFlowsItCoversInBothDirectionsAndKeepsTheRest) {
    runtime.startBoth();
    const Uuid subject = aliceMailSubject();  // first outgoing flow
    const auto incoming1 = runtime.flowFrom(runtime.aliceApp, NETrafficDirection::inbound);
    const auto outgoing2 = runtime.flowFrom(runtime.aliceApp);
    const auto incoming3 = runtime.flowFrom(runtime.aliceApp, NETrafficDirection::inbound);
    const auto bobs = runtime.flowFrom(runtime.bobApp, NETrafficDirection::inbound);
    // Delivery order fixes the order of the cuts checked below. With the flow that supplied the
    // subject, five are now retained: four of alice's and one of bob's.
    for (const auto& flow : {incoming1, outgoing2, incoming3, bobs}) deliver(flow);
    const auto attempts = runtime.policyView(alice).blockedAttempts;

    const std::size_t forgets = runtime.filter->forgetCount();
    ASSERT_TRUE(runtime.change(alice, Action::setAppRule, subject, NetworkAppBlock::incoming).accepted);
    // Verdicts the filter repeats by itself are forgotten first, before any cut.
    EXPECT_EQ(runtime.filter->forgetCount(), forgets + 1);
    // Counts the updates already sent when the filter last forgot its verdicts; zero puts the
    // forgetting before the first cut.
    EXPECT_EQ(runtime.filter->updatesAtLastForget(), 0u);

    const auto updates = runtime.filter->flowUpdates();
    ASSERT_EQ(updates.size(), 2u);
    EXPECT_EQ(updates[0].flow, incoming1);
    EXPECT_EQ(updates[1].flow, incoming3);
    for (const auto& update : updates) {
        EXPECT_EQ(update.verdict, NEFilterDataVerdict::drop);
        // any refers to the data of the flow, not to the rule: a cut incoming flow loses traffic
        // both ways.
        EXPECT_EQ(update.direction, NETrafficDirection::any);
    }
    EXPECT_EQ(runtime.dataProvider()->retainedFlowCount(), 3u);
    EXPECT_EQ(runtime.policyView(alice).blockedAttempts, attempts) << "re-evaluation counts no attempts";

    // A dropped flow is gone for good: removing the rule and re-evaluating brings nothing back.
    ASSERT_TRUE(runtime.change(alice, Action::removeAppRule, subject).accepted);
    // Now alice's two outgoing flows are left, and the wider rule cuts both, which brings the
    // updates from 2 to 4. Had the earlier cuts stayed in the list, there would be more.
    ASSERT_TRUE(runtime.change(alice, Action::setAppRule, subject, NetworkAppBlock::both).accepted);
    const auto after = runtime.filter->flowUpdates();
    ASSERT_EQ(after.size(), 4u);
    EXPECT_EQ(after[3].flow, outgoing2);
    EXPECT_EQ(runtime.dataProvider()->retainedFlowCount(), 1u) << "bob's flow stays";
}

TEST_F(NetworkDataProviderTest, ReevaluationWhileNotReadyDropsNothing) {
    runtime.filter->scriptSettings(Answer::deferred);
    runtime.filter->startDataProvider();
    deliver(runtime.flowFrom(runtime.aliceApp));
    // Settings not in force yet: a rule cannot be set, and re-evaluation drops nothing.
    runtime.dataProvider()->reevaluateRetainedFlows();
    EXPECT_TRUE(runtime.filter->flowUpdates().empty());
    EXPECT_EQ(runtime.dataProvider()->retainedFlowCount(), 1u);
}

TEST_F(NetworkDataProviderTest, TheRetainedListKeepsTheNewest4096) {
    runtime.startBoth();
    const Uuid subject = aliceMailSubject();
    // One flow came with the subject and 4096 follow, so 4097 were delivered and the oldest had to
    // go.
    for (int i = 0; i < retainedFlowCapacity; ++i) deliver(runtime.flowFrom(runtime.aliceApp));
    EXPECT_EQ(runtime.dataProvider()->retainedFlowCount(), static_cast<std::size_t>(retainedFlowCapacity));
    ASSERT_TRUE(runtime.change(alice, Action::setAppRule, subject, NetworkAppBlock::both).accepted);
    const auto updates = runtime.filter->flowUpdates();
    EXPECT_EQ(updates.size(), static_cast<std::size_t>(retainedFlowCapacity)) << "the first flow was evicted";
}

// Flows of others may push every retained flow of an app out of the list;
// a rule on the app still reaches it through its newest flow in the
// direction the rule covers, which the content filter cuts with the rest
// of the app's open flows.
TEST_F(NetworkDataProviderTest, ARuleReachesAnAppWhoseRetainedFlowsWereAllPushedOut) {
    runtime.startBoth();
    const Uuid subject = aliceMailSubject();
    const auto incoming = runtime.flowFrom(runtime.aliceApp, NETrafficDirection::inbound);
    const auto outgoing = runtime.flowFrom(runtime.aliceApp);
    deliver(incoming);
    deliver(outgoing);
    // Fills the list with bob's flows, which pushes out all three of alice's.
    for (int i = 0; i < retainedFlowCapacity; ++i) deliver(runtime.flowFrom(runtime.bobApp));

    ASSERT_TRUE(runtime.change(alice, Action::setAppRule, subject, NetworkAppBlock::outgoing).accepted);
    auto updates = runtime.filter->flowUpdates();
    // Just one cut: of alice's two outgoing flows only the newer is remembered outside the list.
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0].flow, outgoing);
    EXPECT_EQ(updates[0].direction, NETrafficDirection::any);

    // Cut once: a later re-evaluation under the same rule adds nothing.
    runtime.dataProvider()->reevaluateRetainedFlows();
    EXPECT_EQ(runtime.filter->flowUpdates().size(), 1u);
    ASSERT_TRUE(runtime.change(alice, Action::setAppRule, subject, NetworkAppBlock::both).accepted);
    // The outgoing flow was cut already, so the wider rule adds only the incoming one.
    updates = runtime.filter->flowUpdates();
    ASSERT_EQ(updates.size(), 2u);
    EXPECT_EQ(updates[1].flow, incoming);
}

}  // namespace
}  // namespace lodestar
