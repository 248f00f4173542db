#include "tests/support/flow_probe/tcp_commands.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace lodestar::flow_probe {

namespace {

// Returns a connected socket that the caller must close, -1 after printing the failure, or -2 with
// nothing printed when host is not an address literal. Callers test for -2 first, since it means
// exit status 2 rather than 1.
int connectTo(const char* host, int port, const char* device = nullptr) {
    sockaddr_storage peer;
    socklen_t length = 0;
    if (!address(host, port, peer, length)) return -2;
    const int socket = ::socket(peer.ss_family, SOCK_STREAM, 0);
    // The device is set before connecting so that the handshake itself leaves through it.
    if (device != nullptr &&
        ::setsockopt(socket, SOL_SOCKET, SO_BINDTODEVICE, device, static_cast<socklen_t>(std::strlen(device))) < 0) {
        say(std::string("failed ") + errorName(errno));
        ::close(socket);
        return -1;
    }
    // Bounded: a blocked connect must not hang the test if no abort comes.
    timeval timeout{3, 0};
    ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    if (::connect(socket, reinterpret_cast<sockaddr*>(&peer), length) < 0) {
        say(std::string("failed ") + errorName(errno));
        ::close(socket);
        return -1;
    }
    say("connected");
    return socket;
}

// A TCP listener on the port, every address: "listening", or "failed ERRNO" and -1.
int listenOn(int port, int backlog) {
    const int listener = boundDualStack(SOCK_STREAM, port);
    if (listener < 0 || ::listen(listener, backlog) < 0) {
        say(std::string("failed ") + errorName(errno));
        return -1;
    }
    // Printed once listen has succeeded, so whoever reads this line can connect straight away.
    say("listening");
    return listener;
}

// Serves both tcp-hold and tcp-connect; the command name in argv[1] decides whether to wait for
// the peer's end before closing.
int tcpConnect(char** argv) {
    const std::string command = argv[1];
    const int socket = connectTo(argv[2], std::atoi(argv[3]));
    if (socket == -2) return 2;
    if (socket < 0) return 1;
    if (command == "tcp-hold") waitForEnd(socket);
    ::close(socket);
    return 0;
}

int tcpConnectVia(char** argv) {
    const int socket = connectTo(argv[3], std::atoi(argv[4]), argv[2]);
    if (socket == -2) return 2;
    if (socket < 0) return 1;
    ::close(socket);
    return 0;
}

int tcpConnectMarked(char** argv) {
    sockaddr_storage peer;
    socklen_t length = 0;
    if (!address(argv[3], std::atoi(argv[4]), peer, length)) return 2;
    const int socket = ::socket(peer.ss_family, SOCK_STREAM, 0);
    // Base 0 accepts decimal, hex and octal, so "0x10" and "16" give the same mark.
    const unsigned mark = static_cast<unsigned>(std::strtoul(argv[2], nullptr, 0));
    // Set before the connect so that the first SYN already carries the mark. Linux wants a
    // privilege for this; a refusal exits with 1 and prints nothing.
    if (::setsockopt(socket, SOL_SOCKET, SO_MARK, &mark, sizeof mark) < 0) return 1;
    timeval timeout{3, 0};
    ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    const bool connected = ::connect(socket, reinterpret_cast<sockaddr*>(&peer), length) == 0;
    say(connected ? std::string("connected") : std::string("failed ") + errorName(errno));
    // A failed connect also exits with 0 here, unlike in tcpConnect, so the outcome has to be read
    // from the printed line.
    return 0;
}

int tcpConnectMany(char** argv) {
    sockaddr_storage peer;
    socklen_t length = 0;
    if (!address(argv[2], std::atoi(argv[3]), peer, length)) return 2;
    int connected = 0;
    // Failures are left out of the count without a line of their own. A blocked attempt can use
    // its full 3 s, so five of them take about 15 s.
    for (int i = 0; i < std::atoi(argv[4]); ++i) {
        const int socket = ::socket(peer.ss_family, SOCK_STREAM, 0);
        timeval timeout{3, 0};
        ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        if (::connect(socket, reinterpret_cast<sockaddr*>(&peer), length) == 0) ++connected;
        ::close(socket);
    }
    say("connected " + std::to_string(connected));
    return 0;
}

int tcpSink(char** argv) {
    const int listener = listenOn(std::atoi(argv[2]), 512);
    if (listener < 0) return 1;
    int accepted = 0;
    for (; accepted < std::atoi(argv[3]); ++accepted) {
        const int connection = ::accept(listener, nullptr, nullptr);
        // Stops early but still prints the number accepted so far, with exit status 0.
        if (connection < 0) break;
        ::close(connection);
    }
    say("accepted " + std::to_string(accepted));
    return 0;
}

// Accepts COUNT connections one after the other, saying "accepted" at each;
// waits for each to end unless it closes each at once (so that a client
// waiting for an answer learns at once that none comes).
int serveOneAfterAnother(char** argv, bool waitForEach) {
    const int listener = listenOn(std::atoi(argv[2]), 16);
    if (listener < 0) return 1;
    for (int i = 0; i < std::atoi(argv[3]); ++i) {
        const int connection = ::accept(listener, nullptr, nullptr);
        if (connection < 0) return 1;
        say("accepted");
        if (waitForEach) waitForEnd(connection);
        ::close(connection);
    }
    return 0;
}

int tcpServe(char** argv) { return serveOneAfterAnother(argv, true); }
int tcpServeClose(char** argv) { return serveOneAfterAnother(argv, false); }

// Writes `count` bytes, then reads until `expected` bytes came (or the
// peer closed); false on an error.
bool exchange(int socket, long count, long expected) {
    char buffer[16384];
    std::memset(buffer, 'x', sizeof buffer);
    for (long sent = 0; sent < count;) {
        const ssize_t wrote = ::send(socket, buffer, std::min<long>(count - sent, sizeof buffer), MSG_NOSIGNAL);
        if (wrote <= 0) return false;
        sent += wrote;
    }
    for (long got = 0; got < expected;) {
        const ssize_t read = ::recv(socket, buffer, sizeof buffer, 0);
        if (read <= 0) return false;
        got += read;
    }
    return true;
}

// Connects, sends OUT bytes and reads IN bytes: "exchanged", or "failed".
int tcpExchange(char** argv) {
    const int socket = connectTo(argv[2], std::atoi(argv[3]));
    if (socket == -2) return 2;
    if (socket < 0) return 1;
    timeval timeout{5, 0};
    ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    const bool done = exchange(socket, std::atol(argv[4]), std::atol(argv[5]));
    say(done ? "exchanged" : "failed " + std::string(errorName(errno)));
    ::close(socket);
    return done ? 0 : 1;
}

// Accepts one connection, reads IN bytes and sends OUT bytes back.
int tcpExchangeServe(char** argv) {
    const int listener = listenOn(std::atoi(argv[2]), 4);
    if (listener < 0) return 1;
    const int connection = ::accept(listener, nullptr, nullptr);
    if (connection < 0) return 1;
    timeval timeout{5, 0};
    ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    // Read first, then answer: the client writes before it reads.
    const bool done = exchange(connection, 0, std::atol(argv[3])) && exchange(connection, std::atol(argv[4]), 0);
    say(done ? "exchanged" : "failed");
    waitForEnd(connection);
    ::close(connection);
    return done ? 0 : 1;
}

}  // namespace

std::span<const ProbeCommand> tcpCommands() {
    static const ProbeCommand commands[] = {
        {"tcp-hold", 4, tcpConnect},
        {"tcp-connect", 4, tcpConnect},
        {"tcp-connect-via", 5, tcpConnectVia},
        {"tcp-connect-marked", 5, tcpConnectMarked},
        {"tcp-connect-many", 5, tcpConnectMany},
        {"tcp-sink", 4, tcpSink},
        {"tcp-serve", 4, tcpServe},
        {"tcp-serve-close", 4, tcpServeClose},
        {"tcp-exchange", 6, tcpExchange},
        {"tcp-exchange-serve", 5, tcpExchangeServe},
    };
    return commands;
}

}  // namespace lodestar::flow_probe
