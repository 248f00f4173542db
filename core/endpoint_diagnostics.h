/*
 * Holds one reading of event delivery figures, per event type and overall, with equality and JSON
 * conversion in both directions. The record is plain data with no lock of its own. Counters start
 * at zero and flags at false, so a default-built value shows no loss and no sequence information.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json_reader.h"
#include "core/json_writer.h"
#include "platform/system/date.h"

namespace lodestar {

// The delivery figures as the client sees them in every snapshot.
struct EndpointDiagnostics {
    struct EventType {
        // Decoding into this 32-bit field fails above 4294967295 instead of wrapping.
        std::uint32_t type = 0;
        std::string name;
        std::uint64_t received = 0;
        std::uint64_t missing = 0;

        friend bool operator==(const EventType&, const EventType&) = default;
    };

    Date capturedAt;
    std::string selection;
    std::vector<EventType> eventTypes;
    // Empty means absent from the JSON; a null or missing member reads back as empty.
    std::optional<Date> firstLossAt;
    std::optional<Date> lastLossAt;
    std::uint64_t recentKernelDroppedEvents = 0;
    std::uint64_t globalSequenceMissing = 0;
    bool globalSequenceAvailable = false;
    bool sequenceAvailable = false;
    std::uint64_t callbackCount = 0;
    std::uint64_t callbackTotalNanoseconds = 0;
    std::uint64_t callbackMaxNanoseconds = 0;
    std::uint64_t slowCallbacks = 0;
    std::uint64_t deliveryLagMaxNanoseconds = 0;
    std::uint64_t journalLockWaitMaxNanoseconds = 0;
    std::uint64_t diagnosticsLockWaitMaxNanoseconds = 0;

    friend bool operator==(const EndpointDiagnostics&, const EndpointDiagnostics&) = default;
};

void writeJson(JsonWriter& writer, const EndpointDiagnostics::EventType& entry);
void writeJson(JsonWriter& writer, const EndpointDiagnostics& diagnostics);
bool readJson(const JsonValue& json, EndpointDiagnostics::EventType& out, std::string& error);
bool readJson(const JsonValue& json, EndpointDiagnostics& out, std::string& error);

}  // namespace lodestar
