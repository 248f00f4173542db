#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "platform/xpc/linux/socket_io.h"
#include "platform/xpc/linux/unix_socket_xpc.h"
#include "platform/xpc/xpc_client.h"
#include "platform/xpc/xpc_frame.h"

namespace lodestar {

namespace {

class UnixSocketClient final : public XPCServiceClient {
public:
    explicit UnixSocketClient(int fd) : fd_(fd) { reader_ = std::thread([this] { readLoop(); }); }
    ~UnixSocketClient() override {
        ::shutdown(fd_, SHUT_RDWR);
        // The shutdown above ends a blocked recv, so this join can finish. The descriptor is
        // closed after it, since its number could otherwise be reused while the reader still reads
        // from it.
        reader_.join();
        ::close(fd_);
    }

    std::future<std::optional<std::string>> call(const std::string& selector, XPCArgument argument) override {
        std::promise<std::optional<std::string>> promise;
        auto future = promise.get_future();
        XPCFrame frame;
        frame.type = XPCFrame::Type::call;
        frame.selector = selector;
        frame.argument = std::move(argument);
        std::lock_guard guard(lock_);
        if (closed_) {
            promise.set_value(std::nullopt);
            return future;
        }
        frame.callID = ++lastCallID_;
        pending_.emplace(frame.callID, std::move(promise));
        sendLocked(encodeXPCFrame(frame));
        return future;
    }

    bool sendRaw(const std::string& bytes) override {
        std::lock_guard guard(lock_);
        if (closed_) return false;
        return sendLocked(bytes);
    }

    bool connected() const override {
        std::lock_guard guard(lock_);
        return !closed_;
    }
    std::optional<XPCRefusal> refusal() const override {
        std::lock_guard guard(lock_);
        return refusal_;
    }

private:
    // The caller holds lock_, which also keeps frames from interleaving.
    bool writeAll(std::string_view bytes) { return sendAll(fd_, bytes); }

    // The caller holds lock_. Nothing goes out before the service's
    // admission has been sent back: until then bytes wait here. A service
    // that turned this client away has closed its end: the reader still
    // takes what it said before (its refusal) and then ends the calls.
    bool sendLocked(std::string_view bytes) {
        if (!admitted_) {
            unsent_.append(bytes);
            return true;
        }
        if (writeAll(bytes)) return true;
        ::shutdown(fd_, SHUT_WR);
        return false;
    }

    // The caller holds lock_. Clearing the map lets this run twice, as it does when a write fails
    // and the reader thread then ends: setting the same promise again would throw.
    void closeLocked() {
        closed_ = true;
        for (auto& [id, promise] : pending_) promise.set_value(std::nullopt);
        pending_.clear();
    }

    void readLoop() {
        XPCFrameReader frames(maxReplyFrameBytes);
        std::string chunk(64 * 1024, '\0');
        for (;;) {
            const ssize_t n = ::recv(fd_, chunk.data(), chunk.size(), 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            frames.append(std::string_view(chunk.data(), static_cast<std::size_t>(n)));
            while (auto frame = frames.next()) {
                std::lock_guard guard(lock_);
                if (frame->type == XPCFrame::Type::admitted) {
                    if (admitted_) continue;
                    admitted_ = true;
                    std::string waiting;
                    waiting.swap(unsent_);
                    // The admission back, unchanged, then what waited. Sent from
                    // the reader under the lock, so no call overtakes it; what
                    // waits is the few calls made while connecting.
                    if (!writeAll(encodeXPCFrame(*frame)) || !writeAll(waiting)) ::shutdown(fd_, SHUT_WR);
                    continue;
                }
                if (frame->type == XPCFrame::Type::refusal) {
                    if (frame->callID == static_cast<std::uint64_t>(XPCRefusal::notAdmitted) ||
                        frame->callID == static_cast<std::uint64_t>(XPCRefusal::full)) {
                        refusal_ = static_cast<XPCRefusal>(frame->callID);
                    }
                    continue;
                }
                const auto waiting = pending_.find(frame->callID);
                if (frame->type != XPCFrame::Type::reply || waiting == pending_.end()) continue;
                waiting->second.set_value(std::move(frame->argument.data));
                pending_.erase(waiting);
            }
            if (frames.failed()) break;
        }
        std::lock_guard guard(lock_);
        closeLocked();
    }

    const int fd_;
    mutable std::mutex lock_;
    std::map<std::uint64_t, std::promise<std::optional<std::string>>> pending_;
    std::uint64_t lastCallID_ = 0;
    bool closed_ = false;
    bool admitted_ = false;
    std::string unsent_;
    std::optional<XPCRefusal> refusal_;
    std::thread reader_;
};

}  // namespace

std::unique_ptr<XPCServiceClient> connectToService(const std::string& serviceName, std::string* error) {
    const std::string path = serviceSocketPath(serviceName);
    const UnixSocketAddress address(path);
    if (!address.valid()) {
        if (error) *error = "service path cannot be reached: " + path;
        return nullptr;
    }
    // The services refuse a dumpable peer: while it is, any process of the
    // same user may attach to it or write its memory and speak in its name.
    if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
        if (error) *error = std::string("cannot protect this process's memory: ") + std::strerror(errno);
        return nullptr;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        if (error) *error = std::string("socket: ") + std::strerror(errno);
        return nullptr;
    }
    if (::connect(fd, address.get(), address.size()) != 0) {
        // The message is built before close, which could overwrite errno.
        if (error) *error = "no service at " + path + ": " + std::strerror(errno);
        ::close(fd);
        return nullptr;
    }
    return std::make_unique<UnixSocketClient>(fd);
}

}  // namespace lodestar
