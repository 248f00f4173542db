#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>

namespace lodestar {

// Sends every byte, retrying after interruptions; false when the peer is gone.
// MSG_NOSIGNAL: a closed peer is an error value, not a SIGPIPE.
inline bool sendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// What a service's first frame said to a client speaking the wire itself.
enum class AdmissionAnswer { admitted, refused, failed };

// Reads the service's first frame and, when it admits, sends it back
// unchanged, as a client must before its first call. Only system calls on a
// fixed buffer: safe in a child of a threaded process between fork and exec.
inline AdmissionAnswer echoAdmission(int fd) {
    // A length, the version, the type, then the rest; the service's first
    // frame is never longer than this.
    unsigned char frame[64];
    constexpr std::size_t head = 6;
    std::size_t have = 0;
    const auto readTo = [&](std::size_t want) {
        while (have < want) {
            const ssize_t n = ::recv(fd, frame + have, want - have, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            have += static_cast<std::size_t>(n);
        }
        return true;
    };
    if (!readTo(head)) return AdmissionAnswer::failed;  // closed before saying anything
    const std::size_t length = std::size_t{frame[0]} << 24 | std::size_t{frame[1]} << 16 |
                               std::size_t{frame[2]} << 8 | std::size_t{frame[3]};
    if (frame[4] != 1) return AdmissionAnswer::failed;  // not this protocol's version
    if (frame[5] == 3) return AdmissionAnswer::refused;  // a refusal frame
    if (frame[5] != 4 || length + 4 > sizeof frame || length < 2 || !readTo(length + 4)) {
        return AdmissionAnswer::failed;
    }
    return sendAll(fd, std::string_view(reinterpret_cast<const char*>(frame), have)) ? AdmissionAnswer::admitted
                                                                                       : AdmissionAnswer::failed;
}

// The address of a socket path of any length. A Unix socket address holds
// at most 107 bytes; a longer path is reached through an open descriptor of
// its directory (/proc/self/fd/N/name), so a runtime directory deep in a
// checkout still works. Keep the object alive until bind or connect returns.
class UnixSocketAddress {
public:
    explicit UnixSocketAddress(const std::string& path) {
        address_.sun_family = AF_UNIX;
        std::string reachable = path;
        if (path.size() >= sizeof address_.sun_path) {
            const std::size_t slash = path.rfind('/');
            if (slash == std::string::npos) return;
            const std::string directory = slash == 0 ? "/" : path.substr(0, slash);
            directory_ = ::open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            if (directory_ < 0) return;
            reachable = "/proc/self/fd/" + std::to_string(directory_) + path.substr(slash);
            if (reachable.size() >= sizeof address_.sun_path) return;
        }
        std::copy(reachable.begin(), reachable.end(), address_.sun_path);
        valid_ = true;
    }
    ~UnixSocketAddress() {
        if (directory_ >= 0) ::close(directory_);
    }
    UnixSocketAddress(const UnixSocketAddress&) = delete;
    UnixSocketAddress& operator=(const UnixSocketAddress&) = delete;

    // False when the path can be reached neither way (its name alone is too long).
    bool valid() const { return valid_; }
    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&address_); }
    socklen_t size() const { return sizeof address_; }

private:
    sockaddr_un address_{};
    int directory_ = -1;
    bool valid_ = false;
};

}  // namespace lodestar
