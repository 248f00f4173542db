#include "platform/endpoint_security/linux/linux_endpoint_security.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/endpoint_security/event_selection.h"
#include "platform/endpoint_security/linux/fanotify_source.h"
#include "platform/endpoint_security/linux/proc_connector.h"
#include "platform/endpoint_security/linux/process_table.h"

namespace lodestar {

namespace {

// Exec paths read ahead of their exec reports; far more than the reports
// can lag behind.
constexpr std::size_t maximumPendingExecPaths = 65536;

std::uint64_t clockNanoseconds(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ULL + static_cast<std::uint64_t>(ts.tv_nsec);
}

timespec toTimespec(std::uint64_t nanoseconds) {
    return timespec{static_cast<time_t>(nanoseconds / 1'000'000'000ULL),
                    static_cast<long>(nanoseconds % 1'000'000'000ULL)};
}

// One message and everything it points at.
struct OwnedMessage {
    es_message_t message{};
    std::deque<std::string> strings;
    std::deque<es_file_t> files;
    std::deque<es_process_t> processes;
    std::vector<std::string> targets;  // for selection

    es_string_token_t token(std::string text) {
        const std::string& stored = strings.emplace_back(std::move(text));
        return {stored.size(), stored.data()};
    }
    es_file_t* file(std::string path) {
        const bool truncated = path.size() > esPathByteLimit;
        if (truncated) path.resize(esPathByteLimit);
        return &files.emplace_back(es_file_t{token(std::move(path)), truncated});
    }
    es_process_t* process(const ProcessEntry& entry) {
        es_process_t p{};
        p.audit_token = entry.token;
        p.parent_audit_token = entry.parentToken;
        p.ppid = entry.ppid;
        p.codesigning_flags = entry.signing.flags;
        p.is_platform_binary = entry.signing.platformBinary;
        std::copy(entry.signing.cdhash.begin(), entry.signing.cdhash.end(), p.cdhash);
        p.signing_id = token(entry.signing.signingID);
        p.team_id = token(entry.signing.teamID);
        p.executable = file(entry.executable);
        return &processes.emplace_back(p);
    }
};

class LinuxClient final : public es_client_t {
public:
    LinuxClient(es_handler_block_t handler, std::unique_ptr<ProcConnector> connector,
                std::unique_ptr<FanotifySource> fanotify, std::shared_ptr<CodeSigning> codeSigning,
                LinuxEndpointSecurityOptions options)
        : handler_(std::move(handler)),
          connector_(std::move(connector)),
          fanotify_(std::move(fanotify)),
          signing_(std::move(codeSigning)),
          table_(signing_),
          options_(options),
          wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        table_.seedFromProc();
        reader_ = std::thread([this] { readLoop(); });
        delivery_ = std::thread([this] { deliveryLoop(); });
    }

    ~LinuxClient() override {
        {
            std::lock_guard guard(queueLock_);
            stopping_ = true;
            queue_.clear();
        }
        queueChanged_.notify_all();
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t ignored = ::write(wake_, &one, sizeof one);
        if (reader_.joinable()) reader_.join();
        if (delivery_.joinable() && delivery_.get_id() != std::this_thread::get_id()) delivery_.join();
        if (delivery_.joinable()) delivery_.detach();
        ::close(wake_);
    }

    // Selection, changed from the main thread while the reader applies it.
    void subscribe(const es_event_type_t* events, std::uint32_t count) {
        std::lock_guard guard(selectionLock_);
        selection_.subscribe(events, count);
    }
    void unmuteAll() {
        std::lock_guard guard(selectionLock_);
        selection_.unmuteAll();
    }
    void mute(const char* path, const es_event_type_t* events, std::size_t count) {
        std::lock_guard guard(selectionLock_);
        selection_.mute(path, events, count);
    }
    void invert() {
        std::lock_guard guard(selectionLock_);
        selection_.invert();
    }
    bool inverted() const {
        std::lock_guard guard(selectionLock_);
        return selection_.inverted;
    }

private:
    enum class Source { processes, files };

    bool selected(es_event_type_t type, const std::vector<std::string>& targets) const {
        std::lock_guard guard(selectionLock_);
        return selection_.selects(type, targets);
    }

    // Numbers a selected message and queues it. Losses reported by its
    // source since its last message become a gap in its type's and the
    // global sequence, so the observer counts them.
    void emit(std::unique_ptr<OwnedMessage> m, Source source) {
        if (!selected(m->message.event_type, m->targets)) return;
        std::uint64_t& pending = source == Source::processes ? processLoss_ : fileLoss_;
        std::uint64_t& typeSequence = sequences_[m->message.event_type];
        typeSequence += pending + 1;
        globalSequence_ += pending + 1;
        pending = 0;
        m->message.seq_num = typeSequence - 1;
        m->message.global_seq_num = globalSequence_ - 1;
        std::unique_lock guard(queueLock_);
        queueChanged_.wait(guard, [this] { return stopping_ || queue_.size() < options_.deliveryQueueLimit; });
        if (stopping_) return;
        queue_.push_back(std::move(m));
        queueChanged_.notify_all();
    }

    std::unique_ptr<OwnedMessage> newMessage(es_event_type_t type, std::uint64_t monotonic) {
        auto m = std::make_unique<OwnedMessage>();
        m->message.version = 4;
        const std::uint64_t now = clockNanoseconds(CLOCK_MONOTONIC);
        const std::uint64_t wall = clockNanoseconds(CLOCK_REALTIME);
        m->message.time = toTimespec(wall - (now > monotonic ? now - monotonic : 0));
        m->message.mach_time = monotonic;
        m->message.action_type = ES_ACTION_TYPE_NOTIFY;
        m->message.action.notify.result_type = ES_RESULT_TYPE_FLAGS;
        m->message.event_type = type;
        return m;
    }

    void handleProcessEvent(const ProcConnectorEvent& e) {
        // Each CPU numbers its events; a jump is a loss.
        const auto [last, first] = cpuSequence_.try_emplace(e.cpu, e.sequence);
        if (!first) {
            const std::uint32_t gap = e.sequence - last->second - 1;
            if (e.sequence != last->second + 1 && gap < (1u << 30)) {
                processLoss_ += gap;
                overflowUncounted_ = false;
            }
            last->second = e.sequence;
        }
        if (overflowUncounted_) {  // the buffer overflowed but no gap showed it yet
            processLoss_ += 1;
            overflowUncounted_ = false;
        }
        switch (e.kind) {
            case ProcConnectorEvent::Kind::fork: {
                if (e.pid != e.tgid) {
                    // A new thread of process tgid. The report names the
                    // process's own parent as the parent, so the count goes
                    // to tgid; counted there, the thread's exit (or its end
                    // at an exec) is not taken for the process's.
                    ++table_.entry(e.tgid).liveTasks;
                    return;
                }
                ProcessEntry& parent = table_.entry(e.parentTgid);
                const ProcessEntry parentCopy = parent;
                const ProcessEntry& child = table_.addChild(e.tgid, parentCopy, e.timestampNanoseconds);
                auto m = newMessage(ES_EVENT_TYPE_NOTIFY_FORK, e.timestampNanoseconds);
                m->message.process = m->process(parentCopy);
                m->message.event.fork.child = m->process(child);
                emit(std::move(m), Source::processes);
                return;
            }
            case ProcConnectorEvent::Kind::exec: {
                ProcessEntry& entry = table_.entry(e.tgid);
                const ProcessEntry before = entry;
                table_.replaceImage(entry, execPath(e.tgid));
                auto m = newMessage(ES_EVENT_TYPE_NOTIFY_EXEC, e.timestampNanoseconds);
                m->message.process = m->process(before);
                m->message.event.exec.target = m->process(entry);
                // An image whose path could not be learnt still passes the "/" selection.
                m->targets.push_back(entry.executable.empty() ? std::string("/") : entry.executable);
                emit(std::move(m), Source::processes);
                return;
            }
            case ProcConnectorEvent::Kind::exit: {
                ProcessEntry* entry = table_.find(e.tgid);
                if (entry != nullptr && entry->liveTasks > 1) {  // a thread ended; the process goes on
                    --entry->liveTasks;
                    return;
                }
                if (e.pid != e.tgid && entry == nullptr) return;  // a thread of a process we never knew
                const ProcessEntry gone = entry != nullptr ? *entry : table_.entry(e.tgid);
                table_.remove(e.tgid);
                execPaths_.erase(e.tgid);
                auto m = newMessage(ES_EVENT_TYPE_NOTIFY_EXIT, e.timestampNanoseconds);
                m->message.process = m->process(gone);
                m->message.event.exit.stat = static_cast<int>(e.exitCode);
                emit(std::move(m), Source::processes);
                return;
            }
            case ProcConnectorEvent::Kind::userIDs:
            case ProcConnectorEvent::Kind::groupIDs: {
                // setuid, setgid and friends: later events carry the new
                // credentials (audit token: euid 1, egid 2, ruid 3, rgid 4).
                ProcessEntry* entry = table_.find(e.tgid);
                if (entry == nullptr) return;  // loaded from /proc when next needed, current then
                const bool users = e.kind == ProcConnectorEvent::Kind::userIDs;
                entry->token.val[users ? 1 : 2] = e.effectiveID;
                entry->token.val[users ? 3 : 4] = e.realID;
                return;
            }
            case ProcConnectorEvent::Kind::other:
                return;
        }
    }

    // The new image's path: from the open-for-exec event, which the kernel
    // queues before it reports the exec, so pending file events are read
    // first; /proc only when that is missing. The path stays with the
    // process until it exits: fanotify merges an open-for-exec still queued
    // with an identical one, so a process that executes the same file again
    // at once (a sanitizer's re-exec, a wrapper) gets one event for two execs.
    std::string execPath(std::int32_t pid) {
        readFiles();
        const auto found = execPaths_.find(pid);
        if (found == execPaths_.end()) return {};
        if (!found->second.used) {
            found->second.used = true;
            return found->second.path;
        }
        // No new event since the last exec: the same file again, unless
        // /proc, while the process lasts, says otherwise.
        const std::string current = executablePathOf(pid);
        return current.empty() ? found->second.path : current;
    }

    // Bounded: paths of processes whose exit never came (a lost message) are
    // dropped oldest first, never the whole map at once, so a path waiting
    // for its exec report is not lost to a busy moment.
    void rememberExecPath(std::int32_t pid, std::string path) {
        const auto [entry, added] = execPaths_.insert_or_assign(pid, PendingExecPath{std::move(path), false});
        (void)entry;
        if (added) execPathOrder_.push_back(pid);
        while (execPaths_.size() > maximumPendingExecPaths && !execPathOrder_.empty()) {
            execPaths_.erase(execPathOrder_.front());
            execPathOrder_.pop_front();
        }
        // Pids whose path was consumed still sit in the order; trim them too.
        if (execPathOrder_.size() > 2 * maximumPendingExecPaths) {
            std::deque<std::int32_t> live;
            for (const std::int32_t waiting : execPathOrder_) {
                if (execPaths_.count(waiting) != 0) live.push_back(waiting);
            }
            execPathOrder_.swap(live);
        }
    }

    void handleFileEvent(FileSystemEvent& e) {
        const std::uint64_t monotonic = clockNanoseconds(CLOCK_MONOTONIC);
        if (e.kind == FileSystemEvent::Kind::openExec) {
            // The kernel opens the program's dynamic loader for exec too, after
            // the program; a script's interpreter comes after the script and is
            // what runs, as /proc says. So the last open that is not a loader wins.
            if (isDynamicLoaderName(std::string_view(e.path).substr(e.path.rfind('/') + 1))) return;
            rememberExecPath(e.pid, std::move(e.path));
            return;
        }
        static constexpr std::pair<FileSystemEvent::Kind, es_event_type_t> types[] = {
            {FileSystemEvent::Kind::create, ES_EVENT_TYPE_NOTIFY_CREATE},
            {FileSystemEvent::Kind::closeWrite, ES_EVENT_TYPE_NOTIFY_CLOSE},
            {FileSystemEvent::Kind::rename, ES_EVENT_TYPE_NOTIFY_RENAME},
            {FileSystemEvent::Kind::remove, ES_EVENT_TYPE_NOTIFY_UNLINK},
        };
        const auto type = std::find_if(std::begin(types), std::end(types),
                                       [&](const auto& t) { return t.first == e.kind; })->second;
        // Selection before anything is built: most file events on the machine
        // are nowhere near a startup location.
        std::vector<std::string> targets{e.path};
        if (type == ES_EVENT_TYPE_NOTIFY_RENAME) targets.push_back(e.newPath);
        if (!selected(type, targets)) return;
        auto m = newMessage(type, monotonic);
        m->message.process = m->process(table_.entry(e.pid));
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
        emit(std::move(m), Source::files);
    }

    // Reads pending file events; open-for-exec ones only fill the path map.
    void readFiles() {
        if (!fanotify_) return;
        fileEvents_.clear();
        bool overflowed = false;
        fanotify_->read(fileEvents_, overflowed);
        // The queue lost events of unknown kinds: a gap in the next file message.
        if (overflowed) fileLoss_ += 1;
        for (auto& event : fileEvents_) {
            if (event.kind == FileSystemEvent::Kind::openExec) handleFileEvent(event);
        }
        for (auto& event : fileEvents_) {
            if (event.kind != FileSystemEvent::Kind::openExec) deferredFiles_.push_back(std::move(event));
        }
    }

    void readLoop() {
        std::vector<ProcConnectorEvent> processEvents;
        for (;;) {
            pollfd fds[3] = {{connector_->descriptor(), POLLIN, 0},
                             {fanotify_ ? fanotify_->descriptor() : -1, POLLIN, 0},
                             {wake_, POLLIN, 0}};
            if (::poll(fds, 3, -1) < 0 && errno != EINTR) return;
            if (fds[2].revents != 0) return;
            readFiles();
            processEvents.clear();
            bool overflowed = false;
            if (!connector_->read(processEvents, overflowed)) return;
            if (overflowed) overflowUncounted_ = true;
            for (const auto& event : processEvents) handleProcessEvent(event);
            std::vector<FileSystemEvent> files;
            files.swap(deferredFiles_);
            for (auto& event : files) handleFileEvent(event);
            std::lock_guard guard(queueLock_);
            if (stopping_) return;
        }
    }

    void deliveryLoop() {
        for (;;) {
            std::unique_ptr<OwnedMessage> m;
            {
                std::unique_lock guard(queueLock_);
                queueChanged_.wait(guard, [this] { return stopping_ || !queue_.empty(); });
                if (stopping_) return;
                m = std::move(queue_.front());
                queue_.pop_front();
            }
            queueChanged_.notify_all();
            handler_(this, &m->message);
        }
    }

    es_handler_block_t handler_;
    std::unique_ptr<ProcConnector> connector_;
    std::unique_ptr<FanotifySource> fanotify_;
    ExecutableSigningCache signing_;
    ProcessTable table_;
    const LinuxEndpointSecurityOptions options_;
    const int wake_;

    mutable std::mutex selectionLock_;
    EventSelection selection_;

    // Reader thread only.
    std::map<std::uint32_t, std::uint32_t> cpuSequence_;
    std::map<es_event_type_t, std::uint64_t> sequences_;
    std::uint64_t globalSequence_ = 0;
    std::uint64_t processLoss_ = 0;
    std::uint64_t fileLoss_ = 0;
    bool overflowUncounted_ = false;
    struct PendingExecPath {
        std::string path;
        bool used = false;  // an exec has taken it already
    };
    std::map<std::int32_t, PendingExecPath> execPaths_;
    std::deque<std::int32_t> execPathOrder_;
    std::vector<FileSystemEvent> fileEvents_;
    std::vector<FileSystemEvent> deferredFiles_;

    std::mutex queueLock_;
    std::condition_variable queueChanged_;
    std::deque<std::unique_ptr<OwnedMessage>> queue_;
    bool stopping_ = false;

    std::thread reader_;
    std::thread delivery_;
};

class LinuxEndpointSecurity final : public EndpointSecurity {
public:
    LinuxEndpointSecurity(std::shared_ptr<CodeSigning> codeSigning, LinuxEndpointSecurityOptions options)
        : codeSigning_(std::move(codeSigning)), options_(options) {}

    es_new_client_result_t es_new_client(es_client_t** client, es_handler_block_t handler) override {
        *client = nullptr;
        if (::geteuid() != 0) return ES_NEW_CLIENT_RESULT_ERR_NOT_PRIVILEGED;
        int error = 0;
        auto connector = ProcConnector::open(options_.receiveBufferBytes, error);
        if (!connector) return resultFor(error);
        auto fanotify = FanotifySource::open(error);
        if (!fanotify) return resultFor(error);
        auto created = std::make_unique<LinuxClient>(std::move(handler), std::move(connector), std::move(fanotify),
                                                     codeSigning_, options_);
        *client = created.get();
        std::lock_guard guard(lock_);
        clients_.push_back(std::move(created));
        return ES_NEW_CLIENT_RESULT_SUCCESS;
    }
    es_return_t es_subscribe(es_client_t* client, const es_event_type_t* events, std::uint32_t count) override {
        LinuxClient* c = live(client);
        if (c == nullptr) return ES_RETURN_ERROR;
        c->subscribe(events, count);
        return ES_RETURN_SUCCESS;
    }
    es_return_t es_delete_client(es_client_t* client) override {
        std::unique_ptr<LinuxClient> removed;
        {
            std::lock_guard guard(lock_);
            const auto found = std::find_if(clients_.begin(), clients_.end(),
                                            [client](const auto& c) { return c.get() == client; });
            if (found == clients_.end()) return ES_RETURN_ERROR;
            removed = std::move(*found);
            clients_.erase(found);
        }
        removed.reset();  // stops delivery, closes every descriptor, joins the threads
        return ES_RETURN_SUCCESS;
    }
    es_return_t es_unmute_all_target_paths(es_client_t* client) override {
        LinuxClient* c = live(client);
        if (c == nullptr) return ES_RETURN_ERROR;
        c->unmuteAll();
        return ES_RETURN_SUCCESS;
    }
    es_return_t es_mute_path_events(es_client_t* client, const char* path, es_mute_path_type_t type,
                                    const es_event_type_t* events, std::size_t count) override {
        LinuxClient* c = live(client);
        if (c == nullptr || type != ES_MUTE_PATH_TYPE_TARGET_PREFIX || path == nullptr) return ES_RETURN_ERROR;
        c->mute(path, events, count);
        return ES_RETURN_SUCCESS;
    }
    es_return_t es_invert_muting(es_client_t* client, es_mute_inversion_type_t type) override {
        LinuxClient* c = live(client);
        if (c == nullptr || type != ES_MUTE_INVERSION_TYPE_TARGET_PATH) return ES_RETURN_ERROR;
        c->invert();
        return ES_RETURN_SUCCESS;
    }
    es_mute_inverted_return_t es_muting_inverted(es_client_t* client, es_mute_inversion_type_t type) override {
        LinuxClient* c = live(client);
        if (c == nullptr || type != ES_MUTE_INVERSION_TYPE_TARGET_PATH) return ES_MUTE_INVERTED_ERROR;
        return c->inverted() ? ES_MUTE_INVERTED : ES_MUTE_NOT_INVERTED;
    }

private:
    // Results from what the kernel said: a missing capability is "not
    // permitted"; a missing facility is an internal error whose number the
    // observer's detail shows.
    static es_new_client_result_t resultFor(int error) {
        if (error == EPERM || error == EACCES) return ES_NEW_CLIENT_RESULT_ERR_NOT_PERMITTED;
        return ES_NEW_CLIENT_RESULT_ERR_INTERNAL;
    }
    LinuxClient* live(es_client_t* client) {
        std::lock_guard guard(lock_);
        for (const auto& c : clients_) {
            if (c.get() == client) return c.get();
        }
        return nullptr;
    }

    std::shared_ptr<CodeSigning> codeSigning_;
    LinuxEndpointSecurityOptions options_;
    std::mutex lock_;
    std::vector<std::unique_ptr<LinuxClient>> clients_;
};

}  // namespace

std::shared_ptr<EndpointSecurity> makeLinuxEndpointSecurity(std::shared_ptr<CodeSigning> codeSigning,
                                                            LinuxEndpointSecurityOptions options) {
    return std::make_shared<LinuxEndpointSecurity>(std::move(codeSigning), options);
}

std::shared_ptr<EndpointSecurity> systemEndpointSecurity() { return makeLinuxEndpointSecurity(systemCodeSigning()); }

}  // namespace lodestar
