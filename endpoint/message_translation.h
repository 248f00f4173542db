#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/observation_journal.h"
#include "core/observation_records.h"
#include "platform/system/clock.h"
#include "platform/endpoint_security/endpoint_security.h"
#include "platform/endpoint_security/startup_location_table.h"

namespace lodestar {

// At most this many bytes of any string token are used.
inline constexpr std::size_t pathByteLimit = 4096;

// A token as text: its first pathByteLimit bytes, with every ill-formed
// UTF-8 sequence (a cut through a character included) replaced by U+FFFD.
std::string textFromToken(const es_string_token_t& token);

ObservedProcess makeObservedProcess(const es_process_t& process, std::uint32_t version);

// The event a notification records, if any. Pure apart from path
// standardisation of candidate startup files. Without a table, file events
// are tested against the observer's own startup locations.
std::optional<ObservationEvent> translateMessage(const es_message_t& message);
std::optional<ObservationEvent> translateMessage(const es_message_t& message, const StartupLocationTable& locations);
// The same event written over `event`, whose string storage is reused;
// false where the message records nothing, leaving `event` unspecified.
bool translateMessageInto(const es_message_t& message, ObservationEvent& event);
bool translateMessageInto(const es_message_t& message, ObservationEvent& event,
                          const StartupLocationTable& locations);

// The delivery handler's per-message work: translate, append, then record
// the delivery. Runs on the client's delivery queue.
class EndpointMessageHandler {
public:
    // locations: the startup locations in force (nothing: the observer's own).
    EndpointMessageHandler(std::shared_ptr<ObservationJournal> journal, std::shared_ptr<const Clock> clock,
                           std::shared_ptr<const StartupLocationTable> locations = nullptr);

    void handleMessage(const es_message_t& message);

    // Nanoseconds per mach_absolute_time tick, read once.
    double timebaseRatio() const { return timebaseRatio_; }

private:
    std::uint64_t nanoseconds(std::uint64_t ticks) const;

    const std::shared_ptr<ObservationJournal> journal_;
    const std::shared_ptr<const Clock> clock_;
    const std::shared_ptr<const StartupLocationTable> locations_;
    const double timebaseRatio_;
};

}  // namespace lodestar
