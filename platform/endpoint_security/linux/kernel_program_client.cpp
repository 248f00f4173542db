#include "platform/endpoint_security/linux/kernel_program_client.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/endpoint_security/linux/kernel_event_programs.h"
#include "platform/system/linux/process_info.h"

namespace lodestar {

namespace {

audit_token_t tokenOf(const endpoint_record_token& token) {
    audit_token_t out{};
    for (std::size_t i = 0; i < 8; ++i) out.val[i] = token.val[i];
    return out;
}

class KernelProgramClient final : public LinuxEventClient {
public:
    KernelProgramClient(es_handler_block_t handler, std::shared_ptr<CodeSigning> codeSigning,
                        std::shared_ptr<const Clock> clock, std::unique_ptr<FanotifySource> fanotify,
                        std::shared_ptr<const LinuxStartupLocationTable> locations)
        : LinuxEventClient(std::move(handler), std::move(clock), std::move(locations)),
          fanotify_(std::move(fanotify)),
          signing_(std::move(codeSigning)),
          table_(signing_),
          wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

    ~KernelProgramClient() override {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t ignored = ::write(wake_, &one, sizeof one);
        // A handler that deletes its own client cannot wait for itself.
        if (reader_.joinable() && reader_.get_id() != std::this_thread::get_id()) reader_.join();
        if (reader_.joinable()) reader_.detach();
        ::close(wake_);
    }

    std::string start(std::size_t ringBytes, int& error) {
        auto loaded = KernelEventPrograms::load(
            ringBytes, [this](const endpoint_record_header& header, std::string_view path) { handleRecord(header, path); });
        if (!loaded.programs) {
            error = loaded.errorNumber;
            return loaded.error;
        }
        programs_ = std::move(loaded.programs);
        // The programs run from here on; a process that starts while /proc is
        // read is in both, and its records, read later, are the newer truth.
        table_.seedFromProc();
        reader_ = std::thread([this] { readLoop(); });
        return {};
    }

private:
    // Numbers a message and hands it to the observer, unless the selection
    // drops it. Losses of its type wait for the next message of that type.
    void deliver(std::unique_ptr<OwnedMessage> m, std::size_t recordType) {
        if (!selected(m->message.event_type, m->targets)) return;
        std::uint64_t& pending = recordType < pendingLoss_.size() ? pendingLoss_[recordType] : fileLoss_;
        number(*m, pending);
        pending = 0;
        handler_(this, &m->message);
    }

    void handleRecord(const endpoint_record_header& header, std::string_view path) {
        // Looked at for every record (three loads from shared memory): a
        // loss shows at the first record of its type written after it.
        collectLosses();
        const auto pid = static_cast<std::int32_t>(header.subject.val[5]);
        switch (header.type) {
            case ENDPOINT_RECORD_EXEC: {
                ProcessEntry& entry = table_.entry(pid);
                ProcessEntry before = entry;
                if (header.flags & ENDPOINT_RECORD_BEFORE_KNOWN) before.token = tokenOf(header.other);
                const bool unnamed = (header.flags & ENDPOINT_RECORD_PATH_UNNAMED) != 0;
                entry.executable = unnamed ? std::string() : std::string(path);
                entry.executableTruncated = unnamed || (header.flags & ENDPOINT_RECORD_PATH_CUT) != 0;
                // A cut path names no file to read; a file found at the path
                // that is not the one that ran (replaced since, or another
                // mount namespace's) lends it no identity.
                const ExecutableSigningCache::RanFile ran{header.file_inode, header.file_device};
                entry.signing =
                    entry.executableTruncated ? ExecutableSigning{} : signing_.lookup(entry.executable, &ran);
                describe(entry, header);
                auto m = newMessage(ES_EVENT_TYPE_NOTIFY_EXEC, header.monotonic_ns);
                m->message.process = m->process(before);
                m->message.event.exec.target = m->process(entry);
                // An image too deep to name still passes the "/" selection.
                m->targets.push_back(entry.executable.empty() ? std::string("/") : entry.executable);
                deliver(std::move(m), ENDPOINT_RECORD_EXEC);
                return;
            }
            case ENDPOINT_RECORD_FORK: {
                ProcessEntry& parentEntry = table_.entry(pid);
                describe(parentEntry, header);
                const ProcessEntry parent = parentEntry;  // the table may move it when the child goes in
                ProcessEntry child = parent;
                child.token = tokenOf(header.other);
                child.parentToken = tokenOf(header.other_parent);
                child.ppid = header.other_ppid;
                child.liveTasks = 1;
                const ProcessEntry& stored = table_.put(static_cast<std::int32_t>(header.other.val[5]), std::move(child));
                auto m = newMessage(ES_EVENT_TYPE_NOTIFY_FORK, header.monotonic_ns);
                m->message.process = m->process(parent);
                m->message.event.fork.child = m->process(stored);
                deliver(std::move(m), ENDPOINT_RECORD_FORK);
                return;
            }
            case ENDPOINT_RECORD_EXIT: {
                const std::uint32_t version = header.subject.val[7];
                // Two last threads can both see the group's live count at 0;
                // the process exits once.
                if (exited_.contains(pid) && exited_[pid].version == version) return;
                // A process we never knew (gone before /proc was read) has only
                // what the record says.
                ProcessEntry* known = table_.find(pid);
                ProcessEntry gone = known != nullptr ? *known : ProcessEntry{};
                describe(gone, header);
                if (known != nullptr) *known = gone;  // as it was at the end, for its last file events
                // Kept a little longer: its last file events (a close at exit)
                // are read from fanotify after its exit record.
                exited_[pid] = Exited{version, beat_};
                auto m = newMessage(ES_EVENT_TYPE_NOTIFY_EXIT, header.monotonic_ns);
                m->message.process = m->process(gone);
                m->message.event.exit.stat = header.exit_status;
                deliver(std::move(m), ENDPOINT_RECORD_EXIT);
                return;
            }
            default:
                return;
        }
    }

    // What the kernel said of the acting process at the event.
    static void describe(ProcessEntry& entry, const endpoint_record_header& header) {
        entry.token = tokenOf(header.subject);
        entry.parentToken = tokenOf(header.subject_parent);
        entry.ppid = header.subject_ppid;
    }

    // Exited processes leave the table two beats after their exit record,
    // unless the pid was taken again meanwhile.
    void retireExited() {
        for (auto it = exited_.begin(); it != exited_.end();) {
            if (beat_ - it->second.beat < exitedRetentionBeats) {
                ++it;
                continue;
            }
            const ProcessEntry* entry = table_.find(it->first);
            if (entry != nullptr && audit_token_to_pidversion(entry->token) == it->second.version) {
                table_.remove(it->first);
            }
            it = exited_.erase(it);
        }
    }

    // The programs see no credential change between events; a file event
    // (rare, after selection) takes the actor's current ids from /proc while
    // the process is the one the table knows.
    void refreshActor(ProcessEntry& actor) override {
        const auto current = auditTokenForProcess(audit_token_to_pid(actor.token));
        if (current && current->val[7] == actor.token.val[7]) actor.token = *current;
    }

    // Records lost since the last look, per type, become pending gaps.
    void collectLosses() {
        const auto lost = programs_->lostRecords();
        for (std::size_t i = 0; i < pendingLoss_.size(); ++i) {
            pendingLoss_[i] += lost[i] - countedLoss_[i];
            countedLoss_[i] = lost[i];
        }
    }

    void readFiles() {
        fileEvents_.clear();
        bool overflowed = false;
        fanotify_->read(fileEvents_, overflowed);
        // The queue lost events of unknown kinds: a gap in the next file message.
        if (overflowed) fileLoss_ += 1;
        for (const auto& event : fileEvents_) {
            if (auto m = fileMessage(event, table_)) deliver(std::move(m), pendingLoss_.size());
        }
    }

    // A file event wakes the reader at once: the kernel reports those of
    // the startup locations alone, so they are few. Its actor's records are
    // consumed first, whatever their batch.
    void readLoop() {
        for (;;) {
            pollfd fds[3] = {{programs_->descriptor(), POLLIN, 0}, {wake_, POLLIN, 0},
                             {fanotify_->descriptor(), POLLIN, 0}};
            if (::poll(fds, 3, KernelEventPrograms::pollMilliseconds) < 0 && errno != EINTR) return;
            if (fds[1].revents != 0) return;
            ++beat_;
            if (!programs_->consume()) return;
            // After the process records, so a file event's actor is known.
            readFiles();
            retireExited();
        }
    }

    std::unique_ptr<FanotifySource> fanotify_;
    ExecutableSigningCache signing_;
    ProcessTable table_;
    std::unique_ptr<KernelEventPrograms> programs_;
    const int wake_;
    std::thread reader_;

    // Reader thread only.
    std::array<std::uint64_t, ENDPOINT_RECORD_TYPES> pendingLoss_{};
    std::array<std::uint64_t, ENDPOINT_RECORD_TYPES> countedLoss_{};
    std::uint64_t fileLoss_ = 0;
    std::vector<FileSystemEvent> fileEvents_;
    static constexpr std::uint64_t exitedRetentionBeats = 2;
    struct Exited {
        std::uint32_t version = 0;
        std::uint64_t beat = 0;
    };
    std::unordered_map<std::int32_t, Exited> exited_;
    std::uint64_t beat_ = 0;
};

}  // namespace

std::unique_ptr<LinuxEventClient> openKernelProgramClient(es_handler_block_t handler,
                                                          std::shared_ptr<CodeSigning> codeSigning,
                                                          std::shared_ptr<const Clock> clock, std::size_t ringBytes,
                                                          std::shared_ptr<LinuxStartupLocationTable> locations,
                                                          std::string& failure, int& error) {
    // Exec paths come from the programs; fanotify reports only file changes.
    auto fanotify = FanotifySource::open(error, locations, false);
    if (!fanotify) {
        failure = "fanotify could not open";
        return nullptr;
    }
    auto client = std::make_unique<KernelProgramClient>(std::move(handler), std::move(codeSigning), std::move(clock),
                                                        std::move(fanotify), std::move(locations));
    failure = client->start(ringBytes, error);
    if (!failure.empty()) return nullptr;
    return client;
}

}  // namespace lodestar
