#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <utility>

namespace lodestar::testing {

// What the daemon tells a service manager (sd_notify's datagrams).
class NotifySocket {
public:
    explicit NotifySocket(std::string path) : path_(std::move(path)) {
        descriptor_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
        bound_ = ::bind(descriptor_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~NotifySocket() {
        ::close(descriptor_);
        ::unlink(path_.c_str());
    }
    bool bound() const { return bound_; }
    // Every message so far, one after the other.
    const std::string& messages() {
        char buffer[4096];
        for (ssize_t got; (got = ::recv(descriptor_, buffer, sizeof buffer, 0)) > 0;) {
            received_.append(buffer, static_cast<std::size_t>(got)).push_back('\n');
        }
        return received_;
    }

private:
    std::string path_;
    int descriptor_ = -1;
    bool bound_ = false;
    std::string received_;
};

}  // namespace lodestar::testing
