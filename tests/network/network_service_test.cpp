#include <atomic>
#include <csignal>
#include <future>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/json_reader.h"
#include "core/json_writer.h"
#include "network/network_entry.h"
#include "network/network_service.h"
#include "platform/authorization/simulated/simulated_authority.h"
#include "platform/dispatch/simulated/manual_main_queue.h"
#include "tests/support/network_runtime.h"

namespace lodestar {
namespace {

using namespace std::chrono_literals;
using testing::FakeConnection;
using testing::makeInfoDictionary;
using testing::NetworkRuntime;
using testing::testServiceName;
using Action = NetworkPolicyRequest::Action;

// Rows must fill info, because the loop dereferences it without a check; name only labels a
// failure.
struct ServiceNameCase {
    const char* name;
    std::optional<InfoValue> info;
    bool opens;
};

TEST(ExpectedMachServiceName, IsTheTeamBundleAndVersionExactly) {
    const std::string prefix = "ABCDE12345.com.lanternworks.lodestar.network.observer.";
    InfoValue notADictionary = makeInfoDictionary("1.0", prefix + "1.0");
    // Relies on makeInfoDictionary putting the version first and the NetworkExtension value
    // second. If that order changed, this row and the next variant would test something else under
    // their old labels.
    notADictionary.entries[1].second = InfoValue{InfoValue::Kind::text, prefix + "1.0", {}};
    InfoValue numberVersion = makeInfoDictionary("1.0", prefix + "1.0");
    // The service name still matches version 1.0, so the kind of the version value is the one
    // reason left to refuse.
    numberVersion.entries[0].second = InfoValue{InfoValue::Kind::other, {}, {}};
    // The malformed versions come with a service name that repeats them exactly, such as 1..2 with
    // a name ending in 1..2. A plain comparison would accept those rows, so they show that the
    // version's form is checked as well.
    const std::vector<ServiceNameCase> cases = {
        {"1.0", makeInfoDictionary("1.0", prefix + "1.0"), true},
        {"1.2.3", makeInfoDictionary("1.2.3", prefix + "1.2.3"), true},
        {"7", makeInfoDictionary("7", prefix + "7"), true},
        {"1.0-beta", makeInfoDictionary("1.0-beta", prefix + "1.0-beta"), false},
        {"1..2", makeInfoDictionary("1..2", prefix + "1..2"), false},
        {".1", makeInfoDictionary(".1", prefix + ".1"), false},
        {"1.", makeInfoDictionary("1.", prefix + "1."), false},
        {"empty version", makeInfoDictionary("", prefix), false},
        {"version not text", numberVersion, false},
        {"other version in the name", makeInfoDictionary("1.0", prefix + "1.1"), false},
        {"other team in the name", makeInfoDictionary("1.0", "ZZZZZ99999.com.lanternworks.lodestar.network.observer.1.0"), false},
        {"NetworkExtension not a dictionary", notADictionary, false},
        {"no keys", InfoValue{InfoValue::Kind::dictionary, {}, {}}, false},
    };
    for (const auto& c : cases) {
        const auto name = expectedMachServiceName("ABCDE12345", *c.info);
        EXPECT_EQ(name.has_value(), c.opens) << c.name;
    }
    // The loop compares only whether a name came back; this pins its text.
    EXPECT_EQ(expectedMachServiceName("ABCDE12345", makeInfoDictionary("1.0", prefix + "1.0")), prefix + "1.0");
}

class NetworkServiceTest : public ::testing::Test {
protected:
    NetworkRuntime runtime;

    // Plays the system's part for one client: hands the delegate a fake connection with this user
    // ID and returns the object the delegate exported on it. The service must have started, since
    // the listener is used at once.
    std::shared_ptr<NSXPCExportedObject> connect(std::uint32_t userID) {
        // The listener holds its delegate weakly, so the lock succeeds only while the service side
        // keeps it alive.
        auto delegate = runtime.listener->delegate.lock();
        EXPECT_TRUE(delegate);
        auto connection = std::make_shared<FakeConnection>(userID);
        EXPECT_TRUE(delegate->listenerShouldAcceptNewConnection(*runtime.listener, connection));
        EXPECT_TRUE(connection->resumed);
        EXPECT_EQ(connection->interface, lodestarNetworkObserverServiceInterface());
        return connection->object;
    }
    static std::string call(NSXPCExportedObject& session, const std::string& selector, XPCArgument argument) {
        // The reply closure shares ownership of the promise, so an answer that comes after the
        // timeout still has a valid place to go.
        auto promise = std::make_shared<std::promise<std::string>>();
        auto answer = promise->get_future();
        session.handleCall(selector, std::move(argument), [promise](std::string data) { promise->set_value(data); });
        // A timeout gives a text of its own, so a test can tell silence from an empty reply.
        if (answer.wait_for(20s) != std::future_status::ready) return "<no answer>";
        return answer.get();
    }
    static NetworkObservationSnapshot poll(NSXPCExportedObject& session, std::uint64_t cursor = 0) {
        const auto decoded =
            decodeJson<NetworkObservationSnapshot>(call(session, networkSnapshotSelector, {XPCArgument::Kind::cursor, cursor, {}}));
        EXPECT_TRUE(decoded.ok()) << decoded.error();
        // After a decoding failure the caller gets a default snapshot and runs on, with the
        // failure already recorded.
        return decoded.ok() ? decoded.value() : NetworkObservationSnapshot{};
    }
};

TEST_F(NetworkServiceTest, StartOpensTheListenerForTheTeamsAppUnderTheExpectedName) {
    ASSERT_TRUE(runtime.service->start());
    EXPECT_EQ(runtime.listener->serviceName(), testServiceName);
    EXPECT_TRUE(runtime.listener->resumed);
    // The clauses are joined with "and": a peer needs Apple's certificate chain, this identifier
    // and this team all at once.
    EXPECT_EQ(runtime.listener->requirement,
              "anchor apple generic and identifier \"com.lanternworks.lodestar\" and certificate leaf[subject.OU] = "
              "\"ABCDE12345\"");
}

TEST_F(NetworkServiceTest, StartFailsWithoutIdentityInfoOrTheRightName) {
    runtime.codeSigning->validity = errSecCSUnsigned;
    EXPECT_FALSE(runtime.service->start());
    // Each cause is put right before the next is introduced, so every failure below has a single
    // new reason.
    runtime.codeSigning->validity = errSecSuccess;
    runtime.info.reset();
    EXPECT_FALSE(runtime.service->start());
    runtime.info = makeInfoDictionary("1.0-beta", testServiceName);
    EXPECT_FALSE(runtime.service->start());
    EXPECT_FALSE(runtime.listener) << "no listener is made for a name that does not hold";
}

TEST_F(NetworkServiceTest, EachAccountSeesItsOwnFlowsAndItsOwnPolicyAtTheSameCursor) {
    ASSERT_TRUE(runtime.service->start());
    runtime.startBoth();
    // Alice's two flows surround bob's one, so a page cut by position instead of by account would
    // show the wrong counts.
    for (const auto& token : {runtime.aliceApp, runtime.bobApp, runtime.aliceApp}) {
        runtime.filter->deliverFlow(runtime.flowFrom(token));
    }
    const Uuid bobSubject = runtime.subjectOf(NetworkRuntime::bob, "com.example.mail");
    // Bob alone gets a rule; alice's empty rule list below then shows that his does not leak into
    // her view.
    ASSERT_TRUE(runtime.change(NetworkRuntime::bob, Action::setAppRule, bobSubject, NetworkAppBlock::incoming).accepted);

    auto alice = connect(NetworkRuntime::alice);
    auto bob = connect(NetworkRuntime::bob);
    // Both polls start at cursor 0, so the difference between the pages comes from the account.
    const auto alicePage = poll(*alice);
    const auto bobPage = poll(*bob);
    ASSERT_EQ(alicePage.events.size(), 2u);
    ASSERT_EQ(bobPage.events.size(), 1u);
    EXPECT_EQ(bobPage.events[0].source.userID, NetworkRuntime::bob);
    ASSERT_TRUE(alicePage.policy && bobPage.policy);
    EXPECT_TRUE(alicePage.policy->rules.empty());
    ASSERT_EQ(bobPage.policy->rules.size(), 1u);
    EXPECT_EQ(bobPage.policy->rules[0].subject.id, bobSubject);
    EXPECT_EQ(alicePage.state, NetworkSensorState::observing);
    // Resuming from the returned cursor gives nothing new, so a page's cursor already covers the
    // events it carried.
    EXPECT_EQ(poll(*alice, alicePage.cursor).events.size(), 0u);
}

// Every accepted change voids requests built before it, so the
// administrator's change goes ahead of the accounts' changes already queued:
// built from the same view as an account's change queued earlier, it is the
// one accepted. Work queued ahead runs after the work running now, in order.
TEST_F(NetworkServiceTest, TheAdministratorsChangeGoesAheadOfTheAccountsQueuedChanges) {
    ASSERT_TRUE(runtime.service->start());
    runtime.startBoth();
    runtime.filter->deliverFlow(runtime.flowFrom(runtime.aliceApp));
    const Uuid aliceMail = runtime.subjectOf(NetworkRuntime::alice, "com.example.mail");
    auto alice = connect(NetworkRuntime::alice);
    auto root = connect(administratorUserID);
    // Replies are written on the control queue, so the order they were
    // made in is the order they are noted in.
    auto order = std::make_shared<std::vector<std::string>>();
    const auto send = [order](NSXPCExportedObject& session, NetworkPolicyRequest request, std::string who) {
        auto promise = std::make_shared<std::promise<NetworkPolicyReply>>();
        auto reply = promise->get_future();
        session.handleCall(changePolicySelector, {XPCArgument::Kind::data, 0, encodeJson(request)},
                           [promise, order, who](std::string data) {
                               order->push_back(who);
                               auto decoded = decodeJson<NetworkPolicyReply>(data);
                               promise->set_value(decoded.ok() ? decoded.value() : NetworkPolicyReply{});
                           });
        return reply;
    };

    // Twice on one queue: isolating, then restoring. Each time the queue is
    // busy while alice's block and root's change arrive, alice's first,
    // both built from the same revision.
    for (const Action rootAction : {Action::isolate, Action::restoreAll}) {
        order->clear();
        // The test keeps the promise: should it end early, the busy work
        // sees it broken and returns.
        std::promise<void> release;
        auto released = release.get_future().share();
        auto busy = std::make_shared<std::promise<void>>();
        auto started = busy->get_future();
        runtime.service->onControlQueue([released, busy] {
            busy->set_value();
            released.wait();
        });
        ASSERT_EQ(started.wait_for(20s), std::future_status::ready);
        auto block = testing::makeRequest(runtime.policyView(NetworkRuntime::alice), Action::setAppRule,
                                          runtime.clock->now());
        block.subjectID = aliceMail;
        block.block = NetworkAppBlock::both;
        auto blocked = send(*alice, block, "alice");
        auto changed =
            send(*root, testing::makeRequest(runtime.policyView(administratorUserID), rootAction, runtime.clock->now()),
                 "root");
        runtime.service->onControlQueueFirst([order] { order->push_back("ahead 1"); });
        runtime.service->onControlQueueFirst([order] { order->push_back("ahead 2"); });
        release.set_value();

        ASSERT_EQ(changed.wait_for(20s), std::future_status::ready);
        ASSERT_EQ(blocked.wait_for(20s), std::future_status::ready);
        const auto rootReply = changed.get();
        const auto aliceReply = blocked.get();
        EXPECT_TRUE(rootReply.accepted) << rootReply.detail;
        EXPECT_EQ(rootReply.policy.isolated, rootAction == Action::isolate);
        EXPECT_FALSE(aliceReply.accepted);
        EXPECT_EQ(aliceReply.detail, policyReplyStale);
        EXPECT_EQ(*order, (std::vector<std::string>{"root", "ahead 1", "ahead 2", "alice"}));
    }
}

std::vector<CapturingLogSink::Entry> linesWith(const CapturingLogSink& log, std::string_view text) {
    std::vector<CapturingLogSink::Entry> found;
    for (const auto& entry : log.entries()) {
        if (entry.message.find(text) != std::string::npos) found.push_back(entry);
    }
    return found;
}

// A service whose account rule changes are put to a scripted authority.
class NetworkServiceAuthorizationTest : public ::testing::Test {
protected:
    std::shared_ptr<SimulatedAuthority> authority = std::make_shared<SimulatedAuthority>();
    NetworkRuntime runtime{authority};
    Uuid aliceMail;

    void SetUp() override {
        ASSERT_TRUE(runtime.service->start());
        runtime.startBoth();
        runtime.filter->deliverFlow(runtime.flowFrom(runtime.aliceApp));
        aliceMail = runtime.subjectOf(NetworkRuntime::alice, "com.example.mail");
        // Set straight on the engine: nobody asked.
        ASSERT_TRUE(runtime.change(NetworkRuntime::alice, Action::setAppRule, aliceMail, NetworkAppBlock::both).accepted);
    }
    std::shared_ptr<NSXPCExportedObject> connect(std::uint32_t userID) {
        auto connection = std::make_shared<FakeConnection>(userID);
        EXPECT_TRUE(runtime.listener->delegate.lock()->listenerShouldAcceptNewConnection(*runtime.listener, connection));
        return connection->object;
    }
    // Sends a request built from the account's current view; the reply comes later.
    std::shared_future<NetworkPolicyReply> send(NSXPCExportedObject& session, std::uint32_t userID, Action action,
                                                std::optional<NetworkAppBlock> block = std::nullopt) {
        NetworkPolicyRequest request = testing::makeRequest(runtime.policyView(userID), action, runtime.clock->now());
        if (action == Action::setAppRule || action == Action::removeAppRule) request.subjectID = aliceMail;
        request.block = block;
        auto promise = std::make_shared<std::promise<NetworkPolicyReply>>();
        std::shared_future<NetworkPolicyReply> reply = promise->get_future().share();
        session.handleCall(changePolicySelector, {XPCArgument::Kind::data, 0, encodeJson(request)},
                           [promise](std::string data) {
                               auto decoded = decodeJson<NetworkPolicyReply>(data);
                               promise->set_value(decoded.ok() ? decoded.value() : NetworkPolicyReply{});
                           });
        return reply;
    }
    static NetworkPolicyReply answered(const std::shared_future<NetworkPolicyReply>& reply) {
        EXPECT_EQ(reply.wait_for(20s), std::future_status::ready);
        return reply.wait_for(0s) == std::future_status::ready ? reply.get() : NetworkPolicyReply{};
    }
    void waitForQuestions(std::size_t held) {
        for (int i = 0; i < 2000 && authority->heldQuestions() < held; ++i) std::this_thread::sleep_for(5ms);
        ASSERT_EQ(authority->heldQuestions(), held);
    }
    bool aliceRuleStands() { return !runtime.policyView(NetworkRuntime::alice).rules.empty(); }
};

// The person's answer is awaited off the control queue: the administrator's
// isolation goes through meanwhile, and the answer is checked against the
// state when it comes (stale by then). A refusal leaves the rule; an
// authorisation removes it; a block is put to the authority as tightening.
TEST_F(NetworkServiceAuthorizationTest, ALooseningWaitsForThePersonAndIsCheckedWhenApplied) {
    authority->answerAtOnce(std::nullopt);
    auto alice = connect(NetworkRuntime::alice);
    auto root = connect(0);

    const auto waiting = send(*alice, NetworkRuntime::alice, Action::removeAppRule);
    waitForQuestions(1);
    const auto question = authority->questions().back();
    EXPECT_EQ(question.subject, (ProcessSubject{1234, 4321, NetworkRuntime::alice}));
    EXPECT_EQ(question.action, loosenRuleAction);
    EXPECT_TRUE(answered(send(*root, 0, Action::isolate)).accepted) << "the administrator waited for alice's prompt";
    EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout);
    ASSERT_TRUE(authority->answerOldest({AuthorizationOutcome::authorized, {}}));
    EXPECT_EQ(answered(waiting).detail, policyReplyStale);
    EXPECT_TRUE(aliceRuleStands());

    const auto refused = send(*alice, NetworkRuntime::alice, Action::removeAppRule);
    waitForQuestions(1);
    ASSERT_TRUE(authority->answerOldest({AuthorizationOutcome::notAuthorized, "dismissed"}));
    EXPECT_EQ(answered(refused).detail, policyReplyNotAuthorized);
    EXPECT_FALSE(answered(refused).accepted);
    EXPECT_TRUE(aliceRuleStands());

    const auto allowed = send(*alice, NetworkRuntime::alice, Action::removeAppRule);
    waitForQuestions(1);
    ASSERT_TRUE(authority->answerOldest({AuthorizationOutcome::authorized, {}}));
    EXPECT_TRUE(answered(allowed).accepted);
    EXPECT_FALSE(aliceRuleStands());

    authority->answerAtOnce(AuthorizationAnswer{AuthorizationOutcome::authorized, {}});
    EXPECT_TRUE(answered(send(*alice, NetworkRuntime::alice, Action::setAppRule, NetworkAppBlock::outgoing)).accepted);
    EXPECT_EQ(authority->questions().back().action, tightenRuleAction);
    // Root's isolation was never put to anyone.
    EXPECT_EQ(authority->questions().size(), 4u);
}

// One account's waiting prompts are bounded and refused beyond the bound at
// once; another account is still asked.
TEST_F(NetworkServiceAuthorizationTest, OneAccountsWaitingPromptsAreBounded) {
    authority->answerAtOnce(std::nullopt);
    auto alice = connect(NetworkRuntime::alice);
    std::vector<std::shared_future<NetworkPolicyReply>> waiting;
    for (std::size_t i = 0; i < authorizationsPerAccount; ++i) {
        waiting.push_back(send(*alice, NetworkRuntime::alice, Action::removeAppRule));
    }
    waitForQuestions(authorizationsPerAccount);
    EXPECT_EQ(answered(send(*alice, NetworkRuntime::alice, Action::removeAppRule)).detail, policyReplyNotAuthorized);
    runtime.filter->deliverFlow(runtime.flowFrom(runtime.bobApp));
    auto bob = connect(NetworkRuntime::bob);
    const Uuid bobMail = runtime.subjectOf(NetworkRuntime::bob, "com.example.mail");
    NetworkPolicyRequest request = testing::makeRequest(runtime.policyView(NetworkRuntime::bob), Action::setAppRule,
                                                        runtime.clock->now());
    request.subjectID = bobMail;
    request.block = NetworkAppBlock::both;
    bob->handleCall(changePolicySelector, {XPCArgument::Kind::data, 0, encodeJson(request)}, [](std::string) {});
    waitForQuestions(authorizationsPerAccount + 1);
    while (authority->answerOldest({AuthorizationOutcome::notAuthorized, {}})) {
    }
    for (const auto& reply : waiting) EXPECT_EQ(answered(reply).detail, policyReplyNotAuthorized);
}

// Where nobody decides from the start, changes apply as if none were asked,
// said once in the log and in the status. Once an authority has answered,
// its absence refuses, and is said too; answers the authority never gave
// (refused here) change neither.
TEST_F(NetworkServiceAuthorizationTest, WithoutAnAuthorityChangesApplyUntilOneHasAnswered) {
    const AuthorizationAnswer absent{AuthorizationOutcome::noAuthority, "no system bus"};
    authority->setProbeAnswer(absent);
    authority->answerAtOnce(absent);
    auto alice = connect(NetworkRuntime::alice);
    EXPECT_TRUE(answered(send(*alice, NetworkRuntime::alice, Action::removeAppRule)).accepted);
    EXPECT_TRUE(answered(send(*alice, NetworkRuntime::alice, Action::setAppRule, NetworkAppBlock::both)).accepted);
    authority->answerAtOnce(AuthorizationAnswer{AuthorizationOutcome::notAuthorized, "too many", true});
    EXPECT_EQ(answered(send(*alice, NetworkRuntime::alice, Action::removeAppRule)).detail, policyReplyNotAuthorized);
    authority->answerAtOnce(absent);
    EXPECT_TRUE(answered(send(*alice, NetworkRuntime::alice, Action::removeAppRule)).accepted);
    const auto said = linesWith(*runtime.log, "not authorised by polkit on this host");
    ASSERT_EQ(said.size(), 1u);
    EXPECT_NE(said[0].message.find("no system bus"), std::string::npos);

    authority->answerAtOnce(AuthorizationAnswer{AuthorizationOutcome::authorized, {}});
    EXPECT_TRUE(answered(send(*alice, NetworkRuntime::alice, Action::setAppRule, NetworkAppBlock::both)).accepted);
    EXPECT_EQ(linesWith(*runtime.log, "authorised by polkit again").size(), 1u);
    authority->answerAtOnce(absent);
    EXPECT_EQ(answered(send(*alice, NetworkRuntime::alice, Action::removeAppRule)).detail, policyReplyNotAuthorized);
    EXPECT_TRUE(aliceRuleStands());
    EXPECT_EQ(linesWith(*runtime.log, "no longer does").size(), 1u);
    std::lock_guard guard(runtime.notesLock);
    EXPECT_EQ(runtime.statusNotes, (std::vector<std::optional<std::string>>{
                                       std::string(authorizationAbsentNote), std::nullopt,
                                       std::string(authorizationGoneNote)}));
}

// The question names the app, and an account asking faster than its
// allowance is refused without the authority being asked.
TEST_F(NetworkServiceAuthorizationTest, TheQuestionNamesTheAppAndQuestionsAreBudgeted) {
    authority->answerAtOnce(AuthorizationAnswer{AuthorizationOutcome::notAuthorized, "dismissed"});
    auto alice = connect(NetworkRuntime::alice);
    const auto burst = static_cast<std::size_t>(authorizationQuestionLimit.burst);
    for (std::size_t i = 0; i < burst + 1; ++i) {
        EXPECT_EQ(answered(send(*alice, NetworkRuntime::alice, Action::removeAppRule)).detail, policyReplyNotAuthorized);
    }
    const auto questions = authority->questions();
    ASSERT_EQ(questions.size(), burst);
    EXPECT_EQ(questions[0].details,
              (AuthorizationDetails{{"request", "removeAppRule"}, {"app", "com.example.mail"}}));
    runtime.clock->advance(1.0);
    EXPECT_EQ(answered(send(*alice, NetworkRuntime::alice, Action::removeAppRule)).detail, policyReplyNotAuthorized);
    EXPECT_GT(authority->questions().size(), burst);
}

// A question still waiting when the service goes is answered into nothing:
// no reply, and nothing of the service touched (the sanitizers' run sees to
// the second).
TEST(NetworkServiceAuthorization, AnAnswerAfterTheServiceWentTouchesNothingOfIt) {
    auto authority = std::make_shared<SimulatedAuthority>();
    authority->answerAtOnce(std::nullopt);
    auto replied = std::make_shared<std::atomic<bool>>(false);
    {
        NetworkRuntime runtime{authority};
        ASSERT_TRUE(runtime.service->start());
        runtime.startBoth();
        runtime.filter->deliverFlow(runtime.flowFrom(runtime.aliceApp));
        const Uuid mail = runtime.subjectOf(NetworkRuntime::alice, "com.example.mail");
        ASSERT_TRUE(runtime.change(NetworkRuntime::alice, Action::setAppRule, mail, NetworkAppBlock::both).accepted);
        auto connection = std::make_shared<FakeConnection>(NetworkRuntime::alice);
        ASSERT_TRUE(runtime.listener->delegate.lock()->listenerShouldAcceptNewConnection(*runtime.listener, connection));
        NetworkPolicyRequest request =
            testing::makeRequest(runtime.policyView(NetworkRuntime::alice), Action::removeAppRule, runtime.clock->now());
        request.subjectID = mail;
        connection->object->handleCall(changePolicySelector, {XPCArgument::Kind::data, 0, encodeJson(request)},
                                       [replied](std::string) { replied->store(true); });
        for (int i = 0; i < 2000 && authority->heldQuestions() == 0; ++i) std::this_thread::sleep_for(5ms);
        ASSERT_EQ(authority->heldQuestions(), 1u);
    }
    EXPECT_TRUE(authority->answerOldest({AuthorizationOutcome::authorized, {}}));
    EXPECT_FALSE(replied->load());
}

// Traffic the platform counts per program and account reaches each account
// as its own apps' totals, on the last page of a poll only.
TEST_F(NetworkServiceTest, EachAccountSeesTheTrafficOfItsOwnAppsOnTheLastPage) {
    const auto counted = [](std::uint64_t key, std::uint64_t in, std::uint64_t out,
                            std::optional<std::uint32_t> unowned = std::nullopt) {
        NEFilterTrafficCount count;
        count.key = key;
        count.unownedUser = unowned;
        count.bytesIn = in;
        count.bytesOut = out;
        count.packetsIn = in / 100;
        count.packetsOut = out / 100;
        return count;
    };
    // Not counting: no traffic key at all, as before.
    runtime.filter->startDataProvider();
    ASSERT_TRUE(runtime.service->start());
    auto alice = connect(NetworkRuntime::alice);
    auto bob = connect(NetworkRuntime::bob);
    EXPECT_EQ(call(*alice, networkSnapshotSelector, {XPCArgument::Kind::cursor, 0, {}}).find("\"traffic\""),
              std::string::npos);
    runtime.filter->stopDataProvider(NEProviderStopReasonNone);

    // A platform whose first read fails: nothing to show yet.
    runtime.filter->setTrafficCounts(std::nullopt);
    runtime.filter->startDataProvider();
    EXPECT_FALSE(poll(*alice).traffic.has_value());
    runtime.clock->advance(1);
    // Alice's mail app on two counters (its program and its helper's file),
    // Bob's on one; counter 13 has no flow yet.
    runtime.filter->deliverFlow(SocketFlowBuilder().appToken(runtime.aliceApp).processToken(runtime.aliceApp).trafficKey(11).build());
    runtime.filter->deliverFlow(SocketFlowBuilder().appToken(runtime.aliceApp).processToken(runtime.aliceHelper).trafficKey(12).build());
    runtime.filter->deliverFlow(SocketFlowBuilder().appToken(runtime.bobApp).processToken(runtime.bobApp).trafficKey(21).build());
    runtime.filter->setTrafficCounts(std::vector<NEFilterTrafficCount>{counted(11, 1000, 2000), counted(12, 500, 0),
                                                                       counted(13, 300, 300), counted(21, 70, 70),
                                                                       counted(0, 9, 9, NetworkRuntime::alice)});
    const auto trafficOf = [](const NetworkObservationSnapshot& page) {
        std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> byApp;
        for (const NetworkAppTraffic& app : page.traffic.value_or(std::vector<NetworkAppTraffic>{})) {
            byApp[app.source ? *app.source->signingID : "unowned"] = {app.bytesIn, app.bytesOut};
        }
        return byApp;
    };
    using Bytes = std::map<std::string, std::pair<std::uint64_t, std::uint64_t>>;
    const NetworkObservationSnapshot alicePage = poll(*alice);
    ASSERT_TRUE(alicePage.traffic.has_value());
    EXPECT_EQ(alicePage.trafficCountedAt, runtime.clock->now());
    EXPECT_EQ(trafficOf(alicePage), (Bytes{{"com.example.mail", {1500, 2000}}, {"unowned", {9, 9}}}));
    EXPECT_EQ(alicePage.traffic->front().packetsOut, 20u) << "most bytes first";
    EXPECT_EQ(trafficOf(poll(*bob)), (Bytes{{"com.example.mail", {70, 70}}}));

    // Read again no sooner than a second later: what each counter gained
    // goes to its app; a counter made again brings what it has; counter
    // 13's bytes waited for the flow that names it.
    auto later = std::vector<NEFilterTrafficCount>{counted(11, 1100, 2000), counted(12, 40, 0),
                                                   counted(13, 300, 300), counted(21, 70, 70)};
    later[1].created = 2;  // made again after the platform dropped it
    runtime.filter->setTrafficCounts(later);
    EXPECT_EQ(trafficOf(poll(*alice))["com.example.mail"], (std::pair<std::uint64_t, std::uint64_t>{1500, 2000}));
    runtime.clock->advance(1);
    runtime.filter->deliverFlow(SocketFlowBuilder().appToken(runtime.aliceApp).processToken(runtime.aliceApp).trafficKey(13).build());
    EXPECT_EQ(trafficOf(poll(*alice))["com.example.mail"], (std::pair<std::uint64_t, std::uint64_t>{1500 + 100 + 40 + 300, 2300}));

    // A backlog's earlier pages carry none.
    for (int i = 0; i < 2 * networkSnapshotPageLimit; ++i) runtime.filter->deliverFlow(runtime.flowFrom(runtime.aliceApp));
    const NetworkObservationSnapshot first = poll(*alice, 0);
    EXPECT_TRUE(first.hasMore);
    EXPECT_FALSE(first.traffic.has_value());

    // A read that fails changes no total.
    runtime.filter->setTrafficCounts(std::nullopt);
    runtime.clock->advance(1);
    NetworkObservationSnapshot last = first;
    while (last.hasMore) last = poll(*alice, last.cursor);
    EXPECT_EQ(trafficOf(last)["com.example.mail"], (std::pair<std::uint64_t, std::uint64_t>{1940, 2300}));

    runtime.filter->stopDataProvider(NEProviderStopReasonNone);
    EXPECT_FALSE(poll(*alice).traffic.has_value()) << "nothing counts without a provider";
}

TEST_F(NetworkServiceTest, UnknownCallsGetAnEmptyReply) {
    ASSERT_TRUE(runtime.service->start());
    auto session = connect(501);
    EXPECT_EQ(call(*session, "launch:", {XPCArgument::Kind::data, 0, "x"}), "");
    // A known selector with the wrong kind of argument is answered like an unknown one.
    EXPECT_EQ(call(*session, changePolicySelector, {XPCArgument::Kind::cursor, 3, {}}), "");
}

// Entry.

class NetworkEntryTest : public ::testing::Test {
protected:
    // Supplies the clock, code signing, info dictionary and source resolver. The service and
    // listener under test are the ones made during run, not the runtime's own.
    NetworkRuntime runtime;
    std::shared_ptr<ManualMainQueue> queue = std::make_shared<ManualMainQueue>();
    std::shared_ptr<CapturingLogSink> log = std::make_shared<CapturingLogSink>();
    std::vector<int> exits;
    std::ostringstream standardError;
    // Called through the fixture at run time, so a test must assign it before calling run.
    std::function<void()> mainLoop = [] {};
    // Filled in by runNetworkObserver, which lets the main loop closure reach the running service.
    std::shared_ptr<NetworkService> service;
    std::shared_ptr<testing::FakeListener> listener;
    std::vector<ServiceManagerState> told;

    int run(std::shared_ptr<ContentFilterBackend> filter) {
        NetworkEntryEnvironment environment;
        environment.service.clock = runtime.clock;
        environment.service.codeSigning = runtime.codeSigning;
        environment.service.makeListener = [this](const std::string& name) {
            listener = std::make_shared<testing::FakeListener>(name);
            return listener;
        };
        environment.service.infoDictionary = [this] { return runtime.info; };
        environment.contentFilter = std::move(filter);
        environment.resolveSource = runtime.sources.resolver();
        environment.logSink = log;
        environment.mainQueue = queue;
        environment.runMainLoop = [this] { mainLoop(); };
        // Leaves the test process's real signal handling alone; the tests raise signals on the
        // queue instead.
        environment.ignoreSignal = [](int) {};
        // Records the status instead of ending the process, so run returns and the checks after it
        // can execute.
        environment.exitProcess = [this](int status) { exits.push_back(status); };
        environment.standardError = &standardError;
        environment.tellServiceManager = [this](ServiceManagerState state) { told.push_back(state); };
        return runNetworkObserver(environment, &service);
    }
};

TEST_F(NetworkEntryTest, AMismatchedServiceNameLogsOneFaultAndExitsOne) {
    // The name ends in 2.0 while the version is 1.0, so the two disagree although each is well
    // formed.
    runtime.info = makeInfoDictionary("1.0", "ABCDE12345.com.lanternworks.lodestar.network.observer.2.0");
    EXPECT_EQ(run(nullptr), 1);
    EXPECT_EQ(exits, std::vector<int>{1});
    const std::vector<CapturingLogSink::Entry> expected = {
        {LogLevel::fault, "com.lanternworks.lodestar.network", "startup",
         "Network observer could not establish its signed identity or local service name."}};
    EXPECT_EQ(log->entries(), expected);
    // Readiness must not be announced by a start that failed.
    EXPECT_TRUE(told.empty());
}

TEST_F(NetworkEntryTest, WithoutAContentFilterItServesAndReportsThatNoProviderStarted) {
    mainLoop = [this] {
        // A failed ASSERT leaves just this closure, after which run carries on.
        ASSERT_TRUE(listener && listener->resumed);
        auto delegate = listener->delegate.lock();
        auto connection = std::make_shared<FakeConnection>(501);
        delegate->listenerShouldAcceptNewConnection(*listener, connection);
        connection->object->handleCall(networkSnapshotSelector, {XPCArgument::Kind::cursor, 0, {}}, [](std::string data) {
            const auto page = decodeJson<NetworkObservationSnapshot>(data);
            ASSERT_TRUE(page.ok());
            EXPECT_EQ(page.value().state, NetworkSensorState::starting);
            EXPECT_EQ(page.value().detail, "The network provider has not started.");
        });
        // Raising and draining both happen inside the loop, so the signal is handled before the
        // loop returns.
        queue->raise(SIGTERM);
        queue->runUntilIdle();
    };
    EXPECT_EQ(run(nullptr), 0);
    EXPECT_EQ(exits, std::vector<int>{0});
    EXPECT_TRUE(log->entries().empty());
    EXPECT_TRUE(listener->invalidated);
}

TEST_F(NetworkEntryTest, ASignalStopsBothProviders) {
    auto filter = std::make_shared<SimulatedContentFilter>();
    mainLoop = [this, filter] {
        // The service manager has heard "ready" by the time the main loop begins, and nothing else
        // yet.
        EXPECT_EQ(told, std::vector{ServiceManagerState::ready});
        filter->startDataProvider();
        filter->startPacketProvider();
        queue->raise(SIGINT);
        queue->runUntilIdle();
        // Checked while still inside the loop: the drained signal has already removed the packet
        // handler and moved the journal to stopped.
        EXPECT_FALSE(filter->hasPacketHandler());
        EXPECT_EQ(service->journal()->snapshot(0, 501, 1).state, NetworkSensorState::stopped);
    };
    EXPECT_EQ(run(filter), 0);
    EXPECT_EQ(exits, std::vector<int>{0});
    EXPECT_EQ(told, (std::vector{ServiceManagerState::ready, ServiceManagerState::stopping}));
}

}  // namespace
}  // namespace lodestar
