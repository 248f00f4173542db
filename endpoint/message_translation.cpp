#include "endpoint/message_translation.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>
#include <utility>

#include "core/utf8.h"
#include "endpoint/startup_locations.h"

namespace lodestar {

namespace {

// The two lower-case hex digits of every byte value.
constexpr auto hexPairs = [] {
    constexpr char digits[] = "0123456789abcdef";
    std::array<std::array<char, 2>, 256> pairs{};
    for (std::size_t value = 0; value < pairs.size(); ++value) {
        pairs[value] = {digits[value >> 4], digits[value & 0x0F]};
    }
    return pairs;
}();

// The token's bytes cut to the limit; a token without data reads as empty.
std::string_view rawBytes(const es_string_token_t& token) {
    if (token.length == 0 || token.data == nullptr) return {};
    return std::string_view(token.data, std::min(token.length, pathByteLimit));
}

Date messageTime(const std::timespec& time) {
    return Date::fromUnixSeconds(static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_nsec) / 1e9);
}

// Text above this capacity is kept for reuse only if the new text fills a
// quarter of it, so that a few long paths do not leave every event large.
constexpr std::size_t keptTextCapacity = 256;

// Replaces out with the token's text, reusing out's storage.
void assignText(std::string& out, const es_string_token_t& token) {
    const std::string_view bytes = rawBytes(token);
    if (out.capacity() > keptTextCapacity && out.capacity() / 4 > bytes.size()) out = std::string();
    assignSanitizedUtf8(out, bytes);
}

void assignCdHashText(std::string& out, const std::uint8_t (&cdhash)[20]) {
    // Two characters a byte from the table, into a local buffer (writes
    // through the string would reload its data pointer at every byte).
    char text[2 * sizeof cdhash];
    for (std::size_t i = 0; i < sizeof cdhash; ++i) std::memcpy(text + 2 * i, hexPairs[cdhash[i]].data(), 2);
    out.assign(text, sizeof text);
}

// Every field of p from the process, reusing p's string storage.
void assignObservedProcess(ObservedProcess& p, const es_process_t& process, std::uint32_t version) {
    p.pid = audit_token_to_pid(process.audit_token);
    p.pidVersion = audit_token_to_pidversion(process.audit_token);
    p.parentPID = process.ppid;
    if (version >= 4) {
        p.parentPIDVersion = audit_token_to_pidversion(process.parent_audit_token);
    } else {
        p.parentPIDVersion.reset();
    }
    p.userID = audit_token_to_euid(process.audit_token);
    if (process.executable != nullptr) {
        assignText(p.executable, process.executable->path);
        p.pathTruncated = process.executable->path_truncated;
    } else {
        p.executable.clear();
        p.pathTruncated = false;
    }
    assignText(p.signingID, process.signing_id);
    assignText(p.teamID, process.team_id);
    assignCdHashText(p.cdHash, process.cdhash);
    p.codeSigningFlags = process.codesigning_flags;
    p.platformBinary = process.is_platform_binary;
}

// The optional's value, made if absent; a present one keeps its storage.
template <typename T>
T& engaged(std::optional<T>& value) {
    if (!value) value.emplace();
    return *value;
}

// A file destination: the existing file's path, or directory + "/" + name.
// Raw bytes for the prefilter, then text for the event.
struct Destination {
    std::string_view rawPath;
    std::optional<std::string_view> rawName;
    const es_file_t* file;
    const es_string_token_t* name;

    bool isCandidate(const StartupLocationTable& locations) const {
        return locations.isStartupCandidate(rawPath, rawName);
    }
    void assignTextTo(std::string& out) const {
        assignText(out, file->path);
        if (name != nullptr) {
            out.push_back('/');
            appendSanitizedUtf8(out, rawBytes(*name));
        }
    }
};

template <typename Union>
std::optional<Destination> destinationOf(es_destination_type_t type, const Union& destination) {
    if (type == ES_DESTINATION_TYPE_EXISTING_FILE) {
        const es_file_t* file = destination.existing_file;
        if (file == nullptr) return std::nullopt;
        return Destination{rawBytes(file->path), std::nullopt, file, nullptr};
    }
    if (type == ES_DESTINATION_TYPE_NEW_PATH) {
        const es_file_t* dir = destination.new_path.dir;
        if (dir == nullptr) return std::nullopt;
        return Destination{rawBytes(dir->path), rawBytes(destination.new_path.filename), dir,
                           &destination.new_path.filename};
    }
    return std::nullopt;
}

std::optional<Destination> wholeFile(const es_file_t* file) {
    if (file == nullptr) return std::nullopt;
    return Destination{rawBytes(file->path), std::nullopt, file, nullptr};
}

// The fields every event has; the caller sets or clears the optional ones.
void assignCommon(ObservationEvent& event, const es_message_t& m, ObservationEvent::Kind kind,
                  const es_process_t& actor) {
    event.id = 0;
    event.timestamp = messageTime(m.time);
    event.kind = kind;
    assignObservedProcess(event.process, actor, m.version);
}

// A single-path file event: prefilter on bytes, then the text test.
bool assignPersistenceEvent(ObservationEvent& event, const es_message_t& m, ObservationEvent::Kind kind,
                            const std::optional<Destination>& target, const StartupLocationTable& locations) {
    if (!target || !target->isCandidate(locations)) return false;
    std::string& path = engaged(event.path);
    target->assignTextTo(path);
    if (!locations.isStartupFilePath(path)) return false;
    assignCommon(event, m, kind, *m.process);
    event.relatedProcess.reset();
    event.destinationPath.reset();
    event.exitStatus.reset();
    return true;
}

}  // namespace

std::string textFromToken(const es_string_token_t& token) {
    std::string text;
    assignText(text, token);
    return text;
}

ObservedProcess makeObservedProcess(const es_process_t& process, std::uint32_t version) {
    ObservedProcess p;
    assignObservedProcess(p, process, version);
    return p;
}

std::optional<ObservationEvent> translateMessage(const es_message_t& m) {
    return translateMessage(m, *designStartupLocations());
}

std::optional<ObservationEvent> translateMessage(const es_message_t& m, const StartupLocationTable& locations) {
    ObservationEvent event;
    if (!translateMessageInto(m, event, locations)) return std::nullopt;
    return event;
}

bool translateMessageInto(const es_message_t& m, ObservationEvent& event) {
    return translateMessageInto(m, event, *designStartupLocations());
}

bool translateMessageInto(const es_message_t& m, ObservationEvent& event, const StartupLocationTable& locations) {
    if (m.action.notify.result_type == ES_RESULT_TYPE_AUTH && m.action.notify.result.auth == ES_AUTH_RESULT_DENY) {
        return false;
    }
    // The platform always sends an acting process; a message without one is dropped.
    if (m.process == nullptr) return false;
    using Kind = ObservationEvent::Kind;

    switch (m.event_type) {
        case ES_EVENT_TYPE_NOTIFY_EXEC: {
            if (m.event.exec.target == nullptr) return false;
            assignCommon(event, m, Kind::execution, *m.event.exec.target);
            assignObservedProcess(engaged(event.relatedProcess), *m.process, m.version);
            event.path.reset();
            event.destinationPath.reset();
            event.exitStatus.reset();
            return true;
        }
        case ES_EVENT_TYPE_NOTIFY_FORK: {
            if (m.event.fork.child == nullptr) return false;
            assignCommon(event, m, Kind::fork, *m.process);
            assignObservedProcess(engaged(event.relatedProcess), *m.event.fork.child, m.version);
            event.path.reset();
            event.destinationPath.reset();
            event.exitStatus.reset();
            return true;
        }
        case ES_EVENT_TYPE_NOTIFY_EXIT: {
            assignCommon(event, m, Kind::exit, *m.process);
            event.relatedProcess.reset();
            event.path.reset();
            event.destinationPath.reset();
            event.exitStatus = m.event.exit.stat;
            return true;
        }
        case ES_EVENT_TYPE_NOTIFY_CREATE:
            return assignPersistenceEvent(event, m, Kind::persistenceCreated,
                                          destinationOf(m.event.create.destination_type, m.event.create.destination),
                                          locations);
        case ES_EVENT_TYPE_NOTIFY_CLOSE:
            if (!m.event.close.modified) return false;
            return assignPersistenceEvent(event, m, Kind::persistenceModified, wholeFile(m.event.close.target),
                                          locations);
        case ES_EVENT_TYPE_NOTIFY_UNLINK:
            return assignPersistenceEvent(event, m, Kind::persistenceDeleted, wholeFile(m.event.unlink.target),
                                          locations);
        case ES_EVENT_TYPE_NOTIFY_RENAME: {
            const std::optional<Destination> source = wholeFile(m.event.rename.source);
            const std::optional<Destination> destination =
                destinationOf(m.event.rename.destination_type, m.event.rename.destination);
            if (!source || !destination) return false;
            if (!source->isCandidate(locations) && !destination->isCandidate(locations)) return false;
            std::string& path = engaged(event.path);
            std::string& destinationPath = engaged(event.destinationPath);
            source->assignTextTo(path);
            destination->assignTextTo(destinationPath);
            if (!locations.isStartupFilePath(path) && !locations.isStartupFilePath(destinationPath)) return false;
            assignCommon(event, m, Kind::persistenceRenamed, *m.process);
            event.relatedProcess.reset();
            event.exitStatus.reset();
            return true;
        }
        default:
            return false;
    }
}

EndpointMessageHandler::EndpointMessageHandler(std::shared_ptr<ObservationJournal> journal,
                                               std::shared_ptr<const Clock> clock,
                                               std::shared_ptr<const StartupLocationTable> locations)
    : journal_(std::move(journal)),
      clock_(std::move(clock)),
      locations_(locations ? std::move(locations) : designStartupLocations()),
      timebaseRatio_([this] {
          const mach_timebase_info_data_t timebase = clock_->mach_timebase_info();
          return static_cast<double>(timebase.numer) / static_cast<double>(timebase.denom);
      }()) {}

std::uint64_t EndpointMessageHandler::nanoseconds(std::uint64_t ticks) const {
    return static_cast<std::uint64_t>(static_cast<double>(ticks) * timebaseRatio_);
}

void EndpointMessageHandler::handleMessage(const es_message_t& message) {
    const std::uint64_t start = clock_->mach_absolute_time();
    if (message.action_type != ES_ACTION_TYPE_NOTIFY) return;

    // Each delivery thread builds every event in the storage of its last, and
    // the journal copies it into the storage of the one it overwrites, so a
    // steady stream allocates nothing.
    thread_local ObservationEvent event;
    const std::uint64_t journalWait = translateMessageInto(message, event, *locations_) ? journal_->appendCopy(event) : 0;
    const std::uint64_t sequence = message.version >= 2 ? message.seq_num : 0;

    const std::uint64_t end = clock_->mach_absolute_time();
    const std::uint64_t callback = nanoseconds(end - start);
    const std::uint64_t lag = start >= message.mach_time ? nanoseconds(start - message.mach_time) : 0;
    journal_->diagnostics().recordDelivery(message.event_type, message.version, sequence, message.global_seq_num,
                                           callback, lag, journalWait);
}

}  // namespace lodestar
