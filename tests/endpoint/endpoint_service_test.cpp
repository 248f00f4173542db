/*
 * Follows a request from an incoming connection to an encoded snapshot, and then the process entry
 * that sets this up. The listener is opened only with a requirement built from the team ID; an
 * accepted connection gets a session object, whose calls are answered on the main queue with what
 * the connection's user may see. The entry tests run the same parts through an environment of
 * replaceable functions, so signals, exit and the main loop can be followed without touching the
 * test process.
 */
#include <csignal>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "endpoint/endpoint_entry.h"
#include "endpoint/endpoint_service.h"
#include "platform/dispatch/simulated/manual_main_queue.h"
#include "platform/endpoint_security/simulated/simulated_endpoint_security.h"
#include "signing/signing_identity.h"
#include "tests/support/fake_ipc.h"

namespace lodestar {
namespace {

using testing::FakeCodeSigning;
using testing::FakeConnection;
using testing::FakeListener;

TEST(ClientRequirement, BuildsOnlyForAllowedIdentifiersAndWellFormedTeams) {
    EXPECT_EQ(clientRequirement("com.lanternworks.lodestar", "ABCDE12345"),
              "anchor apple generic and identifier \"com.lanternworks.lodestar\" and certificate leaf[subject.OU] = "
              "\"ABCDE12345\"");
    // The other accepted identifier. Here it only matters that a requirement is returned, and that
    // a team of digits alone will do.
    EXPECT_TRUE(clientRequirement("com.lanternworks.lodestar.network", "0123456789"));
    // A team is ten characters from A-Z and 0-9. The rows with a quotation mark, a space or a
    // newline also have ten, so a check of length alone would let them into the quoted requirement
    // text, where a quotation mark could end the literal early.
    const struct {
        const char* app;
        const char* team;
    } refused[] = {
        {"com.lanternworks.lodestar", "ABCDE1234"},     {"com.lanternworks.lodestar", "ABCDE123456"},
        {"com.lanternworks.lodestar", "ABCDe12345"},    {"com.lanternworks.lodestar", "ABCDE 2345"},
        {"com.lanternworks.lodestar", "ABCDE\"2345"},   {"com.lanternworks.lodestar", "ABCDE1234\n"},
        {"com.lanternworks.lodestar", ""},              {"com.lanternworks.lodestar.app", "ABCDE12345"},
        {"COM.LANTERNWORKS.LODESTAR", "ABCDE12345"},    {"com.lanternworks.lodestar\"", "ABCDE12345"},
        {"", "ABCDE12345"},
    };
    // The identifier has to match in full: a longer name, another case or a trailing quotation
    // mark gives no requirement.
    for (const auto& c : refused) EXPECT_FALSE(clientRequirement(c.app, c.team)) << c.app << " / " << c.team;
}

class EndpointServiceTest : public ::testing::Test {
protected:
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(Date::fromUnixSeconds(1'790'000'000.0));
    std::shared_ptr<ObservationJournal> journal = std::make_shared<ObservationJournal>(256, clock);
    std::shared_ptr<SimulatedEndpointSecurity> es = std::make_shared<SimulatedEndpointSecurity>();
    std::shared_ptr<ManualMainQueue> queue = std::make_shared<ManualMainQueue>();
    std::shared_ptr<CapturingLogSink> log = std::make_shared<CapturingLogSink>();
    // One sensor and one journal serve all sessions of the service. No test in this fixture calls
    // start itself; that happens on the way to answering a poll.
    std::shared_ptr<EndpointSensor> sensor = EndpointSensor::create(journal, es, queue, log, clock);
    std::shared_ptr<FakeListener> listener = std::make_shared<FakeListener>(endpointServiceName);
    std::shared_ptr<FakeCodeSigning> signing = std::make_shared<FakeCodeSigning>();
    std::shared_ptr<EndpointService> service = std::make_shared<EndpointService>(sensor, listener, queue, signing);

    // Accepts a connection for the user and returns its session.
    std::shared_ptr<NSXPCExportedObject> connect(std::uint32_t euid) {
        // The user ID belongs to the connection and is not an argument of any call, so a caller
        // cannot ask for another user's events through the cursor.
        auto connection = std::make_shared<FakeConnection>(euid);
        EXPECT_TRUE(service->listenerShouldAcceptNewConnection(*listener, connection));
        EXPECT_TRUE(connection->resumed);
        EXPECT_EQ(connection->interface, lodestarObserverServiceInterface());
        return connection->object;
    }
    // Polls and runs the main queue until the reply came.
    ObservationSnapshot poll(NSXPCExportedObject& session, std::uint64_t cursor) {
        // The reply handler holds these two by reference, so the queue has to be run before poll
        // returns.
        std::string reply;
        bool answered = false;
        session.handleCall(snapshotSelector, XPCArgument{XPCArgument::Kind::cursor, cursor, {}},
                           [&](std::string data) {
                               reply = std::move(data);
                               answered = true;
                           });
        EXPECT_FALSE(answered);  // answered on the main queue, not inline
        queue->runUntilIdle();
        EXPECT_TRUE(answered);
        auto decoded = decodeJson<ObservationSnapshot>(reply);
        EXPECT_TRUE(decoded.ok()) << decoded.error();
        // An unreadable reply has already been recorded as a failure; the default snapshot lets
        // the test go on without taking a value that is not there.
        return decoded.ok() ? std::move(decoded).value() : ObservationSnapshot{};
    }
};

TEST_F(EndpointServiceTest, ExposesTheServiceOnlyWithATeamIdentity) {
    // A valid signature and a well-formed team are both required. "invalid signature" has a good
    // team and "ad hoc" a valid signature, so each row fails on one half alone.
    const struct {
        const char* name;
        OSStatus validity;
        std::optional<std::string> team;
        bool exposed;
    } cases[] = {
        {"signed", errSecSuccess, "ABCDE12345", true},
        {"unsigned", errSecCSUnsigned, std::nullopt, false},
        {"invalid signature", errSecCSSignatureFailed, "ABCDE12345", false},
        {"ad hoc", errSecSuccess, std::nullopt, false},
        {"malformed team", errSecSuccess, "abcde12345", false},
    };
    for (const auto& c : cases) {
        auto freshListener = std::make_shared<FakeListener>(endpointServiceName);
        auto freshSigning = std::make_shared<FakeCodeSigning>();
        freshSigning->validity = c.validity;
        freshSigning->information.teamIdentifier = c.team;
        auto freshService = std::make_shared<EndpointService>(sensor, freshListener, queue, freshSigning);
        EXPECT_EQ(freshService->exposeService(), c.exposed) << c.name;
        EXPECT_EQ(freshListener->resumed, c.exposed) << c.name;
        if (c.exposed) {
            // The requirement is built from the observer's own team, so a client signed by another
            // team does not meet it.
            EXPECT_EQ(freshListener->requirement, *clientRequirement("com.lanternworks.lodestar", *c.team));
            // The listener holds its delegate weakly, so whoever creates the service has to keep
            // it alive.
            EXPECT_EQ(freshListener->delegate.lock(), freshService);
        } else {
            EXPECT_TRUE(freshListener->requirement.empty()) << c.name;
        }
    }
}

TEST_F(EndpointServiceTest, EachUserSeesOnlyItsOwnEventsAndSystemPersistence) {
    auto alice = connect(501);
    auto bob = connect(502);
    // The sensor is observing once this poll is answered, which the deliveries below depend on.
    const ObservationSnapshot first = poll(*alice, 0);
    EXPECT_EQ(first.state, SensorState::observing);
    EXPECT_EQ(first.protocolVersion, 1);

    ProcessSpec a;
    a.euid = 501;
    ProcessSpec b;
    b.euid = 502;
    ProcessSpec root;
    root.euid = 0;
    // These become events 1 to 4. The first user is shown 1 and 3, the second 2 and 3; root's
    // plain exit, event 4, concerns no startup path and goes to neither.
    es->deliver(makeExitMessage(a, 0));
    es->deliver(makeExitMessage(b, 0));
    es->deliver(makeCreateMessage(root, "/Library/LaunchDaemons/com.example.plist"));
    es->deliver(makeExitMessage(root, 0));
    es->drain();

    const ObservationSnapshot forAlice = poll(*alice, 0);
    const ObservationSnapshot forBob = poll(*bob, 0);
    ASSERT_EQ(forAlice.events.size(), 2u);
    EXPECT_EQ(forAlice.events[0].process.userID, 501u);
    EXPECT_EQ(forAlice.events[1].path, "/Library/LaunchDaemons/com.example.plist");
    ASSERT_EQ(forBob.events.size(), 2u);
    EXPECT_EQ(forBob.events[0].process.userID, 502u);
    EXPECT_EQ(forAlice.sessionID, forBob.sessionID);
    EXPECT_EQ(forAlice.detail, forBob.detail);
    // The last event shown has id 3, but the cursor also covers the hidden event 4.
    EXPECT_EQ(forAlice.cursor, 4u);
}

TEST_F(EndpointServiceTest, ManyPollsAreAnsweredInArrivalOrder) {
    auto session = connect(501);
    std::vector<std::uint64_t> answeredCursors;
    for (std::uint64_t cursor = 0; cursor < 20; ++cursor) {
        // The handler runs after the loop has ended, so it takes its cursor by value, while the
        // vector is still there and can be taken by reference.
        session->handleCall(snapshotSelector, XPCArgument{XPCArgument::Kind::cursor, cursor, {}},
                            [&answeredCursors, cursor](std::string data) {
                                EXPECT_FALSE(data.empty());
                                answeredCursors.push_back(cursor);
                            });
    }
    // Nothing was answered inline, so all twenty calls wait in the queue together and their order
    // can really be tested.
    EXPECT_TRUE(answeredCursors.empty());
    queue->runUntilIdle();
    ASSERT_EQ(answeredCursors.size(), 20u);
    for (std::uint64_t i = 0; i < 20; ++i) EXPECT_EQ(answeredCursors[i], i);
}

TEST_F(EndpointServiceTest, APollRetriesAFailedSensorAfterTheInterval) {
    // Refuses the first attempt only; the next one succeeds.
    es->scriptResult("es_new_client", 1, ES_NEW_CLIENT_RESULT_ERR_NOT_ENTITLED);
    auto session = connect(501);
    const ObservationSnapshot failed = poll(*session, 0);
    EXPECT_EQ(failed.state, SensorState::entitlementMissing);
    // 5 s after the attempt the poll is answered from the failed session. At 5 + 6 = 11 s the 10
    // second interval is over, and the poll itself brings about the second attempt.
    clock->advance(5);
    EXPECT_EQ(poll(*session, 0).sessionID, failed.sessionID);
    clock->advance(6);
    const ObservationSnapshot retried = poll(*session, 0);
    EXPECT_NE(retried.sessionID, failed.sessionID);
    EXPECT_EQ(retried.state, SensorState::observing);
}

TEST_F(EndpointServiceTest, AnUnknownCallIsAnsweredEmpty) {
    auto session = connect(501);
    // The optional tells an empty reply from no reply. An unknown selector must still be answered,
    // or the caller would go on waiting.
    std::optional<std::string> reply;
    session->handleCall("changePolicy:withReply:", XPCArgument{XPCArgument::Kind::data, 0, "{}"},
                        [&](std::string data) { reply = std::move(data); });
    queue->runUntilIdle();
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->empty());
}

// Builds the whole environment of runEndpointObserver from fakes. A test changes the members
// before run and reads them afterwards; run can be called again, as the signal test does, and uses
// what the members hold at that moment.
class EndpointEntryTest : public ::testing::Test {
protected:
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(Date::fromUnixSeconds(1'790'000'000.0));
    std::shared_ptr<SimulatedEndpointSecurity> es = std::make_shared<SimulatedEndpointSecurity>();
    std::shared_ptr<ManualMainQueue> queue = std::make_shared<ManualMainQueue>();
    std::shared_ptr<CapturingLogSink> log = std::make_shared<CapturingLogSink>();
    std::shared_ptr<FakeCodeSigning> signing = std::make_shared<FakeCodeSigning>();
    // Null until run has asked for a listener, and replaced by a new one on each run.
    std::shared_ptr<FakeListener> listener;
    std::vector<int> ignored;
    // Exits are recorded and not carried out, so the entry function goes on to its return value
    // and both can be compared.
    std::vector<int> exits;
    std::ostringstream standardError;
    // Returns at once unless a test puts its own steps here to act while the observer is up.
    std::function<void()> mainLoop = [] {};
    bool environmentListenerOpens = true;
    std::vector<ServiceManagerState> told;

    int run() {
        EndpointEntryEnvironment environment;
        environment.clock = clock;
        environment.endpointSecurity = es;
        environment.codeSigning = signing;
        environment.logSink = log;
        environment.makeListener = [this](const std::string& name) {
            listener = std::make_shared<FakeListener>(name);
            // Set before the listener is handed over, because the entry function tries to open it
            // during the same run.
            listener->opens = environmentListenerOpens;
            return listener;
        };
        environment.mainQueue = queue;
        environment.runMainLoop = [this] { mainLoop(); };
        environment.ignoreSignal = [this](int signal) { ignored.push_back(signal); };
        environment.exitProcess = [this](int status) { exits.push_back(status); };
        environment.standardError = &standardError;
        environment.tellServiceManager = [this](ServiceManagerState state) { told.push_back(state); };
        return runEndpointObserver(environment);
    }
};

TEST_F(EndpointEntryTest, WithoutATeamIdentityExitsOneAndNeverStartsTheSensor) {
    signing->validity = errSecCSUnsigned;
    EXPECT_EQ(run(), 1);
    EXPECT_EQ(exits, std::vector<int>{1});
    // The service is exposed before the sensor is started, so a refusal leaves Endpoint Security
    // untouched.
    EXPECT_TRUE(es->calls().empty());
    // The listener has been made by this point, so the pointer is not null, but it was not opened.
    EXPECT_FALSE(listener->resumed);
    EXPECT_TRUE(told.empty());  // a service manager waiting for readiness sees the failed start
    EXPECT_EQ(standardError.str(), "Lodestar observer requires an Apple-issued code signature with a Team ID.\n");
    ASSERT_EQ(log->entries().size(), 1u);
    EXPECT_EQ(log->entries()[0],
              (CapturingLogSink::Entry{LogLevel::fault, "com.lanternworks.lodestar.endpoint", "startup",
                                       "Observer could not establish its signed team identity; refusing to expose "
                                       "the XPC service."}));
}

TEST_F(EndpointEntryTest, AServiceThatCannotOpenSaysSoAndExitsOne) {
    // Signing keeps the fixture's defaults, so only the opening fails. This too comes before the
    // sensor starts and before readiness is told.
    environmentListenerOpens = false;
    EXPECT_EQ(run(), 1);
    EXPECT_EQ(exits, std::vector<int>{1});
    EXPECT_TRUE(es->calls().empty());
    EXPECT_TRUE(told.empty());
    EXPECT_EQ(standardError.str(), "Lodestar observer could not open its local service: address in use\n");
}

TEST_F(EndpointEntryTest, BothSignalsStopTheSensorAndExitZero) {
    for (const int signal : {SIGTERM, SIGINT}) {
        // Both rounds share the fixture, so the records are emptied and a new simulation starts
        // with no calls from the round before.
        exits.clear();
        told.clear();
        es = std::make_shared<SimulatedEndpointSecurity>();
        // Runs inside run(), after makeListener, so listener is the one made for this round.
        mainLoop = [this, signal] {
            EXPECT_TRUE(es->hasLiveClient());  // started before the main loop runs
            // Ready only once the service is open and the sensor started.
            EXPECT_EQ(told, std::vector{ServiceManagerState::ready});
            EXPECT_TRUE(listener->resumed);
            // The signal goes to the fake queue, not to the process. Its handler runs in the next
            // line as main-queue work, which stop needs because it ends the process when called
            // off the main thread.
            queue->raise(signal);
            queue->runUntilIdle();
            EXPECT_FALSE(es->hasLiveClient());
        };
        EXPECT_EQ(run(), 0) << signal;
        // A single entry shows that exit was asked for once, even though the recorded exit returns
        // and the run goes on to its end.
        EXPECT_EQ(exits, std::vector<int>{0}) << signal;
        // A signal's default action has to be off, or it would end the process before a queue
        // handler could run. The list is not emptied between rounds, so only its last entry is
        // compared.
        EXPECT_EQ(ignored.back(), SIGINT);
        EXPECT_EQ(es->callNames().back(), "es_delete_client") << signal;
        EXPECT_EQ(told, (std::vector{ServiceManagerState::ready, ServiceManagerState::stopping})) << signal;
        EXPECT_TRUE(listener->resumed);
        EXPECT_TRUE(standardError.str().empty());
    }
}

TEST_F(EndpointEntryTest, APollRightAfterLaunchSeesTheFirstStart) {
    // The start made by run itself is refused. The clock stands still, so the poll falls within
    // the retry interval: it must report the stored failure and not try again, which leaves one
    // es_new_client call in all.
    es->scriptResult("es_new_client", 1, ES_NEW_CLIENT_RESULT_ERR_NOT_PERMITTED);
    mainLoop = [this] {
        // Gives null if the entry function had not kept the service alive while the main loop
        // runs.
        auto delegate = listener->delegate.lock();
        ASSERT_TRUE(delegate);
        auto connection = std::make_shared<FakeConnection>(501);
        delegate->listenerShouldAcceptNewConnection(*listener, connection);
        std::string reply;
        connection->object->handleCall(snapshotSelector, XPCArgument{}, [&](std::string data) { reply = data; });
        queue->runUntilIdle();
        const auto snapshot = decodeJson<ObservationSnapshot>(reply);
        ASSERT_TRUE(snapshot.ok());
        EXPECT_EQ(snapshot.value().state, SensorState::fullDiskAccessRequired);
    };
    // The main loop returns here without a signal, and that counts as success as well.
    EXPECT_EQ(run(), 0);
    const auto names = es->callNames();
    EXPECT_EQ(std::count(names.begin(), names.end(), "es_new_client"), 1);
}

}  // namespace
}  // namespace lodestar
