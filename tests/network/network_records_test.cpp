/*
 * Pins down the JSON form of the network records and the names shown for apps. Records are built
 * in code, encoded, and then compared with a golden file, checked for their keys or sent through a
 * round trip; the decoding test goes the other way and spoils one member of a valid event at a
 * time. The round trips show that writer and reader agree with each other, while the literal texts
 * and keys hold both to the agreed form. No engine or provider runs here, so the tests share no
 * state and can run in any order.
 */
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/record_testing.h"

#include "network/network_records.h"
#include "tests/support/network_builders.h"

namespace lodestar {
namespace {

using testing::expectRoundTrip;
using testing::golden;
using testing::keysOf;

// The golden text catches what a round trip cannot: a key renamed in both the encoder and the
// decoder would still come back equal.
TEST(NetworkRecords, EventMatchesGoldenForm) {
    NetworkConnectionEvent event = testing::makeFlow();
    event.id = 7;
    event.direction = NetworkFlowDirection::incoming;
    event.source.policySubjectID = Uuid::parse("0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D");
    // The member is optional, so it needs a value before its pid can be set.
    event.socketProcess = NetworkSource{};
    event.socketProcess->pid = 1;
    event.localAddress = "fe80::1";
    event.localPort = "5353";
    event.remoteAddress = "2001:db8::7";
    event.remotePort = "5353";
    event.hostname = "printer.local";
    event.transport = "UDP";
    event.addressFamily = "IPv6";
    event.blockedByAppRule = true;
    EXPECT_EQ(encodeJson(event), golden("network", "network_event.json"));
    expectRoundTrip(event);
}

TEST(NetworkRecords, AbsentMembersAreOmittedNotNull) {
    NetworkSource bare;
    bare.userID = 501;
    bare.pid = 9;
    bare.pidVersion = 2;
    // The signature flag is a plain bool and is written even when nobody set it; the optional
    // members leave no key behind.
    EXPECT_EQ(keysOf(encodeJson(bare)), (std::set<std::string>{"userID", "pid", "pidVersion", "signatureVerified"}));
    expectRoundTrip(bare);

    NetworkConnectionEvent event = testing::makeFlow();
    event.localAddress.reset();
    event.localPort.reset();
    event.remoteAddress.reset();
    event.remotePort.reset();
    event.hostname.reset();
    // The socket process is missing from this list too, although it is not reset above: makeFlow
    // leaves it absent.
    EXPECT_EQ(keysOf(encodeJson(event)), (std::set<std::string>{"id", "flowID", "timestamp", "source", "direction",
                                                                 "attribution", "transport", "addressFamily",
                                                                 "blockedByAppRule"}));
    expectRoundTrip(event);
}

TEST(NetworkRecords, SnapshotCarriesEmptyPageAndOmitsWhatIsAbsent) {
    NetworkObservationSnapshot snapshot;
    snapshot.sessionID = Uuid::random();
    snapshot.detail = "The network provider has not started.";
    snapshot.heartbeat = Date{800'000'000.75};
    const std::string json = encodeJson(snapshot);
    EXPECT_EQ(keysOf(json), (std::set<std::string>{"protocolVersion", "sessionID", "state", "detail", "heartbeat",
                                                    "cursor", "historyTruncated", "hasMore", "events"}));
    EXPECT_NE(json.find(R"("protocolVersion":3)"), std::string::npos);
    // An empty list is not an absent member. It is written as an empty array, so a reader finds
    // events on a page that has none.
    EXPECT_NE(json.find(R"("events":[])"), std::string::npos);
    expectRoundTrip(snapshot);

    snapshot.state = NetworkSensorState::observing;
    snapshot.startedAt = Date{799'999'990.0};
    // The largest 64-bit unsigned value, 2^64 - 1. A path through a double would round it up to
    // 2^64, so it comes back equal only if it is handled as an integer throughout.
    snapshot.cursor = 18446744073709551615ull;
    snapshot.hasMore = true;
    snapshot.events = {testing::makeFlow(), testing::makeFlow(502)};
    // Filled in, the policy adds a nested record to the round trip, with a session id and a
    // revision of its own.
    snapshot.policy = NetworkPolicySnapshot{};
    snapshot.policy->sessionID = Uuid::random();
    snapshot.policy->revision = 4;
    snapshot.policy->isolated = true;
    expectRoundTrip(snapshot);
}

TEST(NetworkRecords, EveryEnumerationCaseRoundTrips) {
    for (auto state : {NetworkSensorState::starting, NetworkSensorState::observing, NetworkSensorState::stopped,
                       NetworkSensorState::failed}) {
        NetworkObservationSnapshot snapshot;
        snapshot.state = state;
        expectRoundTrip(snapshot);
    }
    for (auto direction : {NetworkFlowDirection::outgoing, NetworkFlowDirection::incoming}) {
        // Two directions with two attributions give four events, each pair tried together.
        for (auto attribution : {NetworkConnectionEvent::Attribution::sourceApp,
                                 NetworkConnectionEvent::Attribution::socketProcessOnly}) {
            NetworkConnectionEvent event = testing::makeFlow();
            event.direction = direction;
            event.attribution = attribution;
            expectRoundTrip(event);
        }
    }
    // The names are spelled out because they are part of the stored form, and a round trip would
    // not notice if one changed.
    EXPECT_EQ(rawString(NetworkSensorState::failed), "failed");
    EXPECT_EQ(rawString(NetworkConnectionEvent::Attribution::socketProcessOnly), "socketProcessOnly");
}

TEST(NetworkRecords, EventDecodingFollowsTheReadingRules) {
    const JsonValue valid = JsonValue::parse(encodeJson(testing::makeFlow()));
    // Values are taken strictly: no other letter case, no numbers given as text, no 1 for true,
    // and 2147483648 is one more than an Int32 can hold. A required member must be there and not
    // null. An optional member may be null, and an unknown one is ignored.
    const struct {
        const char* name;
        std::function<void(JsonValue&)> change;
        bool decodes;
    } cases[] = {
        {"direction in another case", [](JsonValue& j) { j["direction"] = "Outgoing"; }, false},
        {"unknown direction", [](JsonValue& j) { j["direction"] = "sideways"; }, false},
        {"direction not a string", [](JsonValue& j) { j["direction"] = 0; }, false},
        {"unknown attribution", [](JsonValue& j) { j["attribution"] = "socketProcess"; }, false},
        {"transport missing", [](JsonValue& j) { j.erase("transport"); }, false},
        {"transport null", [](JsonValue& j) { j["transport"] = nullptr; }, false},
        {"source missing", [](JsonValue& j) { j.erase("source"); }, false},
        {"source pid as text", [](JsonValue& j) { j["source"]["pid"] = "812"; }, false},
        {"source userID negative", [](JsonValue& j) { j["source"]["userID"] = -1; }, false},
        {"source pid beyond Int32", [](JsonValue& j) { j["source"]["pid"] = 2147483648LL; }, false},
        {"flowID not a UUID", [](JsonValue& j) { j["flowID"] = "flow-1"; }, false},
        {"id fractional", [](JsonValue& j) { j["id"] = 1.5; }, false},
        {"blockedByAppRule as number", [](JsonValue& j) { j["blockedByAppRule"] = 1; }, false},
        {"hostname null", [](JsonValue& j) { j["hostname"] = nullptr; }, true},
        {"socketProcess null", [](JsonValue& j) { j["socketProcess"] = nullptr; }, true},
        {"unknown member", [](JsonValue& j) { j["verdict"] = "drop"; }, true},
    };
    for (const auto& c : cases) {
        // Each case changes its own copy, so the damage of one row does not reach the next.
        JsonValue json = valid;
        c.change(json);
        const auto decoded = decodeJson<NetworkConnectionEvent>(json.dump());
        EXPECT_EQ(decoded.ok(), c.decodes) << c.name << ": " << decoded.error();
    }
    // The table shows just that a null hostname decodes; here the result is checked to be absent
    // and not an empty string.
    JsonValue nullHost = valid;
    nullHost["hostname"] = nullptr;
    const auto decoded = decodeJson<NetworkConnectionEvent>(nullHost.dump());
    ASSERT_TRUE(decoded.ok());
    EXPECT_FALSE(decoded.value().hostname);
    // Text that breaks off in the middle is reported through the result, like a wrong member.
    EXPECT_FALSE(decodeJson<NetworkConnectionEvent>("{\"id\":").ok());
}

TEST(NetworkRecords, DisplayNameFollowsTheBundleThenPathThenPid) {
    // The first path component that ends in .app gives the name, so an app nested in A.app is
    // still shown as A, and a component that is nothing but .app gives an empty name. The ending
    // is matched by case and in full: Lower.APP and Tool.application do not count, and the last
    // component is used. Repeated and trailing slashes are skipped, so /usr/local/bin/ gives bin.
    const struct {
        std::optional<std::string> executable;
        std::string expected;
    } cases[] = {
        {"/Applications/Mail Tool.app/Contents/MacOS/mailtool", "Mail Tool"},
        {"/Applications/A.app/Contents/Library/B.app/Contents/MacOS/B", "A"},
        {"/x/.app/Contents/Y.app/y", ""},
        {"//Applications//Two Words.app//Contents/MacOS/t", "Two Words"},
        {"/Applications/Lower.APP/Contents/MacOS/lower", "lower"},
        {"/Applications/Tool.application/bin/tool", "tool"},
        {"/usr/bin/curl", "curl"},
        {"/usr/local/bin/", "bin"},
        {"relative/tool", "tool"},
        {"tool", "tool"},
        {"/", "/"},
        {"Solo.app", "Solo"},
        {"", "Unresolved app (PID 42)"},
        {std::nullopt, "Unresolved app (PID 42)"},
    };
    for (const auto& c : cases) {
        NetworkSource source;
        // Shows up only in the last two rows, where an empty path is treated like an absent one.
        source.pid = 42;
        source.executable = c.executable;
        EXPECT_EQ(source.displayName(), c.expected) << c.executable.value_or("(absent)");
    }
}

}  // namespace
}  // namespace lodestar
