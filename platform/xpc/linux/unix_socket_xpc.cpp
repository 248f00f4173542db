#include "platform/xpc/linux/unix_socket_xpc.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

#include "platform/code_signing/hashing_allowance.h"
#include "platform/xpc/linux/admission_budget.h"
#include "platform/xpc/linux/peer_process.h"
#include "platform/xpc/linux/refusal_log.h"
#include "platform/xpc/linux/socket_io.h"
#include "platform/xpc/xpc_frame.h"

namespace lodestar {

namespace {

constexpr const char* defaultRuntimeDirectory = "/run/lodestar";
constexpr const char* allowUnprotectedPeersVariable = "LODESTAR_ALLOW_UNPROTECTED_PEERS";

// A directory nobody else can write to, so the socket in it cannot be
// swapped by another user. Created when missing.
bool prepareRuntimeDirectory(const std::string& path) {
    // An existing directory is accepted here and judged below. Missing parents are not created, so
    // mkdir then fails with ENOENT and so does the whole check.
    if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return false;
    struct stat info {};
    // lstat, not stat: a symbolic link at the path is seen as a link and fails the directory test,
    // instead of being followed to a place someone else chose.
    if (::lstat(path.c_str(), &info) != 0) return false;
    if (!S_ISDIR(info.st_mode)) return false;
    if (info.st_uid != ::geteuid() && info.st_uid != 0) return false;
    // Owner root or ourselves is not enough if others may write: mode 0755 & 0022 is 0 and passes,
    // 0775 & 0022 is 0020 and is refused.
    return (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Fits a duration to poll's int argument. A negative one becomes 0, an immediate return, since
// poll would take a negative timeout as waiting forever; one too large for an int is cut to
// INT32_MAX rather than wrapping.
int pollMilliseconds(std::chrono::milliseconds duration) {
    return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(duration.count(), 0, INT32_MAX));
}

// Tells a peer it is turned away, as the last bytes it gets: one small
// frame, sent without waiting (a peer that does not read loses it).
void tellRefused(int fd, XPCRefusal cause) {
    XPCFrame frame;
    frame.type = XPCFrame::Type::refusal;
    frame.callID = static_cast<std::uint64_t>(cause);
    const std::string bytes = encodeXPCFrame(frame);
    [[maybe_unused]] const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

// Who a peer is, for a log line.
std::string describePeer(const PeerProcess& peer) {
    return "pid " + std::to_string(peer.pid()) + ", uid " + std::to_string(peer.userIdentifier()) + ", " +
           peer.executablePath();
}

class UnixSocketConnection;
// Runs on the connection's own thread: true when the peer may be served
// (and the delegate accepted it).
using Admission = std::function<bool(const std::shared_ptr<UnixSocketConnection>&)>;

class UnixSocketConnection final : public NSXPCConnection,
                                   public std::enable_shared_from_this<UnixSocketConnection> {
public:
    UnixSocketConnection(int fd, std::unique_ptr<PeerProcess> peer, const UnixSocketListenerLimits& limits)
        : fd_(fd), peer_(std::move(peer)), limits_(limits) {}
    ~UnixSocketConnection() override {
        invalidate();
        join();
        ::close(fd_);
    }

    void setExportedInterface(NSXPCInterface interface) override { interface_ = std::move(interface); }
    void setExportedObject(std::shared_ptr<NSXPCExportedObject> object) override { object_ = std::move(object); }
    std::uint32_t effectiveUserIdentifier() const override { return peer_->userIdentifier(); }
    audit_token_t auditToken() const override { return peer_->auditToken(); }
    std::optional<ProcessSubject> processSubject() const override {
        return ProcessSubject{peer_->pid(), peer_->startTime(), peer_->userIdentifier()};
    }
    const PeerProcess& peer() const { return *peer_; }
    // Before the connection is closed on refusal.
    void tellRefused(XPCRefusal cause) const { lodestar::tellRefused(fd_, cause); }

    // Admission and then reading happen on one thread of the connection's
    // own, so a slow check never holds up the listener or another peer.
    void start(Admission admission) {
        // The thread's own reference keeps the connection alive until run() returns, even if the
        // listener has let go of it by then.
        auto self = shared_from_this();
        reader_ = std::thread([self, admission = std::move(admission)] { self->run(admission); });
    }

    void resume() override {
        auto self = shared_from_this();
        {
            // Started under the lock, so join() never misses it.
            std::lock_guard guard(lock_);
            // A second resume() must not replace a running writer, and one after invalidate() must
            // not start a thread for a closed connection.
            if (resumed_ || closed_) return;
            resumed_ = true;
            writer_ = std::thread([self] { self->writeLoop(); });
        }
        changed_.notify_all();
    }

    // Callable from any thread and more than once; the first call does the work. Queued replies
    // are dropped, not flushed. The shutdown wakes a thread blocked in poll or recvmsg, and the
    // notification wakes one waiting on the condition variable.
    void invalidate() override {
        {
            std::lock_guard guard(lock_);
            if (closed_) return;
            closed_ = true;
            outbox_.clear();
            queuedBytes_ = 0;
        }
        ::shutdown(fd_, SHUT_RDWR);
        changed_.notify_all();
    }

    // True when join() would return almost at once: closed, and each thread that was started is
    // past its last work. A connection that was refused or never resumed has no writer to wait
    // for.
    bool finished() const {
        std::lock_guard guard(lock_);
        return closed_ && readerDone_ && (!resumed_ || writerDone_);
    }

    // A closed connection stops counting against the limits at once, though its threads may still
    // be ending; finished() is the stricter test, used for reaping.
    bool finishedOrClosing() const {
        std::lock_guard guard(lock_);
        return closed_;
    }

    // Threads hold the connection alive; the listener joins them when it
    // reaps or shuts down, never from the threads themselves.
    void join() {
        if (reader_.joinable() && reader_.get_id() != std::this_thread::get_id()) reader_.join();
        // The writer is taken out under the lock, because resume() may be storing it at that
        // moment, and joined outside it, because writeLoop() needs the lock to finish.
        std::thread writer;
        {
            std::lock_guard guard(lock_);
            writer.swap(writer_);
        }
        if (writer.joinable() && writer.get_id() != std::this_thread::get_id()) writer.join();
    }

private:
    void run(const Admission& admission) {
        bool serve = admission(shared_from_this());
        if (serve) {
            // The delegate resumes the connection, normally before it returns.
            std::unique_lock guard(lock_);
            serve = changed_.wait_for(guard, limits_.firstCallDeadline, [this] { return resumed_ || closed_; }) &&
                    !closed_;
        }
        if (serve) {
            tellAdmitted();
            readLoop();
        }
        invalidate();
        std::lock_guard guard(lock_);
        readerDone_ = true;
    }

    // The admitted peer learns a number only it can see from now on; its
    // first frame must send it back. Bytes written before admission (by the
    // process before it ran the admitted program, say) come first and end
    // the connection, and a child sharing the socket that reads the number
    // is refused by its credentials.
    void tellAdmitted() {
        std::uint64_t nonce = 0;
        if (::getrandom(&nonce, sizeof nonce, 0) != static_cast<ssize_t>(sizeof nonce)) {
            invalidate();
            return;
        }
        XPCFrame admitted;
        admitted.type = XPCFrame::Type::admitted;
        admitted.callID = nonce;
        std::string bytes = encodeXPCFrame(admitted);
        {
            std::lock_guard guard(lock_);
            if (closed_) return;
            nonce_ = nonce;
            // Counted as a reply is: the writer counts every frame it sends.
            ++outstanding_;
            queuedBytes_ += bytes.size();
            outbox_.push_back(std::move(bytes));
        }
        changed_.notify_all();
    }

    // Every chunk carries the sender's credentials (SO_PASSCRED): bytes
    // from any process but the admitted one end the connection, and so does
    // an admitted process that has since become something else.
    bool fromAdmittedPeer(msghdr& message) const {
        for (cmsghdr* control = CMSG_FIRSTHDR(&message); control != nullptr;
             control = CMSG_NXTHDR(&message, control)) {
            if (control->cmsg_level != SOL_SOCKET || control->cmsg_type != SCM_CREDENTIALS) continue;
            ucred sender{};
            std::memcpy(&sender, CMSG_DATA(control), sizeof sender);
            if (sender.pid != peer_->pid()) return false;
            // The checks are repeated for each chunk, since a process that passed at admission can
            // later run another program or become traced. The code signature is not checked again
            // here.
            return !peer_->integrityProblem(limits_.allowUnprotectedPeers);
        }
        // A chunk without credentials has no known sender and counts as foreign.
        return false;
    }

    void readLoop() {
        XPCFrameReader frames(maxCallFrameBytes);
        char chunk[16 * 1024];
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
        // Until a call has been read, one deadline from admission: the
        // admission sent back, or a frame trickled in, does not extend it.
        bool called = false;
        const auto firstCallBy = std::chrono::steady_clock::now() + limits_.firstCallDeadline;
        for (;;) {
            {
                std::unique_lock guard(lock_);
                changed_.wait(guard, [this] {
                    return closed_ ||
                           (outstanding_ < limits_.maxOutstandingCalls && queuedBytes_ < limits_.maxQueuedReplyBytes);
                });
                if (closed_) break;
            }
            if (!called) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    firstCallBy - std::chrono::steady_clock::now());
                if (left <= std::chrono::milliseconds::zero()) break;
                pollfd waiting{fd_, POLLIN, 0};
                const int ready = ::poll(&waiting, 1, pollMilliseconds(left));
                if (ready < 0 && errno == EINTR) continue;
                if (ready <= 0) break;  // silent past the deadline: the slot goes to someone else
            }
            iovec data{chunk, sizeof chunk};
            msghdr message{};
            message.msg_iov = &data;
            message.msg_iovlen = 1;
            message.msg_control = control;
            message.msg_controllen = sizeof control;
            const ssize_t n = ::recvmsg(fd_, &message, MSG_CMSG_CLOEXEC);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0 || !fromAdmittedPeer(message)) break;
            frames.append(std::string_view(chunk, static_cast<std::size_t>(n)));
            bool keepReading = true;
            while (auto frame = frames.next()) {
                const bool call = frame->type == XPCFrame::Type::call;
                if (!dispatch(std::move(*frame))) {
                    keepReading = false;
                    break;
                }
                called = called || call;
            }
            if (!keepReading || frames.failed()) break;
        }
    }

    // A call the interface does not list, or with the wrong argument, is a
    // malformed message: the connection ends.
    bool dispatch(XPCFrame frame) {
        if (!echoed_) {
            std::lock_guard guard(lock_);
            echoed_ = frame.type == XPCFrame::Type::admitted && nonce_ && frame.callID == *nonce_;
            return echoed_;
        }
        if (frame.type != XPCFrame::Type::call || !object_) return false;
        const auto method = interface_.selectors.find(frame.selector);
        if (method == interface_.selectors.end() || method->second != frame.argument.kind) return false;
        {
            std::lock_guard guard(lock_);
            ++outstanding_;
        }
        const std::uint64_t callID = frame.callID;
        std::weak_ptr<UnixSocketConnection> weak = weak_from_this();
        auto answered = std::make_shared<std::atomic<bool>>(false);
        object_->handleCall(frame.selector, std::move(frame.argument),
                            [weak, callID, answered](std::string data) {
                                if (answered->exchange(true)) return;  // exactly one reply per call
                                if (const auto self = weak.lock()) self->queueReply(callID, std::move(data));
                            });
        return true;
    }

    void queueReply(std::uint64_t callID, std::string data) {
        XPCFrame reply;
        reply.type = XPCFrame::Type::reply;
        reply.callID = callID;
        reply.argument.kind = XPCArgument::Kind::data;
        reply.argument.data = std::move(data);
        // Encoded before the lock is taken, so a large reply does not hold up the reader or the
        // writer.
        std::string bytes = encodeXPCFrame(reply);
        {
            std::lock_guard guard(lock_);
            if (closed_) return;
            // The limit is not applied here: a reply is queued even if it takes the total past
            // maxQueuedReplyBytes, and the reader then pauses until the writer catches up.
            queuedBytes_ += bytes.size();
            outbox_.push_back(std::move(bytes));
        }
        changed_.notify_all();
    }

    // Sends without blocking for good: a peer that takes nothing for the
    // stall timeout is given up on.
    bool sendWithDeadline(std::string_view bytes) {
        while (!bytes.empty()) {
            // MSG_DONTWAIT makes a full socket buffer return EAGAIN, so that the waiting is done
            // in poll, where it has a time limit.
            const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                bytes.remove_prefix(static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                pollfd writable{fd_, POLLOUT, 0};
                // The timeout starts anew with each wait, so it measures a stall and not the whole
                // reply: a slow peer that keeps making room is not cut off.
                const int ready = ::poll(&writable, 1, pollMilliseconds(limits_.replyStallTimeout));
                if (ready < 0 && errno == EINTR) continue;
                // 0 means the stall timeout ran out. POLLHUP also appears after our own
                // invalidate(), whose shutdown thus ends this wait early.
                if (ready <= 0 || (writable.revents & (POLLERR | POLLHUP)) != 0) return false;
                continue;
            }
            return false;
        }
        return true;
    }

    void writeLoop() {
        for (;;) {
            std::string bytes;
            {
                std::unique_lock guard(lock_);
                changed_.wait(guard, [this] { return closed_ || !outbox_.empty(); });
                if (closed_) break;
                bytes = std::move(outbox_.front());
                outbox_.pop_front();
                // Bytes leave the count when the writer takes them, but the call stays outstanding
                // until its send ends. Sending happens without the lock, so replies can be queued
                // meanwhile.
                queuedBytes_ -= bytes.size();
            }
            const bool sent = sendWithDeadline(bytes);
            {
                std::lock_guard guard(lock_);
                // Done for a failed send too. The notification after it may let a paused reader go
                // on.
                --outstanding_;
            }
            changed_.notify_all();
            if (!sent) break;
        }
        // After a failed send this also stops the reader; when the connection was closed already
        // it does nothing.
        invalidate();
        std::lock_guard guard(lock_);
        writerDone_ = true;
    }

    const int fd_;
    const std::unique_ptr<PeerProcess> peer_;
    const UnixSocketListenerLimits limits_;
    NSXPCInterface interface_;
    std::shared_ptr<NSXPCExportedObject> object_;
    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::deque<std::string> outbox_;
    std::size_t queuedBytes_ = 0;
    // Calls read whose replies have not been sent yet.
    std::size_t outstanding_ = 0;
    bool resumed_ = false;
    bool closed_ = false;
    // The number told at admission, and whether the peer has sent it back
    // (read and written on the reader thread only, after it is set).
    std::optional<std::uint64_t> nonce_;
    bool echoed_ = false;
    bool readerDone_ = false;
    bool writerDone_ = false;
    std::thread reader_;
    std::thread writer_;
};

class UnixSocketListener final : public NSXPCListener {
public:
    UnixSocketListener(std::string serviceName, std::shared_ptr<CodeSigning> codeSigning,
                       UnixSocketListenerLimits limits, std::shared_ptr<LogSink> logSink, std::string logSubsystem)
        : serviceName_(std::move(serviceName)),
          codeSigning_(std::move(codeSigning)),
          limits_(limits),
          hashingBudget_(limits.admissionHashBytesPerSecond, limits.admissionHashBurstBytes,
                         [] { return std::chrono::steady_clock::now(); }) {
        if (logSink) {
            refusals_ = std::make_unique<RefusalLog>(Logger(std::move(logSubsystem), "admission", std::move(logSink)),
                                                     [] { return std::chrono::steady_clock::now(); });
        }
    }

    ~UnixSocketListener() override { invalidate(); }

    // Text that does not parse leaves the earlier requirement in place.
    bool setConnectionCodeSigningRequirement(const std::string& text) override {
        SecRequirementRef requirement;
        if (SecRequirementCreateWithString(text, kSecCSDefaultFlags, &requirement) != errSecSuccess) return false;
        requirement_ = std::move(requirement);
        return true;
    }
    void setDelegate(std::shared_ptr<NSXPCListenerDelegate> delegate) override { delegate_ = std::move(delegate); }
    const std::string& serviceName() const override { return serviceName_; }

    std::string failureReason() const override { return failure_; }

    bool resume() override {
        // Refuses to start twice, and refuses to open a socket while admission would have no
        // requirement to check or no delegate to ask.
        if (listenFd_ >= 0 || !requirement_ || delegate_.expired()) return fail("no requirement or delegate");
        const std::string directory = runtimeDirectory();
        if (!prepareRuntimeDirectory(directory)) {
            return fail("runtime directory " + directory +
                        " is missing and cannot be created, or is writable by others");
        }
        const std::string path = serviceSocketPath(serviceName_);
        // Must come before the old socket is removed: without the lock, that socket could belong
        // to a running instance.
        if (!lockService(path + ".lock")) return false;
        const UnixSocketAddress address(path);
        if (!address.valid()) return fail("socket path cannot be reached: " + path);

        // A socket left by an earlier run is replaced (the lock says that run
        // is over); anything else at the path is not touched.
        struct stat existing {};
        // bind fails with EADDRINUSE on any existing file, even a socket no process listens on, so
        // a leftover has to be unlinked first.
        if (::lstat(path.c_str(), &existing) == 0) {
            if (!S_ISSOCK(existing.st_mode)) return fail("something other than a socket is at " + path);
            ::unlink(path.c_str());
        }
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return fail(std::string("socket: ") + std::strerror(errno));
        // Accepted sockets inherit it, so every byte a peer sends, even
        // before accept, carries the sender's credentials.
        const int on = 1;
        // Credentials are switched on before listen, so no peer can connect without them. Mode
        // 0666 lets any user connect, as connecting needs write permission on the socket file; who
        // is served is decided in admit().
        if (::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0 ||
            ::bind(fd, address.get(), address.size()) != 0 || ::chmod(path.c_str(), 0666) != 0 ||
            ::listen(fd, 64) != 0) {
            const std::string reason = path + ": " + std::strerror(errno);
            ::close(fd);
            return fail(reason);
        }
        // Lets invalidate() wake the acceptor from a poll that has no timeout.
        wake_ = ::eventfd(0, EFD_CLOEXEC);
        if (wake_ < 0) {
            ::close(fd);
            return fail(std::string("eventfd: ") + std::strerror(errno));
        }
        listenFd_ = fd;
        path_ = path;
        acceptor_ = std::thread([this] { acceptLoop(); });
        return true;
    }

    // The order matters: the acceptor is joined first, so no connection can be added and nothing
    // still polls the descriptors when they are closed. Connections are joined before returning
    // because their admission calls use this listener. A repeated call finds both descriptors at
    // -1 and does nothing.
    void invalidate() override {
        if (listenFd_ >= 0) {
            const std::uint64_t one = 1;
            [[maybe_unused]] const ssize_t ignored = ::write(wake_, &one, sizeof one);
            if (acceptor_.joinable()) acceptor_.join();
            ::close(listenFd_);
            ::close(wake_);
            listenFd_ = -1;
            ::unlink(path_.c_str());
            std::list<std::shared_ptr<UnixSocketConnection>> connections;
            {
                std::lock_guard guard(lock_);
                connections.swap(connections_);
            }
            // All are told to stop before any is waited for, so they wind down at the same time
            // instead of one after another.
            for (const auto& connection : connections) connection->invalidate();
            for (const auto& connection : connections) connection->join();
        }
        // Released last, so a successor never sees our socket still in use.
        if (lockFd_ >= 0) {
            ::close(lockFd_);
            lockFd_ = -1;
        }
    }

private:
    bool fail(std::string reason) {
        failure_ = std::move(reason);
        return false;
    }

    // One instance per service: the lock is held for the listener's life,
    // and a second instance leaves the first one's socket alone.
    bool lockService(const std::string& lockPath) {
        // The lock belongs to this open descriptor and ends when it is closed, also by a crash, so
        // a lock file left on disk blocks nobody. O_CLOEXEC keeps a program we execute from
        // inheriting it and holding the lock on.
        const int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0) return fail(lockPath + ": " + std::strerror(errno));
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            char holder[32] = {};
            const ssize_t n = ::pread(fd, holder, sizeof holder - 1, 0);
            std::string pid(holder, n > 0 ? static_cast<std::size_t>(n) : 0);
            // Keeps digits only, which drops the newline. An empty result, as when the holder has
            // not written its pid yet, leaves the pid out of the message.
            pid.erase(std::remove_if(pid.begin(), pid.end(), [](char c) { return c < '0' || c > '9'; }), pid.end());
            ::close(fd);
            return fail("another instance" + (pid.empty() ? std::string() : " (pid " + pid + ")") + " is serving " +
                        serviceName_);
        }
        const std::string pid = std::to_string(::getpid()) + "\n";
        // Emptied first so that no digits of a longer old pid remain: 77 written over 12345 would
        // leave 7745 once the non-digits are dropped.
        if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
            ::close(fd);
            return fail(lockPath + ": " + std::strerror(errno));
        }
        lockFd_ = fd;
        return true;
    }

    void acceptLoop() {
        for (;;) {
            // The wake descriptor is looked at first, so shutdown wins over waiting connections.
            // Its count is never read, so it stays readable.
            pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wake_, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[1].revents != 0) return;
            if ((fds[0].revents & POLLIN) == 0) continue;
            const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            accept(fd);
        }
    }

    // Only cheap work here: pin the peer, count its slots, hand it to its
    // own thread for the checks.
    void accept(int fd) {
        reap();
        std::string reason;
        auto peer = PeerProcess::fromSocket(fd, &reason);
        if (!peer) {
            ::close(fd);
            return;
        }
        std::unique_lock guard(lock_);
        std::size_t live = 0;
        std::size_t sameUser = 0;
        for (const auto& connection : connections_) {
            if (connection->finishedOrClosing()) continue;
            ++live;
            if (connection->effectiveUserIdentifier() == peer->userIdentifier()) ++sameUser;
        }
        const bool root = peer->userIdentifier() == 0;
        const std::size_t open =
            root ? limits_.maxConnections
                 : limits_.maxConnections - std::min(limits_.connectionsKeptForRoot, limits_.maxConnections);
        if (live < open && sameUser < limits_.maxConnectionsPerUser) {
            auto connection = std::make_shared<UnixSocketConnection>(fd, std::move(peer), limits_);
            connections_.push_back(connection);
            connection->start(
                [this](const std::shared_ptr<UnixSocketConnection>& admitted) { return admit(admitted); });
            return;
        }
        guard.unlock();
        // Logged before the peer hears of it, so the line is there whenever
        // the refusal has been seen; outside the lock, so a slow log holds
        // up no other peer's accept bookkeeping.
        logRefusal("slots", live >= open ? "every connection is taken" : "its user has every connection it may have",
                   *peer);
        tellRefused(fd, XPCRefusal::full);
        ::close(fd);
    }

    // Cheapest refusals first. The code signature comes before the peer's
    // code pages are read (smaps walks its page tables, however much memory
    // it has), so a stranger's program costs neither; hashing for the
    // signature is bounded by the user's budget.
    bool admit(const std::shared_ptr<UnixSocketConnection>& connection) {
        const PeerProcess& peer = connection->peer();
        // Which check refused, and what it found.
        const char* check = nullptr;
        std::optional<std::string> problem;
        if (peer.executableSize() > limits_.maxAdmissionExecutableBytes) {
            check = "size";
            problem = "its executable is larger than the observer admits";
        } else if (!limits_.onlyInstalledClient.empty() &&
                   (problem = peer.installedProgramProblem(limits_.onlyInstalledClient))) {
            check = "installed";
        } else if ((problem = peer.processProblem(limits_.allowUnprotectedPeers))) {
            check = "process";
        } else if (!satisfiesRequirement(peer.auditToken())) {
            check = "signature";
            problem = "its code signature does not satisfy the observer's requirement";
        } else if ((problem = peer.codeProblem(limits_.allowUnprotectedPeers))) {
            check = "code";
        }
        if (problem) {
            logRefusal(check, *problem, peer);
            connection->tellRefused(XPCRefusal::notAdmitted);
            return false;
        }
        const auto delegate = delegate_.lock();
        return delegate && delegate->listenerShouldAcceptNewConnection(*this, connection);
    }

    void logRefusal(const char* check, const std::string& detail, const PeerProcess& peer) {
        if (refusals_) refusals_->refused(check, detail, [&peer] { return describePeer(peer); });
    }

    // Charges what code signing hashes to the peer's user.
    class UserHashingAllowance final : public HashingAllowance {
    public:
        UserHashingAllowance(AdmissionBudget& budget, std::uint32_t user) : budget_(budget), user_(user) {}
        bool take(std::uint64_t bytes) override { return budget_.take(user_, bytes); }

    private:
        AdmissionBudget& budget_;
        const std::uint32_t user_;
    };

    bool satisfiesRequirement(const audit_token_t& token) {
        // Declared before the scope that refers to it, so it is destroyed after it.
        UserHashingAllowance allowance(hashingBudget_, audit_token_to_euid(token));
        const HashingAllowanceScope scope(allowance);
        SecCodeRef guest;
        // Two steps: find the running code the audit token names, then check it against the
        // requirement. A failure in either, whatever its cause, refuses the peer.
        if (codeSigning_->SecCodeCopyGuestWithAttributes(nullptr, SecGuestAttributes{token}, kSecCSDefaultFlags,
                                                         &guest) != errSecSuccess) {
            return false;
        }
        return codeSigning_->SecCodeCheckValidity(guest, kSecCSDefaultFlags, requirement_) == errSecSuccess;
    }

    void reap() {
        // Moved out under the lock, then joined and destroyed without it, so waiting for a thread
        // does not block other users of the list.
        std::list<std::shared_ptr<UnixSocketConnection>> finished;
        {
            std::lock_guard guard(lock_);
            for (auto it = connections_.begin(); it != connections_.end();) {
                if ((*it)->finished()) {
                    finished.push_back(std::move(*it));
                    it = connections_.erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (const auto& connection : finished) connection->join();
    }

    const std::string serviceName_;
    const std::shared_ptr<CodeSigning> codeSigning_;
    const UnixSocketListenerLimits limits_;
    AdmissionBudget hashingBudget_;
    std::unique_ptr<RefusalLog> refusals_;  // none: refusals are not logged
    SecRequirementRef requirement_;
    // Weak: the delegate is the service, which owns this listener.
    std::weak_ptr<NSXPCListenerDelegate> delegate_;
    // Also the mark of a running listener: 0 or more from a successful resume() until
    // invalidate().
    int listenFd_ = -1;
    int wake_ = -1;
    int lockFd_ = -1;
    std::string path_;
    std::string failure_;
    std::thread acceptor_;
    // Guards connections_, which the acceptor and the thread calling invalidate() both use.
    std::mutex lock_;
    std::list<std::shared_ptr<UnixSocketConnection>> connections_;
};

}  // namespace

std::string runtimeDirectory() {
    const char* configured = std::getenv("LODESTAR_RUNTIME_DIR");
    // A variable set to nothing counts as unset; otherwise the socket path would begin at the root
    // directory.
    return configured != nullptr && *configured != '\0' ? std::string(configured) : defaultRuntimeDirectory;
}

std::string serviceSocketPath(const std::string& serviceName) { return runtimeDirectory() + "/" + serviceName; }

UnixSocketListenerLimits defaultListenerLimits() {
    UnixSocketListenerLimits limits;
    const char* allow = std::getenv(allowUnprotectedPeersVariable);
    limits.allowUnprotectedPeers = allow != nullptr && std::string_view(allow) == "1";
    // Where this daemon runs from is root's to choose: nobody else can put a
    // program in the package's folder.
    std::error_code failed;
    const std::string self = std::filesystem::read_symlink("/proc/self/exe", failed).string();
    if (!failed && self.starts_with(installedDaemonFolder)) limits.onlyInstalledClient = installedConsole;
    return limits;
}

std::shared_ptr<NSXPCListener> makeUnixSocketListener(const std::string& serviceName,
                                                      std::shared_ptr<CodeSigning> codeSigning,
                                                      UnixSocketListenerLimits limits,
                                                      std::shared_ptr<LogSink> logSink, std::string logSubsystem) {
    return std::make_shared<UnixSocketListener>(serviceName, std::move(codeSigning), limits, std::move(logSink),
                                                std::move(logSubsystem));
}

}  // namespace lodestar
