#include "platform/endpoint_security/linux/process_connector_client.h"

#include <poll.h>
#include <sys/eventfd.h>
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

#include "platform/endpoint_security/linux/proc_connector.h"

namespace lodestar {

namespace {

// Exec paths read ahead of their exec reports; far more than the reports
// can lag behind.
constexpr std::size_t maximumPendingExecPaths = 65536;

class ProcessConnectorClient final : public LinuxEventClient {
public:
    ProcessConnectorClient(es_handler_block_t handler, std::unique_ptr<ProcConnector> connector,
                               std::unique_ptr<FanotifySource> fanotify, std::shared_ptr<CodeSigning> codeSigning,
                               std::shared_ptr<const Clock> clock, std::size_t deliveryQueueLimit,
                               std::shared_ptr<const LinuxStartupLocationTable> locations)
        : LinuxEventClient(std::move(handler), std::move(clock), std::move(locations)),
          connector_(std::move(connector)),
          fanotify_(std::move(fanotify)),
          signing_(std::move(codeSigning)),
          table_(signing_),
          deliveryQueueLimit_(deliveryQueueLimit),
          wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        table_.seedFromProc();
        reader_ = std::thread([this] { readLoop(); });
        delivery_ = std::thread([this] { deliveryLoop(); });
    }

    ~ProcessConnectorClient() override {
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

private:
    enum class Source { processes, files };

    // Numbers a selected message and queues it. Losses reported by its
    // source since its last message become a gap in its type's and the
    // global sequence, so the observer counts them.
    void emit(std::unique_ptr<OwnedMessage> m, Source source) {
        if (!selected(m->message.event_type, m->targets)) return;
        std::uint64_t& pending = source == Source::processes ? processLoss_ : fileLoss_;
        number(*m, pending);
        pending = 0;
        std::unique_lock guard(queueLock_);
        queueChanged_.wait(guard, [this] { return stopping_ || queue_.size() < deliveryQueueLimit_; });
        if (stopping_) return;
        queue_.push_back(std::move(m));
        queueChanged_.notify_all();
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
                if (entry != nullptr && entry->liveTasks == 0) return;  // exited this round already
                if (entry != nullptr && entry->liveTasks > 1) {  // a thread ended; the process goes on
                    --entry->liveTasks;
                    return;
                }
                if (e.pid != e.tgid && entry == nullptr) return;  // a thread of a process we never knew
                const ProcessEntry gone = entry != nullptr ? *entry : table_.entry(e.tgid);
                // It leaves the table once this round's file events are
                // handled: its last writes were queued before its exit.
                exited_.emplace_back(e.tgid, audit_token_to_pidversion(gone.token));
                if (entry != nullptr) entry->liveTasks = 0;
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
        if (e.kind == FileSystemEvent::Kind::openExec) {
            // The kernel opens the program's dynamic loader for exec too, after
            // the program; a script's interpreter comes after the script and is
            // what runs, as /proc says. So the last open that is not a loader wins.
            if (isDynamicLoaderName(std::string_view(e.path).substr(e.path.rfind('/') + 1))) return;
            rememberExecPath(e.pid, std::move(e.path));
            return;
        }
        if (auto m = fileMessage(e, table_)) emit(std::move(m), Source::files);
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
            // A beat, so a look at the startup folders that had to wait runs.
            if (::poll(fds, 3, 50) < 0 && errno != EINTR) return;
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
            for (const auto& [pid, version] : exited_) {
                const ProcessEntry* entry = table_.find(pid);
                if (entry != nullptr && audit_token_to_pidversion(entry->token) == version) table_.remove(pid);
            }
            exited_.clear();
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

    std::unique_ptr<ProcConnector> connector_;
    std::unique_ptr<FanotifySource> fanotify_;
    ExecutableSigningCache signing_;
    ProcessTable table_;
    const std::size_t deliveryQueueLimit_;
    const int wake_;

    // Reader thread only.
    std::map<std::uint32_t, std::uint32_t> cpuSequence_;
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
    std::vector<std::pair<std::int32_t, std::uint32_t>> exited_;  // pid, pid version

    std::mutex queueLock_;
    std::condition_variable queueChanged_;
    std::deque<std::unique_ptr<OwnedMessage>> queue_;
    bool stopping_ = false;

    std::thread reader_;
    std::thread delivery_;
};

}  // namespace

std::unique_ptr<LinuxEventClient> openProcessConnectorClient(es_handler_block_t handler,
                                                             std::shared_ptr<CodeSigning> codeSigning,
                                                             std::shared_ptr<const Clock> clock, int receiveBufferBytes,
                                                             std::size_t deliveryQueueLimit,
                                                             std::shared_ptr<LinuxStartupLocationTable> locations,
                                                             int& error) {
    auto connector = ProcConnector::open(receiveBufferBytes, error);
    if (!connector) return nullptr;
    auto fanotify = FanotifySource::open(error, locations, true);
    if (!fanotify) return nullptr;
    return std::make_unique<ProcessConnectorClient>(std::move(handler), std::move(connector),
                                                        std::move(fanotify), std::move(codeSigning),
                                                        std::move(clock), deliveryQueueLimit, std::move(locations));
}

}  // namespace lodestar
