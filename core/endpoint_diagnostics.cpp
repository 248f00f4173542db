/*
 * Encodes and decodes the endpoint delivery figures as a JSON object. The record's vector of event
 * types brings in the EventType overloads, which JsonWriter::member and the vector form of
 * readJson call per element. Names and optionality must agree between the write and read
 * functions, because the reader looks members up by name and fails on a missing required one;
 * order affects the output text alone.
 */
#include "core/endpoint_diagnostics.h"

namespace lodestar {

void writeJson(JsonWriter& writer, const EndpointDiagnostics::EventType& entry) {
    writer.beginObject();
    writer.member("type", entry.type);
    writer.member("name", entry.name);
    writer.member("received", entry.received);
    writer.member("missing", entry.missing);
    writer.endObject();
}

void writeJson(JsonWriter& writer, const EndpointDiagnostics& d) {
    writer.beginObject();
    writer.member("capturedAt", d.capturedAt);
    writer.member("selection", d.selection);
    writer.member("eventTypes", d.eventTypes);
    // firstLossAt and lastLossAt are std::optional: when empty, the whole member is left out of
    // the object, which is why the reader takes them with optional().
    writer.member("firstLossAt", d.firstLossAt);
    writer.member("lastLossAt", d.lastLossAt);
    writer.member("recentKernelDroppedEvents", d.recentKernelDroppedEvents);
    writer.member("globalSequenceMissing", d.globalSequenceMissing);
    writer.member("globalSequenceAvailable", d.globalSequenceAvailable);
    writer.member("sequenceAvailable", d.sequenceAvailable);
    writer.member("callbackCount", d.callbackCount);
    writer.member("callbackTotalNanoseconds", d.callbackTotalNanoseconds);
    writer.member("callbackMaxNanoseconds", d.callbackMaxNanoseconds);
    writer.member("slowCallbacks", d.slowCallbacks);
    writer.member("deliveryLagMaxNanoseconds", d.deliveryLagMaxNanoseconds);
    writer.member("journalLockWaitMaxNanoseconds", d.journalLockWaitMaxNanoseconds);
    writer.member("diagnosticsLockWaitMaxNanoseconds", d.diagnosticsLockWaitMaxNanoseconds);
    writer.endObject();
}

bool readJson(const JsonValue& json, EndpointDiagnostics::EventType& out, std::string& error) {
    JsonObjectReader reader(json, error);
    reader.required("type", out.type);
    reader.required("name", out.name);
    reader.required("received", out.received);
    reader.required("missing", out.missing);
    return reader.ok();
}

// After the first failure the remaining required() calls do nothing, so d may be left partly
// filled; use it only when this returns true.
bool readJson(const JsonValue& json, EndpointDiagnostics& d, std::string& error) {
    JsonObjectReader reader(json, error);
    reader.required("capturedAt", d.capturedAt);
    reader.required("selection", d.selection);
    // Errors gain a prefix per level: a third element without a name gives eventTypes: [2]:
    // missing member "name".
    reader.required("eventTypes", d.eventTypes);
    reader.optional("firstLossAt", d.firstLossAt);
    reader.optional("lastLossAt", d.lastLossAt);
    reader.required("recentKernelDroppedEvents", d.recentKernelDroppedEvents);
    reader.required("globalSequenceMissing", d.globalSequenceMissing);
    reader.required("globalSequenceAvailable", d.globalSequenceAvailable);
    reader.required("sequenceAvailable", d.sequenceAvailable);
    reader.required("callbackCount", d.callbackCount);
    reader.required("callbackTotalNanoseconds", d.callbackTotalNanoseconds);
    reader.required("callbackMaxNanoseconds", d.callbackMaxNanoseconds);
    reader.required("slowCallbacks", d.slowCallbacks);
    reader.required("deliveryLagMaxNanoseconds", d.deliveryLagMaxNanoseconds);
    reader.required("journalLockWaitMaxNanoseconds", d.journalLockWaitMaxNanoseconds);
    reader.required("diagnosticsLockWaitMaxNanoseconds", d.diagnosticsLockWaitMaxNanoseconds);
    return reader.ok();
}

}  // namespace lodestar
