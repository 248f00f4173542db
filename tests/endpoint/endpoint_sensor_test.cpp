#include <memory>
#include <optional>
#include <string_view>
#include <vector>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "endpoint/endpoint_sensor.h"
#include "endpoint/startup_locations.h"
#include "platform/dispatch/simulated/manual_main_queue.h"
#include "platform/endpoint_security/simulated/simulated_endpoint_security.h"

namespace lodestar {
namespace {

using namespace std::chrono_literals;

class EndpointSensorTest : public ::testing::Test {
protected:
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(Date::fromUnixSeconds(1'790'000'000.0));
    std::shared_ptr<ObservationJournal> journal = std::make_shared<ObservationJournal>(256, clock);
    std::shared_ptr<SimulatedEndpointSecurity> es = std::make_shared<SimulatedEndpointSecurity>();
    std::shared_ptr<ManualMainQueue> queue = std::make_shared<ManualMainQueue>();
    std::shared_ptr<CapturingLogSink> log = std::make_shared<CapturingLogSink>();
    // Must stay below the members it is created from: members are initialised in the order of
    // declaration, and further up it would use them before they exist.
    std::shared_ptr<EndpointSensor> sensor = EndpointSensor::create(journal, es, queue, log, clock);

    // Reads as user 501, so events of other users are missing from the result unless they touch
    // system startup locations.
    ObservationSnapshot snapshot() { return journal->snapshot(0, 501, 128); }
    // Counts attempts to open a client, which shows whether a start really tried or returned
    // early.
    int newClientCalls() const {
        int n = 0;
        for (const auto& name : es->callNames()) n += name == "es_new_client";
        return n;
    }
};

TEST_F(EndpointSensorTest, StartsObservingAndDeliversSelectedMessages) {
    sensor->start();
    const ObservationSnapshot s = snapshot();
    EXPECT_EQ(s.state, SensorState::observing);
    EXPECT_EQ(s.detail,
              "Observation only. Process lifecycle and selected startup-file changes are being recorded; nothing is "
              "blocked.");
    EXPECT_EQ(s.startedAt, clock->now());
    ASSERT_TRUE(s.diagnostics);
    EXPECT_EQ(s.diagnostics->selection,
              "Kernel target selection: startup locations and all /Users; global process lifecycle");
    ASSERT_EQ(s.diagnostics->eventTypes.size(), 7u);
    // Subscribing is the last call, after the path selection, so delivery cannot begin with an
    // unfiltered stream.
    EXPECT_EQ(es->calls().back(), (SimulatedEndpointSecurity::Call{
                                      "es_subscribe", "", 0,
                                      {subscribedEventTypes.begin(), subscribedEventTypes.end()}}));
    ASSERT_EQ(queue->timers().size(), 1u);
    EXPECT_EQ(queue->timers()[0], (ManualMainQueue::TimerInfo{1000ms, 1000ms, 100ms, false}));

    ProcessSpec user;
    user.euid = 501;
    ProcessSpec ls = user;
    ls.executable = "/bin/ls";
    // deliver tells whether the message passed the simulated kernel selection. Three of the four
    // below do, and the sensor then drops the one in Documents by its path, which makes three
    // callbacks but two events.
    EXPECT_TRUE(es->deliver(makeExecMessage(user, ls)));
    EXPECT_TRUE(es->deliver(makeCloseMessage(user, "/Users/me/Library/LaunchAgents/a.plist", true)));
    EXPECT_FALSE(es->deliver(makeCloseMessage(user, "/tmp/elsewhere", true)));  // held back by the kernel selection
    EXPECT_TRUE(es->deliver(makeCloseMessage(user, "/Users/me/Documents/x", true)));  // under /Users/: the text test drops it
    es->drain();
    const ObservationSnapshot after = snapshot();
    ASSERT_EQ(after.events.size(), 2u);
    EXPECT_EQ(after.events[0].kind, ObservationEvent::Kind::execution);
    EXPECT_EQ(after.events[1].kind, ObservationEvent::Kind::persistenceModified);
    EXPECT_EQ(after.diagnostics->callbackCount, 3u);

    // Observing: start changes nothing and makes no call.
    const auto callsBefore = es->calls().size();
    // Well past the 10 second retry interval, so it is the observing state, not the interval, that
    // makes start do nothing.
    clock->advance(60);
    sensor->start();
    EXPECT_EQ(es->calls().size(), callsBefore);
    EXPECT_EQ(snapshot().sessionID, after.sessionID);
}

// A platform with startup locations of its own: "/autostart/" alone, whose
// "system" folder root shares with every account.
class AutostartOnly final : public StartupLocationTable {
public:
    std::vector<std::string> targetPrefixes() const override { return {"/autostart/"}; }
    bool isStartupCandidate(std::string_view path, std::optional<std::string_view>) const override {
        return path.starts_with("/autostart");
    }
    bool isStartupFilePath(std::string_view text) const override { return text.starts_with("/autostart/"); }
    bool isSystemStartupPath(std::string_view text) const override { return text.starts_with("/autostart/system/"); }
    std::string selectionDescription() const override { return "Kernel target selection: /autostart"; }
};

// Its table is the one the selection, the file tests, the diagnostics and
// the journal's visibility rule take; the observer's own is not consulted.
TEST_F(EndpointSensorTest, ThePlatformsOwnStartupLocationsAreTheOnesInForce) {
    auto platform = std::make_shared<SimulatedEndpointSecurity>();
    platform->supplyStartupLocations(std::make_shared<AutostartOnly>());
    auto ownJournal = makeEndpointJournal(*platform, clock);
    auto ownSensor = EndpointSensor::create(ownJournal, platform, queue, log, clock);
    ownSensor->start();
    std::vector<std::string> muted;
    for (const auto& call : platform->calls()) {
        if (call.name == "es_mute_path_events") muted.push_back(call.path);
    }
    EXPECT_EQ(muted, (std::vector<std::string>{"/autostart/", "/"}));
    EXPECT_EQ(ownJournal->snapshot(0, 0, 1).diagnostics->selection, "Kernel target selection: /autostart");

    ProcessSpec root;
    root.euid = 0;
    EXPECT_TRUE(platform->deliver(makeCloseMessage(root, "/autostart/system/a", true)));
    EXPECT_TRUE(platform->deliver(makeCloseMessage(root, "/autostart/mine", true)));
    EXPECT_FALSE(platform->deliver(makeCloseMessage(root, "/Library/LaunchDaemons/x.plist", true)));
    platform->drain();
    ASSERT_EQ(ownJournal->snapshot(0, 0, 128).events.size(), 2u);
    // Root's change in the system folder is every account's to see; its other one is not.
    const auto seen = ownJournal->snapshot(0, 501, 128).events;
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].path, std::optional<std::string>("/autostart/system/a"));
}

TEST_F(EndpointSensorTest, NewClientResultsSetStateAndDetail) {
    const struct {
        std::uint32_t result;
        SensorState state;
        const char* detail;
    } rows[] = {
        {3, SensorState::entitlementMissing,
         "The observer needs a signature and provisioning profile containing Apple's Endpoint Security entitlement."},
        {4, SensorState::fullDiskAccessRequired,
         "Allow Lodestar's observer in System Settings \u2192 Privacy & Security \u2192 Full Disk Access, then "
         "reconnect."},
        {5, SensorState::rootRequired,
         "The observer must be launched by macOS as a system extension. Do not run the app as root."},
        {6, SensorState::clientLimitReached,
         "macOS cannot create another Endpoint Security client. Review other installed security products."},
        {2, SensorState::unavailable, "Endpoint Security could not start (result 2). Reconnect to retry."},
        {77, SensorState::unavailable, "Endpoint Security could not start (result 77). Reconnect to retry."},
    };
    for (const auto& row : rows) {
        // Each row needs a sensor of its own: one that has failed does not try again while the
        // clock stands still.
        auto freshEs = std::make_shared<SimulatedEndpointSecurity>();
        auto freshJournal = std::make_shared<ObservationJournal>(16, clock);
        auto freshSensor = EndpointSensor::create(freshJournal, freshEs, queue, log, clock);
        // The number is the position of the call, counted from 1, so this scripts the first
        // attempt.
        freshEs->scriptResult("es_new_client", 1, row.result);
        freshSensor->start();
        const ObservationSnapshot s = freshJournal->snapshot(0, 501, 128);
        EXPECT_EQ(s.state, row.state) << row.result;
        EXPECT_EQ(s.detail, row.detail) << row.result;
        EXPECT_FALSE(freshEs->hasLiveClient());
        // A failed creation leaves nothing to delete, so es_delete_client must not follow.
        EXPECT_EQ(freshEs->callNames(), std::vector<std::string>{"es_new_client"});
    }

    // The call reports success but hands over no client. The sensor has to check the client as
    // well as the result, which is why the text below speaks of result 0.
    es->scriptNewClientWithoutClient(1);
    sensor->start();
    EXPECT_EQ(snapshot().state, SensorState::unavailable);
    EXPECT_EQ(snapshot().detail, "Endpoint Security could not start (result 0). Reconnect to retry.");
    // The queue is shared with the six sensors above, so this shows that none of their failures
    // left a timer either.
    EXPECT_TRUE(queue->timers().empty());
}

TEST_F(EndpointSensorTest, SelectionFailureAtTheTwelfthPrefixDeletesTheClient) {
    // Eleven prefixes are accepted before this one is refused, so the client is partly set up. The
    // sensor stops at once and deletes it instead of observing some of the paths.
    es->scriptResult("es_mute_path_events", 12, ES_RETURN_ERROR);
    sensor->start();
    const auto names = es->callNames();
    EXPECT_EQ(std::count(names.begin(), names.end(), "es_mute_path_events"), 12);
    EXPECT_EQ(names.back(), "es_delete_client");
    EXPECT_FALSE(es->hasLiveClient());
    EXPECT_EQ(snapshot().state, SensorState::subscriptionFailed);
    EXPECT_EQ(snapshot().detail, "Kernel event selection failed. Observation is unavailable; reconnect to retry.");
    // The description is stored only when the whole selection has succeeded. In the subscribe
    // failure below it is already set, because that step comes later.
    EXPECT_EQ(snapshot().diagnostics->selection, "Not configured");
    EXPECT_TRUE(queue->timers().empty());
}

TEST_F(EndpointSensorTest, SubscribeFailureKeepsTheConfiguredNames) {
    es->scriptResult("es_subscribe", 1, ES_RETURN_ERROR);
    sensor->start();
    EXPECT_EQ(es->callNames().back(), "es_delete_client");
    EXPECT_FALSE(es->hasLiveClient());
    const ObservationSnapshot s = snapshot();
    EXPECT_EQ(s.state, SensorState::subscriptionFailed);
    EXPECT_EQ(s.detail, "The observer could not subscribe to notification events. No observation is active.");
    EXPECT_EQ(s.diagnostics->selection,
              "Kernel target selection: startup locations and all /Users; global process lifecycle");
}

TEST_F(EndpointSensorTest, RetriesOnlyAfterTheRetryInterval) {
    // The first two attempts are refused and the third is left to succeed.
    es->scriptResult("es_new_client", 1, 4);
    es->scriptResult("es_new_client", 2, 4);
    sensor->start();
    const Uuid first = snapshot().sessionID;
    EXPECT_EQ(snapshot().state, SensorState::fullDiskAccessRequired);

    // Less than the interval, so start returns without calling Endpoint Security and keeps the
    // session, and with it the cursors that readers hold.
    clock->advance(3);
    sensor->start();
    EXPECT_EQ(newClientCalls(), 1);
    EXPECT_EQ(snapshot().sessionID, first);

    clock->advance(7);  // exactly 10 s after the first attempt
    sensor->start();
    EXPECT_EQ(newClientCalls(), 2);
    // An attempt that goes ahead begins a new session even when it fails again.
    const Uuid second = snapshot().sessionID;
    EXPECT_NE(second, first);

    // A wall clock set back holds attempts off until it passes the last one + 10 s.
    clock->advance(-3600);
    sensor->start();
    EXPECT_EQ(newClientCalls(), 2);
    // Counted from the first attempt, the second came at 10 s and the clock went back to -3590 s.
    // This brings it to 20 s, exactly one interval after the second.
    clock->advance(3600 + 10);
    sensor->start();
    EXPECT_EQ(newClientCalls(), 3);
    EXPECT_EQ(snapshot().state, SensorState::observing);
    EXPECT_NE(snapshot().sessionID, second);
}

TEST_F(EndpointSensorTest, StopEndsObservationAndWorksWithoutAClient) {
    // With no client open, stop still records its state but must not call Endpoint Security.
    sensor->stop();
    EXPECT_EQ(snapshot().state, SensorState::stopped);
    EXPECT_EQ(snapshot().detail, "The observer has stopped.");
    EXPECT_TRUE(es->callNames().empty());

    clock->advance(20);
    sensor->start();
    ASSERT_TRUE(es->hasLiveClient());
    sensor->stop();
    EXPECT_FALSE(es->hasLiveClient());
    EXPECT_EQ(es->callNames().back(), "es_delete_client");
    // A timer left running would go on firing for a sensor that has no client.
    EXPECT_TRUE(queue->timers().at(0).cancelled);
    EXPECT_EQ(snapshot().state, SensorState::stopped);
}

TEST_F(EndpointSensorTest, TimerReportsEachNewLossOnce) {
    sensor->start();
    ProcessSpec user;
    // Endpoint Security numbers messages both per event type and across all types, and a jump in
    // the numbers means messages were dropped. Draining here makes sure the message is counted
    // before the timer next fires.
    const auto deliverExit = [&](std::uint64_t seq) {
        auto m = makeExitMessage(user, 0);
        m->message().seq_num = seq;
        m->message().global_seq_num = seq;
        es->deliver(m);
        es->drain();
    };
    deliverExit(1);
    queue->advance(1s);
    EXPECT_TRUE(log->entries().empty());

    deliverExit(7);  // 5 missing
    queue->advance(1s);
    ASSERT_EQ(log->entries().size(), 1u);
    const CapturingLogSink::Entry entry = log->entries()[0];
    EXPECT_EQ(entry.level, LogLevel::error);
    EXPECT_EQ(entry.subsystem, "com.lanternworks.lodestar.endpoint");
    EXPECT_EQ(entry.category, "delivery");
    // Going from 1 to 7 skips 2 to 6. The gap shows in both sequences but is counted once, so the
    // loss is 5 and not 10.
    EXPECT_TRUE(entry.message.starts_with("Endpoint delivery loss new=5 cumulative=5 diagnostics={\"capturedAt\":"))
        << entry.message;

    queue->advance(1s);
    EXPECT_EQ(log->entries().size(), 1u);

    deliverExit(15);  // 7 more
    queue->advance(1s);
    ASSERT_EQ(log->entries().size(), 2u);
    // Going from 7 to 15 skips 8 to 14, so new is 7 and the total 5 + 7 = 12.
    EXPECT_TRUE(log->entries()[1].message.starts_with("Endpoint delivery loss new=7 cumulative=12 diagnostics="));

    // With error logging off the counter still advances, so the loss is not reported later.
    log->setEnabled(false);
    // Skips 16, a loss of one, while nothing can be logged.
    deliverExit(17);
    queue->advance(1s);
    log->setEnabled(true);
    queue->advance(1s);
    EXPECT_EQ(log->entries().size(), 2u);
}

TEST_F(EndpointSensorTest, TimerHoldsTheSensorWeakly) {
    sensor->start();
    std::weak_ptr<EndpointSensor> weak = sensor;
    // The queue outlives the sensor here, so a timer handler that owned the sensor would keep it
    // alive and weak would not expire.
    sensor.reset();
    EXPECT_TRUE(weak.expired());
    queue->advance(5s);  // nothing to report to, and nothing breaks
}

TEST_F(EndpointSensorTest, StartAndStopStopTheProcessOffTheMainThread) {
    // Joining matters if the call wrongly returns: the child then ends normally and the death test
    // fails as it should, whereas destroying an unjoined std::thread would abort the process.
    const auto offMain = [this](auto call) {
        std::thread other([&] { call(); });
        other.join();
    };
    EXPECT_DEATH(offMain([this] { sensor->start(); }), "off the main thread");
    EXPECT_DEATH(offMain([this] { sensor->stop(); }), "off the main thread");
}

}  // namespace
}  // namespace lodestar
