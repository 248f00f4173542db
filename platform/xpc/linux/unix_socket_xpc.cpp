#include "platform/xpc/linux/unix_socket_xpc.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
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
#include <deque>
#include <list>
#include <mutex>
#include <thread>

#include "platform/system/linux/process_info.h"
#include "platform/xpc/linux/socket_io.h"
#include "platform/xpc/xpc_frame.h"

namespace lodestar {

namespace {

constexpr const char* defaultRuntimeDirectory = "/run/lodestar";
// More connections than the one app could ever need; beyond it new peers
// are turned away so memory and threads stay bounded.
constexpr std::size_t maxConnections = 64;
// Calls read but not yet answered on one connection; past it the connection
// stops reading until replies go out.
constexpr std::size_t maxCallsInFlight = 256;

// A directory nobody else can write to, so the socket in it cannot be
// swapped by another user. Created when missing.
bool prepareRuntimeDirectory(const std::string& path) {
    if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return false;
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return false;
    if (!S_ISDIR(info.st_mode)) return false;
    if (info.st_uid != ::geteuid() && info.st_uid != 0) return false;
    return (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

class UnixSocketConnection final : public NSXPCConnection,
                                   public std::enable_shared_from_this<UnixSocketConnection> {
public:
    UnixSocketConnection(int fd, audit_token_t token) : fd_(fd), token_(token) {}
    ~UnixSocketConnection() override {
        invalidate();
        join();
        ::close(fd_);
    }

    void setExportedInterface(NSXPCInterface interface) override { interface_ = std::move(interface); }
    void setExportedObject(std::shared_ptr<NSXPCExportedObject> object) override { object_ = std::move(object); }
    std::uint32_t effectiveUserIdentifier() const override { return audit_token_to_euid(token_); }
    audit_token_t auditToken() const override { return token_; }

    void resume() override {
        if (started_.exchange(true)) return;
        auto self = shared_from_this();
        reader_ = std::thread([self] { self->readLoop(); });
        writer_ = std::thread([self] { self->writeLoop(); });
    }

    void invalidate() override {
        {
            std::lock_guard guard(lock_);
            if (closed_) return;
            closed_ = true;
            outbox_.clear();
        }
        ::shutdown(fd_, SHUT_RDWR);
        changed_.notify_all();
    }

    bool finished() const {
        std::lock_guard guard(lock_);
        return closed_ && (!started_ || (readerDone_ && writerDone_));
    }

    // Threads hold the connection alive; the listener joins them when it
    // reaps or shuts down, never from the threads themselves.
    void join() {
        if (reader_.joinable() && reader_.get_id() != std::this_thread::get_id()) reader_.join();
        if (writer_.joinable() && writer_.get_id() != std::this_thread::get_id()) writer_.join();
    }

private:
    void readLoop() {
        XPCFrameReader frames(maxCallFrameBytes);
        char chunk[16 * 1024];
        for (;;) {
            {
                std::unique_lock guard(lock_);
                changed_.wait(guard, [this] { return closed_ || inFlight_ < maxCallsInFlight; });
                if (closed_) break;
            }
            const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            frames.append(std::string_view(chunk, static_cast<std::size_t>(n)));
            bool keepReading = true;
            while (auto frame = frames.next()) {
                if (!dispatch(std::move(*frame))) {
                    keepReading = false;
                    break;
                }
            }
            if (!keepReading || frames.failed()) break;
        }
        invalidate();
        std::lock_guard guard(lock_);
        readerDone_ = true;
    }

    // A call the interface does not list, or with the wrong argument, is a
    // malformed message: the connection ends.
    bool dispatch(XPCFrame frame) {
        if (frame.type != XPCFrame::Type::call || !object_) return false;
        const auto method = interface_.selectors.find(frame.selector);
        if (method == interface_.selectors.end() || method->second != frame.argument.kind) return false;
        {
            std::lock_guard guard(lock_);
            ++inFlight_;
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
        std::string bytes = encodeXPCFrame(reply);
        {
            std::lock_guard guard(lock_);
            --inFlight_;
            if (closed_) return;
            outbox_.push_back(std::move(bytes));
        }
        changed_.notify_all();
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
            }
            if (!sendAll(fd_, bytes)) break;
        }
        invalidate();
        std::lock_guard guard(lock_);
        writerDone_ = true;
    }

    const int fd_;
    const audit_token_t token_;
    NSXPCInterface interface_;
    std::shared_ptr<NSXPCExportedObject> object_;
    std::atomic<bool> started_{false};
    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::deque<std::string> outbox_;
    std::size_t inFlight_ = 0;
    bool closed_ = false;
    bool readerDone_ = false;
    bool writerDone_ = false;
    std::thread reader_;
    std::thread writer_;
};

class UnixSocketListener final : public NSXPCListener {
public:
    UnixSocketListener(std::string serviceName, std::shared_ptr<CodeSigning> codeSigning)
        : serviceName_(std::move(serviceName)), codeSigning_(std::move(codeSigning)) {}

    ~UnixSocketListener() override { invalidate(); }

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
        if (listenFd_ >= 0 || !requirement_ || delegate_.expired()) return fail("no requirement or delegate");
        const std::string directory = runtimeDirectory();
        if (!prepareRuntimeDirectory(directory)) {
            return fail("runtime directory " + directory +
                        " is missing and cannot be created, or is writable by others");
        }
        const std::string path = serviceSocketPath(serviceName_);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (path.size() >= sizeof address.sun_path) return fail("socket path too long: " + path);
        std::copy(path.begin(), path.end(), address.sun_path);

        // A socket left by an earlier run is replaced; anything else at the path is not touched.
        struct stat existing {};
        if (::lstat(path.c_str(), &existing) == 0) {
            if (!S_ISSOCK(existing.st_mode)) return fail("something other than a socket is at " + path);
            ::unlink(path.c_str());
        }
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return fail(std::string("socket: ") + std::strerror(errno));
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::chmod(path.c_str(), 0666) != 0 || ::listen(fd, 16) != 0) {
            const std::string reason = path + ": " + std::strerror(errno);
            ::close(fd);
            return fail(reason);
        }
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

    void invalidate() override {
        if (listenFd_ < 0) return;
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
        for (const auto& connection : connections) connection->invalidate();
        for (const auto& connection : connections) connection->join();
    }

private:
    bool fail(std::string reason) {
        failure_ = std::move(reason);
        return false;
    }

    void acceptLoop() {
        for (;;) {
            pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wake_, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[1].revents != 0) return;
            if ((fds[0].revents & POLLIN) == 0) continue;
            const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            admit(fd);
        }
    }

    // The peer is checked before anything is read from it.
    void admit(int fd) {
        reap();
        ucred credentials{};
        socklen_t length = sizeof credentials;
        std::optional<audit_token_t> token;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0) {
            token = auditTokenForProcess(credentials.pid);
        }
        if (!token || !satisfiesRequirement(*token) || connectionCount() >= maxConnections) {
            ::close(fd);
            return;
        }
        // The kernel's credentials of the socket are authoritative for the user.
        token->val[1] = credentials.uid;
        auto connection = std::make_shared<UnixSocketConnection>(fd, *token);
        // Kept even when refused, so any threads it started are joined here.
        const auto delegate = delegate_.lock();
        if (!delegate || !delegate->listenerShouldAcceptNewConnection(*this, connection)) connection->invalidate();
        std::lock_guard guard(lock_);
        connections_.push_back(std::move(connection));
    }

    bool satisfiesRequirement(const audit_token_t& token) {
        SecCodeRef guest;
        if (codeSigning_->SecCodeCopyGuestWithAttributes(nullptr, SecGuestAttributes{token}, kSecCSDefaultFlags,
                                                         &guest) != errSecSuccess) {
            return false;
        }
        return codeSigning_->SecCodeCheckValidity(guest, kSecCSDefaultFlags, requirement_) == errSecSuccess;
    }

    std::size_t connectionCount() {
        std::lock_guard guard(lock_);
        return connections_.size();
    }

    void reap() {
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
    SecRequirementRef requirement_;
    // Weak: the delegate is the service, which owns this listener.
    std::weak_ptr<NSXPCListenerDelegate> delegate_;
    int listenFd_ = -1;
    int wake_ = -1;
    std::string path_;
    std::string failure_;
    std::thread acceptor_;
    std::mutex lock_;
    std::list<std::shared_ptr<UnixSocketConnection>> connections_;
};

}  // namespace

std::string runtimeDirectory() {
    const char* configured = std::getenv("LODESTAR_RUNTIME_DIR");
    return configured != nullptr && *configured != '\0' ? std::string(configured) : defaultRuntimeDirectory;
}

std::string serviceSocketPath(const std::string& serviceName) { return runtimeDirectory() + "/" + serviceName; }

std::shared_ptr<NSXPCListener> makeUnixSocketListener(const std::string& serviceName,
                                                      std::shared_ptr<CodeSigning> codeSigning) {
    return std::make_shared<UnixSocketListener>(serviceName, std::move(codeSigning));
}

}  // namespace lodestar
