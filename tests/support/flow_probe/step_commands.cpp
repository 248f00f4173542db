#include "tests/support/flow_probe/step_commands.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace lodestar::flow_probe {

namespace {

// Waits (at most 20 s) for PREFIX-N or PREFIX-end; true for the step.
bool awaitStep(const std::string& prefix, int step) {
    const std::string next = prefix + "-" + std::to_string(step);
    const std::string end = prefix + "-end";
    for (int waited = 0; waited < 2000; ++waited) {
        if (::access(next.c_str(), F_OK) == 0) return true;
        if (::access(end.c_str(), F_OK) == 0) return false;
        ::usleep(10'000);
    }
    return false;
}

// Connects a socket of the type, then sends one byte at each step: "sent N"
// or "failed ERRNO N". TCP waits up to 10 s for the connection, so a first
// SYN held for a verdict is sent again in time.
int steps(char** argv) {
    const std::string command = argv[1];
    const int type = command == "tcp-steps" ? SOCK_STREAM : SOCK_DGRAM;
    sockaddr_storage peer;
    socklen_t length = 0;
    if (!address(argv[3], std::atoi(argv[4]), peer, length)) return 2;
    const int socket = ::socket(peer.ss_family, type, 0);
    timeval timeout{10, 0};
    ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    if (::connect(socket, reinterpret_cast<sockaddr*>(&peer), length) < 0) {
        say(std::string("failed ") + errorName(errno));
        return 1;
    }
    say("connected");
    for (int step = 1; awaitStep(argv[2], step); ++step) {
        if (::send(socket, "x", 1, MSG_NOSIGNAL) == 1) {
            say("sent " + std::to_string(step));
        } else {
            say(std::string("failed ") + errorName(errno) + " " + std::to_string(step));
        }
    }
    ::close(socket);
    return 0;
}

// Accepts one connection on the port and counts its bytes: "listening",
// "got N" at each, and once the file TRIGGER exists (at most a minute),
// "received N".
int tcpCount(char** argv) {
    const int listener = boundDualStack(SOCK_STREAM, std::atoi(argv[2]));
    if (listener < 0 || ::listen(listener, 4) < 0) return 1;
    say("listening");
    int connection = -1;
    int count = 0;
    for (int idle = 0; idle < 6000 && ::access(argv[3], F_OK) != 0;) {
        pollfd descriptor{connection < 0 ? listener : connection, POLLIN, 0};
        if (::poll(&descriptor, 1, 10) != 1) {
            ++idle;
            continue;
        }
        if (connection < 0) {
            connection = ::accept(listener, nullptr, nullptr);
            continue;
        }
        char buffer[64];
        const ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
        if (got <= 0) {
            ::close(connection);
            connection = -1;
            continue;
        }
        for (ssize_t i = 0; i < got; ++i) say("got " + std::to_string(++count));
    }
    say("received " + std::to_string(count));
    return 0;
}

// One datagram from one socket to each of COUNT ports from PORT on: a new
// flow each, so many reports at once. "sprayed N" (those sent).
int udpSpray(char** argv) {
    sockaddr_storage peer;
    socklen_t length = 0;
    const int first = std::atoi(argv[3]);
    const int count = std::atoi(argv[4]);
    if (!address(argv[2], first, peer, length) || first <= 0 || count <= 0 || first + count > 65536) return 2;
    const int socket = ::socket(peer.ss_family, SOCK_DGRAM, 0);
    int sent = 0;
    for (int port = first; port < first + count; ++port) {
        const auto network = htons(static_cast<std::uint16_t>(port));
        if (peer.ss_family == AF_INET) {
            reinterpret_cast<sockaddr_in*>(&peer)->sin_port = network;
        } else {
            reinterpret_cast<sockaddr_in6*>(&peer)->sin6_port = network;
        }
        if (::sendto(socket, "x", 1, 0, reinterpret_cast<sockaddr*>(&peer), length) == 1) ++sent;
    }
    ::close(socket);
    say("sprayed " + std::to_string(sent));
    return 0;
}

}  // namespace

std::span<const ProbeCommand> stepCommands() {
    static const ProbeCommand commands[] = {
        {"udp-steps", 5, steps},
        {"tcp-steps", 5, steps},
        {"tcp-count", 4, tcpCount},
        {"udp-spray", 5, udpSpray},
    };
    return commands;
}

}  // namespace lodestar::flow_probe
