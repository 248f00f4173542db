/*
 * Builds endpoint security messages in memory and reads target paths back out of them. Each make
 * function starts from notification, which fills the fields common to all of them, then sets the
 * member of the event union that matches the event type. The strings, files and processes a
 * message points to live in the deques of its BuiltMessage, so the pointers hold as long as a
 * MessagePointer keeps that object alive. messageTargetPaths picks union members by the same type
 * tags, so a tag and its member must be changed together.
 */
#include "platform/endpoint_security/simulated/endpoint_message_builders.h"

#include <vector>

namespace lodestar {

namespace {

// The same for each message built, so results repeat from run to run; a scenario about order or
// elapsed time must set its own times through message().
constexpr std::timespec builtMessageTime{1'790'000'000, 250'000'000};
constexpr std::uint64_t builtMessageMachTime = 5'000'000'000;

MessagePointer notification(es_event_type_t type, const ProcessSpec& actor) {
    auto built = std::make_shared<BuiltMessage>();
    es_message_t& m = built->message();
    m.version = 4;
    m.time = builtMessageTime;
    m.mach_time = builtMessageMachTime;
    m.process = built->process(actor);
    m.action_type = ES_ACTION_TYPE_NOTIFY;
    // result is a union read according to result_type, so this line and the next belong together.
    m.action.notify.result_type = ES_RESULT_TYPE_AUTH;
    m.action.notify.result.auth = ES_AUTH_RESULT_ALLOW;
    m.event_type = type;
    return built;
}

std::string tokenText(const es_string_token_t& token) {
    // Tokens carry their length and need no terminator. A null pointer is caught here because
    // std::string cannot be built from one.
    return token.data == nullptr ? std::string() : std::string(token.data, token.length);
}

std::string filePath(const es_file_t* file) { return file == nullptr ? std::string() : tokenText(file->path); }

// "/tmp" and "a.txt" give "/tmp/a.txt"; with a null dir the result is "/a.txt".
std::string newPath(const es_new_path_t& path) { return filePath(path.dir) + "/" + tokenText(path.filename); }

}  // namespace

BuiltMessage::BuiltMessage() = default;

es_string_token_t BuiltMessage::token(std::string text) {
    // Adding at the end of a deque leaves its elements where they are. A vector would move them as
    // it grows, and a short string keeps its characters inside the object, so earlier tokens would
    // point at freed memory.
    const std::string& stored = strings_.emplace_back(std::move(text));
    return es_string_token_t{stored.size(), stored.data()};
}

es_file_t* BuiltMessage::file(std::string path, bool truncated) {
    return &files_.emplace_back(es_file_t{token(std::move(path)), truncated});
}

es_process_t* BuiltMessage::process(const ProcessSpec& spec) {
    es_process_t p{};
    p.audit_token = makeAuditToken(spec.pid, spec.pidVersion, spec.euid);
    // A spec names no user for the parent, so its token gets 0.
    p.parent_audit_token = makeAuditToken(spec.ppid, spec.parentPIDVersion, 0);
    p.ppid = spec.ppid;
    p.codesigning_flags = spec.codesigningFlags;
    p.is_platform_binary = spec.platformBinary;
    for (std::size_t i = 0; i < spec.cdhash.size(); ++i) p.cdhash[i] = spec.cdhash[i];
    // An empty text gives a token of length 0 with a non-null pointer.
    p.signing_id = token(spec.signingID);
    p.team_id = token(spec.teamID);
    p.executable = file(spec.executable, spec.pathTruncated);
    return &processes_.emplace_back(p);
}

MessagePointer makeExecMessage(const ProcessSpec& actor, const ProcessSpec& target) {
    auto built = notification(ES_EVENT_TYPE_NOTIFY_EXEC, actor);
    // The actor is the process before the exec and target the one after. They are separate records
    // and nothing here makes their pids agree; that is up to the caller's specs.
    built->message().event.exec.target = built->process(target);
    return built;
}

MessagePointer makeForkMessage(const ProcessSpec& parent, const ProcessSpec& child) {
    auto built = notification(ES_EVENT_TYPE_NOTIFY_FORK, parent);
    // The child's parent fields come from its own spec, not from parent: left at the defaults, its
    // ppid is 1 even when parent has pid 501.
    built->message().event.fork.child = built->process(child);
    return built;
}

MessagePointer makeExitMessage(const ProcessSpec& actor, int stat) {
    auto built = notification(ES_EVENT_TYPE_NOTIFY_EXIT, actor);
    built->message().event.exit.stat = stat;
    return built;
}

MessagePointer makeCreateMessage(const ProcessSpec& actor, const std::string& existingPath) {
    auto built = notification(ES_EVENT_TYPE_NOTIFY_CREATE, actor);
    es_event_create_t& create = built->message().event.create;
    create.destination_type = ES_DESTINATION_TYPE_EXISTING_FILE;
    create.destination.existing_file = built->file(existingPath);
    return built;
}

MessagePointer makeCreateNewPathMessage(const ProcessSpec& actor, const std::string& directory,
                                        const std::string& name) {
    auto built = notification(ES_EVENT_TYPE_NOTIFY_CREATE, actor);
    es_event_create_t& create = built->message().event.create;
    create.destination_type = ES_DESTINATION_TYPE_NEW_PATH;
    create.destination.new_path.dir = built->file(directory);
    create.destination.new_path.filename = built->token(name);
    return built;
}

MessagePointer makeCloseMessage(const ProcessSpec& actor, const std::string& path, bool modified) {
    auto built = notification(ES_EVENT_TYPE_NOTIFY_CLOSE, actor);
    built->message().event.close.modified = modified;
    built->message().event.close.target = built->file(path);
    return built;
}

MessagePointer makeRenameMessage(const ProcessSpec& actor, const std::string& source,
                                 const std::string& existingDestination) {
    auto built = notification(ES_EVENT_TYPE_NOTIFY_RENAME, actor);
    es_event_rename_t& rename = built->message().event.rename;
    rename.source = built->file(source);
    rename.destination_type = ES_DESTINATION_TYPE_EXISTING_FILE;
    rename.destination.existing_file = built->file(existingDestination);
    return built;
}

MessagePointer makeRenameNewPathMessage(const ProcessSpec& actor, const std::string& source,
                                        const std::string& directory, const std::string& name) {
    auto built = notification(ES_EVENT_TYPE_NOTIFY_RENAME, actor);
    es_event_rename_t& rename = built->message().event.rename;
    rename.source = built->file(source);
    rename.destination_type = ES_DESTINATION_TYPE_NEW_PATH;
    rename.destination.new_path.dir = built->file(directory);
    rename.destination.new_path.filename = built->token(name);
    return built;
}

MessagePointer makeUnlinkMessage(const ProcessSpec& actor, const std::string& path) {
    auto built = notification(ES_EVENT_TYPE_NOTIFY_UNLINK, actor);
    built->message().event.unlink.target = built->file(path);
    return built;
}

std::vector<std::string> messageTargetPaths(const es_message_t& m) {
    const auto destination = [](es_destination_type_t type, const auto& d) -> std::vector<std::string> {
        if (type == ES_DESTINATION_TYPE_EXISTING_FILE) return {filePath(d.existing_file)};
        if (type == ES_DESTINATION_TYPE_NEW_PATH) return {newPath(d.new_path)};
        return {};
    };
    switch (m.event_type) {
        case ES_EVENT_TYPE_NOTIFY_EXEC:
            // A null target gives one empty path, not an empty list, so an exec yields exactly one
            // path.
            return {m.event.exec.target == nullptr ? std::string() : filePath(m.event.exec.target->executable)};
        case ES_EVENT_TYPE_NOTIFY_CREATE:
            return destination(m.event.create.destination_type, m.event.create.destination);
        case ES_EVENT_TYPE_NOTIFY_CLOSE:
            return {filePath(m.event.close.target)};
        case ES_EVENT_TYPE_NOTIFY_RENAME: {
            // The source comes first, then the destination: moving /a to the new name b in /d
            // gives /a and /d/b. A destination type not handled above leaves just the source.
            std::vector<std::string> paths{filePath(m.event.rename.source)};
            for (auto& p : destination(m.event.rename.destination_type, m.event.rename.destination)) {
                paths.push_back(std::move(p));
            }
            return paths;
        }
        case ES_EVENT_TYPE_NOTIFY_UNLINK:
            return {filePath(m.event.unlink.target)};
        default:
            return {};
    }
}

}  // namespace lodestar
