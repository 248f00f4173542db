// Makes the flows the content-filter tests watch, from inside a network
// namespace: each command prints one line per outcome and exits.
//   tcp-hold ADDRESS PORT          connect, print "connected" (or "failed
//                                  ERRNO"), then wait for the connection to
//                                  end and print "ended ERRNO" or "ended eof"
//   tcp-connect ADDRESS PORT       connect and close: "connected" or "failed ERRNO"
//   tcp-connect-via DEVICE ADDRESS PORT
//                                  the same from a socket bound to DEVICE
//   udp-send ADDRESS PORT COUNT    COUNT datagrams from one socket: "sent";
//                                  then awaits an answer for a second
//   dns-answer ADDRESS NAME IPV4   sends, from port 53 to ADDRESS port 5353, a
//                                  DNS answer saying NAME has address IPV4:
//                                  "answered"
//   tcp-serve PORT COUNT           accept COUNT connections one after the
//                                  other, printing "accepted" and, when each
//                                  ends, "ended ERRNO" or "ended eof"
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <string>

namespace {

const char* errorName(int error) {
    switch (error) {
        case ECONNABORTED: return "ECONNABORTED";
        case ECONNRESET: return "ECONNRESET";
        case ECONNREFUSED: return "ECONNREFUSED";
        case ETIMEDOUT: return "ETIMEDOUT";
        case EPERM: return "EPERM";
        case ENETUNREACH: return "ENETUNREACH";
        case EHOSTUNREACH: return "EHOSTUNREACH";
        default: return "OTHER";
    }
}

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

int connectTo(const char* host, int port, const char* device = nullptr) {
    sockaddr_storage peer;
    socklen_t length = 0;
    if (!address(host, port, peer, length)) return -2;
    const int socket = ::socket(peer.ss_family, SOCK_STREAM, 0);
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

}  // namespace

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    if ((command == "tcp-hold" || command == "tcp-connect") && argc == 4) {
        const int socket = connectTo(argv[2], std::atoi(argv[3]));
        if (socket == -2) return 2;
        if (socket < 0) return 1;
        if (command == "tcp-hold") waitForEnd(socket);
        ::close(socket);
        return 0;
    }
    if (command == "tcp-connect-via" && argc == 5) {
        const int socket = connectTo(argv[3], std::atoi(argv[4]), argv[2]);
        if (socket == -2) return 2;
        if (socket < 0) return 1;
        ::close(socket);
        return 0;
    }
    if (command == "udp-send" && argc == 5) {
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
    if (command == "dns-answer" && argc == 5) {
        std::uint8_t message[512] = {0x12, 0x34, 0x81, 0x80, 0, 1, 0, 1, 0, 0, 0, 0};
        std::size_t length = 12;
        const std::string name = argv[3];
        std::size_t start = 0;
        while (start <= name.size()) {
            const std::size_t dot = std::min(name.find('.', start), name.size());
            const std::size_t label = dot - start;
            if (label == 0 || label > 63 || length + label + 40 > sizeof message) return 2;
            message[length++] = static_cast<std::uint8_t>(label);
            std::memcpy(message + length, name.data() + start, label);
            length += label;
            start = dot + 1;
        }
        message[length++] = 0;
        const std::uint8_t question[] = {0, 1, 0, 1};                              // A, IN
        const std::uint8_t answer[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 1, 0x2c, 0, 4};  // the question's name, TTL 300
        std::memcpy(message + length, question, sizeof question);
        length += sizeof question;
        std::memcpy(message + length, answer, sizeof answer);
        length += sizeof answer;
        if (::inet_pton(AF_INET, argv[4], message + length) != 1) return 2;
        length += 4;
        sockaddr_storage peer;
        socklen_t peerLength = 0;
        if (!address(argv[2], 5353, peer, peerLength)) return 2;
        const int socket = ::socket(peer.ss_family, SOCK_DGRAM, 0);
        sockaddr_storage local;
        socklen_t localLength = 0;
        address(peer.ss_family == AF_INET ? "0.0.0.0" : "::", 53, local, localLength);
        if (::bind(socket, reinterpret_cast<sockaddr*>(&local), localLength) < 0) return 1;
        ::sendto(socket, message, length, 0, reinterpret_cast<sockaddr*>(&peer), peerLength);
        say("answered");
        return 0;
    }
    if (command == "tcp-serve" && argc == 4) {
        const int listener = ::socket(AF_INET6, SOCK_STREAM, 0);
        const int on = 1;
        ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        const int off = 0;
        ::setsockopt(listener, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        sockaddr_in6 local{};
        local.sin6_family = AF_INET6;
        local.sin6_addr = in6addr_any;
        local.sin6_port = htons(static_cast<std::uint16_t>(std::atoi(argv[2])));
        if (::bind(listener, reinterpret_cast<sockaddr*>(&local), sizeof local) < 0 || ::listen(listener, 16) < 0) {
            say(std::string("failed ") + errorName(errno));
            return 1;
        }
        say("listening");
        for (int i = 0; i < std::atoi(argv[3]); ++i) {
            const int connection = ::accept(listener, nullptr, nullptr);
            if (connection < 0) return 1;
            say("accepted");
            waitForEnd(connection);
            ::close(connection);
        }
        return 0;
    }
    std::fprintf(stderr,
                 "usage: flow_probe tcp-hold|tcp-connect ADDRESS PORT | tcp-connect-via DEVICE ADDRESS PORT |\n"
                 "       udp-send ADDRESS PORT COUNT |\n"
                 "       dns-answer ADDRESS NAME IPV4 | tcp-serve PORT COUNT\n");
    return 2;
}
