/*
 * Checks the network observer from its derived service name up to process exit, with fakes
 * standing in for the listener, the connections and the content filter. Service tests start the
 * service held by a shared runtime, feed flows to the filter, connect as a chosen user ID and
 * decode the JSON a session answers with. Entry tests run the whole entry function in one call:
 * its main loop is a closure that does the test's work while the service is up, then raises a
 * signal and drains the queue so that shutdown happens inside the loop. Connecting needs a
 * successful start first, because the listener is made there.
 */
#include <csignal>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json_reader.h"
#include "core/json_writer.h"
#include "network/network_entry.h"
#include "network/network_service.h"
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
