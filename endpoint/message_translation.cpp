#include "endpoint/message_translation.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "core/utf8.h"
#include "endpoint/startup_locations.h"

namespace lodestar {

namespace {

constexpr char hexDigits[] = "0123456789abcdef";

// The token's bytes cut to the limit; a token without data reads as empty.
std::string_view rawBytes(const es_string_token_t& token) {
    if (token.length == 0 || token.data == nullptr) return {};
    return std::string_view(token.data, std::min(token.length, pathByteLimit));
}

std::string cdHashText(const std::uint8_t (&cdhash)[20]) {
    std::string text(40, '0');
    for (std::size_t i = 0; i < 20; ++i) {
        text[2 * i] = hexDigits[cdhash[i] >> 4];
        text[2 * i + 1] = hexDigits[cdhash[i] & 0x0F];
    }
    return text;
}

Date messageTime(const std::timespec& time) {
    return Date::fromUnixSeconds(static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_nsec) / 1e9);
}

// A file destination: the existing file's path, or directory + "/" + name.
// Raw bytes for the prefilter, then text for the event.
struct Destination {
    std::string_view rawPath;
    std::optional<std::string_view> rawName;
    const es_file_t* file;
    const es_string_token_t* name;

    bool isCandidate() const { return isStartupCandidate(rawPath, rawName); }
    std::string text() const {
        std::string path = textFromToken(file->path);
        if (name != nullptr) {
            path.push_back('/');
            path += textFromToken(*name);
        }
        return path;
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

ObservationEvent eventFor(const es_message_t& m, ObservationEvent::Kind kind, ObservedProcess actor) {
    ObservationEvent event;
    event.timestamp = messageTime(m.time);
    event.kind = kind;
    event.process = std::move(actor);
    return event;
}

// A single-path file event: prefilter on bytes, then the text test.
std::optional<ObservationEvent> persistenceEvent(const es_message_t& m, ObservationEvent::Kind kind,
                                                 const std::optional<Destination>& target) {
    if (!target || !target->isCandidate()) return std::nullopt;
    std::string path = target->text();
    if (!isStartupFilePath(path)) return std::nullopt;
    ObservationEvent event = eventFor(m, kind, makeObservedProcess(*m.process, m.version));
    event.path = std::move(path);
    return event;
}

}  // namespace

std::string textFromToken(const es_string_token_t& token) {
    std::string text;
    const std::string_view bytes = rawBytes(token);
    text.reserve(bytes.size());
    appendSanitizedUtf8(text, bytes);
    return text;
}

ObservedProcess makeObservedProcess(const es_process_t& process, std::uint32_t version) {
    ObservedProcess p;
    p.pid = audit_token_to_pid(process.audit_token);
    p.pidVersion = audit_token_to_pidversion(process.audit_token);
    p.parentPID = process.ppid;
    if (version >= 4) p.parentPIDVersion = audit_token_to_pidversion(process.parent_audit_token);
    p.userID = audit_token_to_euid(process.audit_token);
    if (process.executable != nullptr) {
        p.executable = textFromToken(process.executable->path);
        p.pathTruncated = process.executable->path_truncated;
    }
    p.signingID = textFromToken(process.signing_id);
    p.teamID = textFromToken(process.team_id);
    p.cdHash = cdHashText(process.cdhash);
    p.codeSigningFlags = process.codesigning_flags;
    p.platformBinary = process.is_platform_binary;
    return p;
}

std::optional<ObservationEvent> translateMessage(const es_message_t& m) {
    if (m.action.notify.result_type == ES_RESULT_TYPE_AUTH && m.action.notify.result.auth == ES_AUTH_RESULT_DENY) {
        return std::nullopt;
    }
    // The platform always sends an acting process; a message without one is dropped.
    if (m.process == nullptr) return std::nullopt;
    using Kind = ObservationEvent::Kind;

    switch (m.event_type) {
        case ES_EVENT_TYPE_NOTIFY_EXEC: {
            if (m.event.exec.target == nullptr) return std::nullopt;
            ObservationEvent event = eventFor(m, Kind::execution, makeObservedProcess(*m.event.exec.target, m.version));
            event.relatedProcess = makeObservedProcess(*m.process, m.version);
            return event;
        }
        case ES_EVENT_TYPE_NOTIFY_FORK: {
            if (m.event.fork.child == nullptr) return std::nullopt;
            ObservationEvent event = eventFor(m, Kind::fork, makeObservedProcess(*m.process, m.version));
            event.relatedProcess = makeObservedProcess(*m.event.fork.child, m.version);
            return event;
        }
        case ES_EVENT_TYPE_NOTIFY_EXIT: {
            ObservationEvent event = eventFor(m, Kind::exit, makeObservedProcess(*m.process, m.version));
            event.exitStatus = m.event.exit.stat;
            return event;
        }
        case ES_EVENT_TYPE_NOTIFY_CREATE:
            return persistenceEvent(m, Kind::persistenceCreated,
                                    destinationOf(m.event.create.destination_type, m.event.create.destination));
        case ES_EVENT_TYPE_NOTIFY_CLOSE:
            if (!m.event.close.modified) return std::nullopt;
            return persistenceEvent(m, Kind::persistenceModified, wholeFile(m.event.close.target));
        case ES_EVENT_TYPE_NOTIFY_UNLINK:
            return persistenceEvent(m, Kind::persistenceDeleted, wholeFile(m.event.unlink.target));
        case ES_EVENT_TYPE_NOTIFY_RENAME: {
            const std::optional<Destination> source = wholeFile(m.event.rename.source);
            const std::optional<Destination> destination =
                destinationOf(m.event.rename.destination_type, m.event.rename.destination);
            if (!source || !destination) return std::nullopt;
            if (!source->isCandidate() && !destination->isCandidate()) return std::nullopt;
            std::string path = source->text();
            std::string destinationPath = destination->text();
            if (!isStartupFilePath(path) && !isStartupFilePath(destinationPath)) return std::nullopt;
            ObservationEvent event = eventFor(m, Kind::persistenceRenamed, makeObservedProcess(*m.process, m.version));
            event.path = std::move(path);
            event.destinationPath = std::move(destinationPath);
            return event;
        }
        default:
            return std::nullopt;
    }
}

EndpointMessageHandler::EndpointMessageHandler(std::shared_ptr<ObservationJournal> journal,
                                               std::shared_ptr<const Clock> clock)
    : journal_(std::move(journal)),
      clock_(std::move(clock)),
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

    std::optional<ObservationEvent> event = translateMessage(message);
    const std::uint64_t journalWait = event ? journal_->append(std::move(*event)) : 0;
    const std::uint64_t sequence = message.version >= 2 ? message.seq_num : 0;

    const std::uint64_t end = clock_->mach_absolute_time();
    const std::uint64_t callback = nanoseconds(end - start);
    const std::uint64_t lag = start >= message.mach_time ? nanoseconds(start - message.mach_time) : 0;
    journal_->diagnostics().recordDelivery(message.event_type, message.version, sequence, message.global_seq_num,
                                           callback, lag, journalWait);
}

}  // namespace lodestar
