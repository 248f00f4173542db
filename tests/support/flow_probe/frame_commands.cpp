#include "tests/support/flow_probe/frame_commands.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace lodestar::flow_probe {

namespace {

// Marks the raw frames raw-send makes, so raw-count tells them from the
// interface's own traffic.
constexpr std::uint8_t frameMarker[8] = {'l', 'o', 'd', 'e', 's', 't', 'a', 'r'};

// An Ethernet frame of the kind, broadcast from the device's address:
// ethertype, then a body that carries the marker.
std::size_t rawFrame(const std::string& kind, std::uint8_t* frame, std::size_t capacity) {
    std::memset(frame, 0, capacity);
    std::memset(frame, 0xff, 6);  // broadcast
    frame[6] = 0x02;              // a locally administered source
    std::size_t length = 14;
    if (kind == "arp") {
        frame[12] = 0x08, frame[13] = 0x06;
        const std::uint8_t request[8] = {0, 1, 8, 0, 6, 4, 0, 1};  // Ethernet, IPv4, who-has
        std::memcpy(frame + length, request, sizeof request);
        length += 28;  // sender and target hardware and protocol addresses stay zero
    } else if (kind == "nd") {
        frame[12] = 0x86, frame[13] = 0xdd;
        std::uint8_t* header = frame + length;
        header[0] = 0x60;
        header[5] = 32;   // payload: the ICMPv6 message
        header[6] = 58;   // ICMPv6
        header[7] = 255;  // hop limit
        header[24] = 0xff, header[25] = 0x02, header[35] = 1;  // to all nodes
        std::uint8_t* message = header + 40;
        message[0] = 135;  // neighbour solicitation
        length += 40 + 32;
    } else if (kind == "frame") {
        frame[12] = 0x88, frame[13] = 0xb5;
        length += 46;
    } else {
        return 0;
    }
    std::memcpy(frame + length - sizeof frameMarker, frameMarker, sizeof frameMarker);
    return length;
}

int packetSocket(const char* device, sockaddr_ll& link) {
    const int socket = ::socket(AF_PACKET, SOCK_RAW, htons(0x0003 /* every protocol */));
    if (socket < 0) return -1;
    link = sockaddr_ll{};
    link.sll_family = AF_PACKET;
    link.sll_protocol = htons(0x0003);
    link.sll_ifindex = static_cast<int>(::if_nametoindex(device));
    link.sll_halen = 6;
    std::memset(link.sll_addr, 0xff, 6);
    if (link.sll_ifindex == 0 || ::bind(socket, reinterpret_cast<sockaddr*>(&link), sizeof link) != 0) {
        ::close(socket);
        return -1;
    }
    return socket;
}

int rawSend(char** argv) {
    sockaddr_ll link;
    const int socket = packetSocket(argv[2], link);
    std::uint8_t frame[128];
    const std::size_t length = rawFrame(argv[3], frame, sizeof frame);
    if (socket < 0 || length == 0) return 1;
    int sent = 0;
    for (int i = 0; i < std::atoi(argv[4]); ++i) {
        if (::sendto(socket, frame, length, 0, reinterpret_cast<sockaddr*>(&link), sizeof link) ==
            static_cast<ssize_t>(length)) {
            ++sent;
        }
    }
    say("sent " + std::to_string(sent));
    return 0;
}

int rawCount(char** argv) {
    sockaddr_ll link;
    const int socket = packetSocket(argv[2], link);
    if (socket < 0) return 1;
    say("listening");
    int count = 0;
    std::uint8_t buffer[2048];
    pollfd descriptor{socket, POLLIN, 0};
    for (int idle = 0; idle < 6000 && ::access(argv[3], F_OK) != 0;) {
        if (::poll(&descriptor, 1, 10) != 1) {
            ++idle;
            continue;
        }
        sockaddr_ll from{};
        socklen_t fromLength = sizeof from;
        const ssize_t length =
            ::recvfrom(socket, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
        // This host's own frames going out are not ones that reached it.
        if (from.sll_pkttype == PACKET_OUTGOING) continue;
        if (length >= static_cast<ssize_t>(sizeof frameMarker) &&
            std::search(buffer, buffer + length, frameMarker, frameMarker + sizeof frameMarker) !=
                buffer + length) {
            say("got " + std::to_string(++count));
        }
    }
    say("received " + std::to_string(count));
    return 0;
}

}  // namespace

std::span<const ProbeCommand> frameCommands() {
    static const ProbeCommand commands[] = {
        {"raw-send", 5, rawSend},
        {"raw-count", 4, rawCount},
    };
    return commands;
}

}  // namespace lodestar::flow_probe
