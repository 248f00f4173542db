/*
 * Holds the socket and output helpers that the command tables build on: turning text into socket
 * addresses, binding a dual-stack socket, naming errors, printing outcomes and waiting. They keep
 * no state between calls, and failures come back as return values or printed lines.
 */
#include "tests/support/flow_probe/probe_io.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace lodestar::flow_probe {

const char* errorName(int error) {
    switch (error) {
        case ECONNABORTED: return "ECONNABORTED";
        case ECONNRESET: return "ECONNRESET";
        case ECONNREFUSED: return "ECONNREFUSED";
        case ETIMEDOUT: return "ETIMEDOUT";
        case EPERM: return "EPERM";
        case ENETUNREACH: return "ENETUNREACH";
        case EHOSTUNREACH: return "EHOSTUNREACH";
        // Includes EINPROGRESS, which Linux reports when a connect runs out its SO_SNDTIMEO, so
        // such a timeout prints as "failed OTHER".
        default: return "OTHER";
    }
}

// Tries IPv4 first, then IPv6, and resolves no host names. On success the family in out tells
// callers which kind of socket to make; on failure length is left as it was.
bool address(const char* text, int port, sockaddr_storage& out, socklen_t& length) {
    std::memset(&out, 0, sizeof out);
    auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&out);
    if (::inet_pton(AF_INET, text, &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<std::uint16_t>(port));
        length = sizeof *v4;
        return true;
    }
    if (::inet_pton(AF_INET6, text, &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<std::uint16_t>(port));
        length = sizeof *v6;
        return true;
    }
    return false;
}

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// Discards whatever the peer sends and retries after a signal. It sets no timeout, so it blocks
// for as long as the connection stays open and quiet.
void waitForEnd(int socket) {
    char buffer[256];
    for (;;) {
        const ssize_t n = ::read(socket, buffer, sizeof buffer);
        if (n > 0) continue;
        if (n < 0 && errno == EINTR) continue;
        say(n == 0 ? "ended eof" : std::string("ended ") + errorName(errno));
        return;
    }
}

// Checks every 10 ms with no upper limit, so a file that never appears blocks the caller forever.
void awaitTrigger(const char* trigger) {
    while (::access(trigger, F_OK) != 0) ::usleep(10000);
}

// Clearing IPV6_V6ONLY before the bind is what lets one IPv6 socket take IPv4 traffic as well,
// with peers shown as ::ffff:a.b.c.d.
int boundDualStack(int type, int port) {
    const int socket = ::socket(AF_INET6, type, 0);
    const int on = 1;
    ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const int off = 0;
    ::setsockopt(socket, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 local{};
    local.sin6_family = AF_INET6;
    local.sin6_addr = in6addr_any;
    local.sin6_port = htons(static_cast<std::uint16_t>(port));
    if (::bind(socket, reinterpret_cast<sockaddr*>(&local), sizeof local) < 0) {
        ::close(socket);
        return -1;
    }
    return socket;
}

}  // namespace lodestar::flow_probe
