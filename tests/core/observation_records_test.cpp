/*
 * Pins the JSON form of the observation records and the text names of their enums. One event is
 * compared with stored text, which fixes key order and number format; the other records are
 * encoded and decoded again and must come back equal. A snapshot nests events and diagnostics, so
 * its round trip runs through their encoding as well. The remaining tests separate values that may
 * be absent from members that must be there.
 */
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/record_testing.h"

#include "core/endpoint_diagnostics.h"
#include "core/observation_journal.h"
#include "core/observation_records.h"
#include "tests/support/observation_builders.h"

namespace lodestar {
namespace {

using testing::expectRoundTrip;
using testing::golden;
using testing::keysOf;

TEST(ObservationRecords, ExitEventMatchesGoldenForm) {
    ObservationEvent event;
    // The largest 64-bit value. A double cannot hold it exactly, so a conversion through floating
    // point on the way to JSON would show.
    event.id = 18446744073709551615ull;
    // Negative and fractional, yet exact in binary, so the expected text does not depend on
    // rounding.
    event.timestamp = Date{-12.25};
    event.kind = ObservationEvent::Kind::exit;
    event.process.pid = 812;
    event.process.pidVersion = 3;
    event.process.parentPID = 1;
    event.process.userID = 501;
    event.process.executable = "/usr/bin/true";
    event.process.cdHash = "00112233445566778899aabbccddeeff00112233";
    event.process.platformBinary = true;
    // Does not fit in one byte, so the status has to be stored whole.
    event.exitStatus = 256;
    EXPECT_EQ(encodeJson(event), golden("core", "exit_event.json"));
    expectRoundTrip(event);
}

TEST(ObservationRecords, ParentVersionIsOmittedOnlyWhenAbsent) {
    ObservedProcess process = testing::makeProcess();
    process.parentPIDVersion.reset();
    // An empty string is not absence: both keys stay in the output with empty values.
    process.signingID.clear();
    process.teamID.clear();
    const std::string absent = encodeJson(process);
    EXPECT_EQ(absent.find("parentPIDVersion"), std::string::npos);
    EXPECT_NE(absent.find(R"("signingID":"","teamID":"")"), std::string::npos);
    // Zero is a real version and must be written; a test for truth instead of presence would drop
    // it.
    process.parentPIDVersion = 0;
    EXPECT_NE(encodeJson(process).find(R"("parentPIDVersion":0)"), std::string::npos);
}

TEST(ObservationRecords, EveryRecordRoundTrips) {
    expectRoundTrip(testing::makeProcess());
    expectRoundTrip(testing::makeExecEvent());
    expectRoundTrip(testing::makeRenameEvent("/tmp/a.plist", "/Library/LaunchDaemons/a.plist"));
    // The path holds a two-byte UTF-8 character and quotation marks. The quotes need escaping in
    // JSON, and the bytes must come back unchanged.
    ObservationEvent withUnicode = testing::makePersistenceEvent(ObservationEvent::Kind::persistenceCreated,
                                                                 "/Users/j\xC3\xBCrgen/Library/LaunchAgents/\"x\".plist");
    expectRoundTrip(withUnicode);

    EndpointDiagnostics diagnostics;
    diagnostics.capturedAt = Date{800'000'000.5};
    diagnostics.selection = "Kernel target selection";
    // The name travels as text beside the number, so an entry called "Event 33" is carried in the
    // same way as a named one.
    diagnostics.eventTypes = {{9, "EXEC", 10, 2}, {33, "Event 33", 1, 0}};
    diagnostics.firstLossAt = Date{799'999'999.0};
    diagnostics.lastLossAt = Date{800'000'000.0};
    diagnostics.recentKernelDroppedEvents = 2;
    diagnostics.globalSequenceMissing = 18446744073709551615ull;
    diagnostics.globalSequenceAvailable = true;
    diagnostics.callbackCount = 11;
    diagnostics.diagnosticsLockWaitMaxNanoseconds = 5;
    expectRoundTrip(diagnostics);

    ObservationSnapshot snapshot;
    snapshot.sessionID = Uuid::random();
    snapshot.state = SensorState::observing;
    snapshot.detail = "Observing.";
    snapshot.startedAt = Date{1.0};
    snapshot.heartbeat = Date{2.0};
    snapshot.cursor = 3;
    snapshot.events = {testing::makeExecEvent()};
    snapshot.diagnostics = diagnostics;
    expectRoundTrip(snapshot);
    // The same snapshot without its two optional members, so decoding is tried both with and
    // without them.
    snapshot.diagnostics.reset();
    snapshot.startedAt.reset();
    expectRoundTrip(snapshot);
}

TEST(ObservationRecords, RawStringsMapBothWays) {
    const std::pair<SensorState, const char*> states[] = {
        {SensorState::starting, "starting"},
        {SensorState::observing, "observing"},
        {SensorState::fullDiskAccessRequired, "fullDiskAccessRequired"},
        {SensorState::entitlementMissing, "entitlementMissing"},
        {SensorState::rootRequired, "rootRequired"},
        {SensorState::clientLimitReached, "clientLimitReached"},
        {SensorState::subscriptionFailed, "subscriptionFailed"},
        {SensorState::unavailable, "unavailable"},
        {SensorState::stopped, "stopped"},
    };
    // The two directions are separate functions and could drift apart, so each pair is checked
    // both ways. A new enum value needs a row here to be covered.
    for (const auto& [state, text] : states) {
        EXPECT_EQ(rawString(state), text);
        EXPECT_EQ(sensorStateFromRawString(text), state);
    }
    const std::pair<ObservationEvent::Kind, const char*> kinds[] = {
        {ObservationEvent::Kind::execution, "execution"},
        {ObservationEvent::Kind::fork, "fork"},
        {ObservationEvent::Kind::exit, "exit"},
        {ObservationEvent::Kind::persistenceCreated, "persistenceCreated"},
        {ObservationEvent::Kind::persistenceModified, "persistenceModified"},
        {ObservationEvent::Kind::persistenceRenamed, "persistenceRenamed"},
        {ObservationEvent::Kind::persistenceDeleted, "persistenceDeleted"},
    };
    for (const auto& [kind, text] : kinds) {
        EXPECT_EQ(rawString(kind), text);
        EXPECT_EQ(eventKindFromRawString(text), kind);
    }
    // Matching is case-sensitive, and unknown text gives no value instead of falling back to a
    // default state.
    EXPECT_FALSE(sensorStateFromRawString("Observing"));
    EXPECT_FALSE(eventKindFromRawString(""));
}

TEST(ObservationRecords, SnapshotRequiresEveryMemberButTheOptionalOnes) {
    // startedAt and diagnostics stay unset and are not in the list below, since a snapshot may
    // lack them.
    ObservationSnapshot snapshot;
    snapshot.sessionID = Uuid::random();
    snapshot.detail = "d";
    const std::string encoded = encodeJson(snapshot);
    for (const char* member : {"protocolVersion", "sessionID", "state", "detail", "heartbeat", "cursor",
                               "kernelDroppedEvents", "historyTruncated", "hasMore", "events"}) {
        // Parsed afresh for each name, so exactly one member is missing at a time and a failure
        // can be put down to it.
        JsonValue json = JsonValue::parse(encoded);
        json.erase(member);
        EXPECT_FALSE(decodeJson<ObservationSnapshot>(json.dump()).ok()) << member;
    }
}

}  // namespace
}  // namespace lodestar
