#include "tests/support/flow_probe/datagram_commands.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace lodestar::flow_probe {

namespace {

// A datagram of another IP protocol than TCP and UDP: UDP-Lite to a port,
// an ICMP echo request through a ping socket, or a raw IP socket of
// protocol UDP (for those who may open one). "failed ..." when the socket
// cannot be made or the datagram is not sent.
int otherSend(const std::string& protocol, const char* host, int port) {
    sockaddr_storage peer;
    socklen_t length = 0;
    if (!address(host, port, peer, length)) return 2;
    const bool ipv6 = peer.ss_family == AF_INET6;
    int number = IPPROTO_UDPLITE;
    int type = SOCK_DGRAM;
    if (protocol == "icmp") {
        number = ipv6 ? static_cast<int>(IPPROTO_ICMPV6) : static_cast<int>(IPPROTO_ICMP);
    } else if (protocol == "raw") {
        type = SOCK_RAW;
        number = IPPROTO_UDP;
    } else if (protocol != "udplite") {
        return 2;
    }
    const int socket = ::socket(peer.ss_family, type, number);
    if (socket < 0) {
        say(std::string("failed ") + errorName(errno));
        return 0;
    }
    std::uint8_t message[16] = {};
    if (protocol == "icmp") message[0] = static_cast<std::uint8_t>(ipv6 ? ICMP6_ECHO_REQUEST : ICMP_ECHO);
    if (::sendto(socket, message, sizeof message, 0, reinterpret_cast<sockaddr*>(&peer), length) < 0) {
        say(std::string("failed ") + errorName(errno));
    } else {
        say("sent");
    }
    ::close(socket);
    return 0;
}

int udpSend(char** argv) {
    sockaddr_storage peer;
    socklen_t length = 0;
    if (!address(argv[2], std::atoi(argv[3]), peer, length)) return 2;
    const int socket = ::socket(peer.ss_family, SOCK_DGRAM, 0);
    for (int i = 0; i < std::atoi(argv[4]); ++i) {
        ::sendto(socket, "x", 1, 0, reinterpret_cast<sockaddr*>(&peer), length);
    }
    say("sent");
    // Like an app awaiting an answer, the socket stays open a moment.
    timeval wait{1, 0};
    ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    char answer[16];
    [[maybe_unused]] const auto ignored = ::recv(socket, answer, sizeof answer, 0);
    return 0;
}

int udpSendClose(char** argv) {
    const std::string command = argv[1];
    const bool bound = command == "udp-send-from";
    sockaddr_storage peer;
    socklen_t length = 0;
    if (!address(argv[bound ? 3 : 2], std::atoi(argv[bound ? 4 : 3]), peer, length)) return 2;
    const int socket = ::socket(peer.ss_family, SOCK_DGRAM, 0);
    if (bound) {
        const int on = 1;
        ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_storage local;
        socklen_t localLength = 0;
        address(peer.ss_family == AF_INET ? "0.0.0.0" : "::", std::atoi(argv[2]), local, localLength);
        if (::bind(socket, reinterpret_cast<sockaddr*>(&local), localLength) < 0) return 1;
    }
    ::sendto(socket, "x", 1, 0, reinterpret_cast<sockaddr*>(&peer), length);
    ::close(socket);
    say("sent");
    return 0;
}

int udpSendChecked(char** argv) {
    sockaddr_storage peer;
    socklen_t length = 0;
    if (!address(argv[2], std::atoi(argv[3]), peer, length)) return 2;
    const int socket = ::socket(peer.ss_family, SOCK_DGRAM, 0);
    if (::sendto(socket, "x", 1, 0, reinterpret_cast<sockaddr*>(&peer), length) == 1) {
        say("sent");
    } else {
        say(std::string("failed ") + errorName(errno));
    }
    return 0;
}

int udpCount(char** argv) {
    const int socket = boundDualStack(SOCK_DGRAM, std::atoi(argv[2]));
    if (socket < 0) return 1;
    say("listening");
    int count = 0;
    char buffer[64];
    pollfd descriptor{socket, POLLIN, 0};
    // Ten-millisecond looks at the trigger, a minute at most.
    for (int idle = 0; idle < 6000 && ::access(argv[3], F_OK) != 0;) {
        if (::poll(&descriptor, 1, 10) == 1 && ::recv(socket, buffer, sizeof buffer, 0) >= 0) {
            say("got " + std::to_string(++count));
        } else {
            ++idle;
        }
    }
    say("received " + std::to_string(count));
    return 0;
}

int udpSendOn(char** argv) {
    sockaddr_storage peer;
    socklen_t length = 0;
    if (!address(argv[3], std::atoi(argv[4]), peer, length)) return 2;
    const int socket = ::socket(peer.ss_family, SOCK_DGRAM, 0);
    say("ready");
    for (int waited = 0; ::access(argv[2], F_OK) != 0; ++waited) {
        if (waited == 2000) return 1;
        ::usleep(10'000);
    }
    ::sendto(socket, "x", 1, 0, reinterpret_cast<sockaddr*>(&peer), length);
    say("sent");
    return 0;
}

int udpSendHopByHop(char** argv) {
    sockaddr_storage peer;
    socklen_t length = 0;
    if (!address(argv[2], std::atoi(argv[3]), peer, length) || peer.ss_family != AF_INET6) return 2;
    const int socket = ::socket(AF_INET6, SOCK_DGRAM, 0);
    // Next header (set by the kernel), length 0 (8 bytes), then a PadN
    // option filling the remaining six bytes.
    const std::uint8_t options[8] = {0, 0, 1, 4, 0, 0, 0, 0};
    if (::setsockopt(socket, IPPROTO_IPV6, IPV6_HOPOPTS, options, sizeof options) < 0) {
        say(std::string("failed ") + errorName(errno));
        return 1;
    }
    for (int i = 0; i < std::atoi(argv[4]); ++i) {
        ::sendto(socket, "x", 1, 0, reinterpret_cast<sockaddr*>(&peer), length);
    }
    say("sent");
    return 0;
}

int otherSendCommand(char** argv) {
    return otherSend(argv[2], argv[3], std::atoi(argv[4]));
}

}  // namespace

std::span<const ProbeCommand> datagramCommands() {
    static const ProbeCommand commands[] = {
        {"udp-send", 5, udpSend},
        {"udp-send-close", 4, udpSendClose},
        {"udp-send-from", 5, udpSendClose},
        {"udp-send-checked", 4, udpSendChecked},
        {"udp-count", 4, udpCount},
        {"udp-send-on", 5, udpSendOn},
        {"udp-send-hop-by-hop", 5, udpSendHopByHop},
        {"other-send", 5, otherSendCommand},
    };
    return commands;
}

}  // namespace lodestar::flow_probe
