#include "platform/endpoint_security/linux/linux_event_client.h"

#include <algorithm>
#include <iterator>
#include <unordered_set>
#include <utility>

namespace lodestar {

LinuxEventClient::LinuxEventClient(es_handler_block_t handler, std::shared_ptr<const Clock> clock,
                                   std::shared_ptr<const LinuxStartupLocationTable> locations)
    : handler_(std::move(handler)), clock_(std::move(clock)), time_(clock_), locations_(std::move(locations)) {
    if (locations_) {
        followedGeneration_ = locations_->generation();
        followedPrefixes_ = locations_->targetPrefixes();
    }
}

void LinuxEventClient::followLocations() {
    if (!locations_) return;
    const std::uint64_t generation = locations_->generation();
    if (generation == followedGeneration_) return;
    std::vector<std::string> prefixes = locations_->targetPrefixes();
    {
        std::lock_guard guard(selectionLock_);
        for (auto& [type, muted] : selection_.mutedPrefixes) {
            std::unordered_set<std::string> isMuted(muted.begin(), muted.end());
            if (!std::all_of(followedPrefixes_.begin(), followedPrefixes_.end(),
                             [&](const std::string& prefix) { return isMuted.contains(prefix); })) {
                continue;
            }
            for (const std::string& prefix : prefixes) {
                if (isMuted.insert(prefix).second) muted.push_back(prefix);
            }
        }
    }
    followedGeneration_ = generation;
    followedPrefixes_ = std::move(prefixes);
}

void LinuxEventClient::subscribe(const es_event_type_t* events, std::uint32_t count) {
    std::lock_guard guard(selectionLock_);
    selection_.subscribe(events, count);
}

void LinuxEventClient::unmuteAll() {
    std::lock_guard guard(selectionLock_);
    selection_.unmuteAll();
}

void LinuxEventClient::mute(const char* path, const es_event_type_t* events, std::size_t count) {
    std::lock_guard guard(selectionLock_);
    selection_.mute(path, events, count);
}

void LinuxEventClient::invert() {
    std::lock_guard guard(selectionLock_);
    selection_.invert();
}

bool LinuxEventClient::inverted() const {
    std::lock_guard guard(selectionLock_);
    return selection_.inverted;
}

bool LinuxEventClient::selected(es_event_type_t type, const std::vector<std::string>& targets) const {
    std::lock_guard guard(selectionLock_);
    return selection_.selects(type, targets);
}

// The message starts zeroed. The caller still has to fill in the process and the event, and the
// sequence numbers come later from number.
std::unique_ptr<OwnedMessage> LinuxEventClient::newMessage(es_event_type_t type, std::uint64_t monotonicNanoseconds) {
    auto m = std::make_unique<OwnedMessage>();
    m->message.version = 4;
    m->message.time = time_.wallTime(monotonicNanoseconds);
    m->message.mach_time = time_.machTime(monotonicNanoseconds);
    m->message.action_type = ES_ACTION_TYPE_NOTIFY;
    m->message.action.notify.result_type = ES_RESULT_TYPE_FLAGS;
    m->message.event_type = type;
    return m;
}

// Each counter holds the next number to give. With typeSequence at 5 and lossBefore 2 it moves to
// 8 and the message gets 7, so 5 and 6 show as missing. A type seen for the first time starts at
// 0.
void LinuxEventClient::number(OwnedMessage& m, std::uint64_t lossBefore) {
    std::uint64_t& typeSequence = sequences_[m.message.event_type];
    typeSequence += lossBefore + 1;
    globalSequence_ += lossBefore + 1;
    m.message.seq_num = typeSequence - 1;
    m.message.global_seq_num = globalSequence_ - 1;
}

std::unique_ptr<OwnedMessage> LinuxEventClient::fileMessage(const FileSystemEvent& e, ProcessTable& table) {
    static constexpr std::pair<FileSystemEvent::Kind, es_event_type_t> types[] = {
        {FileSystemEvent::Kind::create, ES_EVENT_TYPE_NOTIFY_CREATE},
        {FileSystemEvent::Kind::closeWrite, ES_EVENT_TYPE_NOTIFY_CLOSE},
        {FileSystemEvent::Kind::rename, ES_EVENT_TYPE_NOTIFY_RENAME},
        {FileSystemEvent::Kind::remove, ES_EVENT_TYPE_NOTIFY_UNLINK},
    };
    const auto found =
        std::find_if(std::begin(types), std::end(types), [&](const auto& t) { return t.first == e.kind; });
    if (found == std::end(types)) return nullptr;
    const es_event_type_t type = found->second;
    followLocations();
    std::vector<std::string> targets{e.path};
    if (type == ES_EVENT_TYPE_NOTIFY_RENAME) targets.push_back(e.newPath);
    if (!selected(type, targets)) return nullptr;

    // fanotify stamps nothing; the time it is read is the closest there is.
    auto m = newMessage(type, clock_->uptimeNanoseconds());
    ProcessEntry& actor = table.entry(e.pid);
    refreshActor(actor);
    m->message.process = m->process(actor);
    m->targets = std::move(targets);
    const auto split = [](const std::string& path) {
        const std::size_t slash = path.rfind('/');
        return std::make_pair(slash == 0 ? std::string("/") : path.substr(0, slash), path.substr(slash + 1));
    };
    switch (type) {
        case ES_EVENT_TYPE_NOTIFY_CREATE: {
            const auto [dir, name] = split(e.path);
            m->message.event.create.destination_type = ES_DESTINATION_TYPE_NEW_PATH;
            m->message.event.create.destination.new_path.dir = m->file(dir);
            m->message.event.create.destination.new_path.filename = m->token(name);
            break;
        }
        case ES_EVENT_TYPE_NOTIFY_CLOSE:
            m->message.event.close.modified = true;
            m->message.event.close.target = m->file(e.path);
            break;
        case ES_EVENT_TYPE_NOTIFY_RENAME: {
            const auto [dir, name] = split(e.newPath);
            m->message.event.rename.source = m->file(e.path);
            m->message.event.rename.destination_type = ES_DESTINATION_TYPE_NEW_PATH;
            m->message.event.rename.destination.new_path.dir = m->file(dir);
            m->message.event.rename.destination.new_path.filename = m->token(name);
            break;
        }
        default:
            m->message.event.unlink.target = m->file(e.path);
            break;
    }
    return m;
}

}  // namespace lodestar
