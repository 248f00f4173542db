#pragma once

#include <sys/socket.h>

#include <cerrno>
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

}  // namespace lodestar
