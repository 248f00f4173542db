/*
 * Builds DNS messages by hand and moves them over UDP: an unasked answer, a reply to one received
 * query, or a query. All three commands share one builder that writes a complete answer into a
 * 512-byte buffer; the query is that message cut short with its header altered. A length of zero
 * from the builder means the name or address was unusable and becomes exit status 2.
 */
#include "tests/support/flow_probe/dns_commands.h"

#include <arpa/inet.h>
#include <fcntl.h>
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

// A DNS answer for one A question: id and question as given.
std::size_t dnsAnswer(std::uint8_t (&message)[512], std::uint16_t id, const std::string& name, const char* ipv4) {
    // Flags 0x81 0x80 mark a response with recursion desired and available, and the counts say one
    // question and one answer. dnsQuery patches bytes 2, 3 and 7 of this layout, so the two must
    // change together.
    std::uint8_t header[12] = {static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id), 0x81, 0x80, 0, 1, 0, 1,
                               0, 0, 0, 0};
    std::memcpy(message, header, sizeof header);
    std::size_t length = 12;
    std::size_t start = 0;
    // Writes the name as length-prefixed labels: "a.bc" becomes 1 a 2 b c, then start is 5, past
    // the size of 4, and the loop ends. An empty label, as in an empty name or after a trailing
    // dot, gives 0. The 40 spare bytes cover the 22 still needed for this length byte, the closing
    // zero, the question and the record.
    while (start <= name.size()) {
        const std::size_t dot = std::min(name.find('.', start), name.size());
        const std::size_t label = dot - start;
        if (label == 0 || label > 63 || length + label + 40 > sizeof message) return 0;
        message[length++] = static_cast<std::uint8_t>(label);
        std::memcpy(message + length, name.data() + start, label);
        length += label;
        start = dot + 1;
    }
    message[length++] = 0;
    const std::uint8_t question[] = {0, 1, 0, 1};                              // A, IN
    // 0xc0 0x0c is a compression pointer to offset 12, where the name starts right after the
    // header; the last two bytes announce the 4 address bytes that inet_pton writes next.
    const std::uint8_t answer[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 1, 0x2c, 0, 4};  // the question's name, TTL 300
    std::memcpy(message + length, question, sizeof question);
    length += sizeof question;
    std::memcpy(message + length, answer, sizeof answer);
    length += sizeof answer;
    if (::inet_pton(AF_INET, ipv4, message + length) != 1) return 0;
    return length + 4;
}

int dnsAnswerCommand(char** argv) {
    std::uint8_t message[512];
    const std::size_t length = dnsAnswer(message, 0x1234, argv[3], argv[4]);
    if (length == 0) return 2;
    sockaddr_storage peer;
    socklen_t peerLength = 0;
    if (!address(argv[2], 5353, peer, peerLength)) return 2;
    const int socket = ::socket(peer.ss_family, SOCK_DGRAM, 0);
    sockaddr_storage local;
    socklen_t localLength = 0;
    // The local wildcard has to be of the peer's family, or the bind to port 53 would fail.
    address(peer.ss_family == AF_INET ? "0.0.0.0" : "::", 53, local, localLength);
    if (::bind(socket, reinterpret_cast<sockaddr*>(&local), localLength) < 0) return 1;
    ::sendto(socket, message, length, 0, reinterpret_cast<sockaddr*>(&peer), peerLength);
    say("answered");
    return 0;
}

int dnsServe(char** argv) {
    const int socket = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_storage local;
    socklen_t localLength = 0;
    address("0.0.0.0", 53, local, localLength);
    if (::bind(socket, reinterpret_cast<sockaddr*>(&local), localLength) < 0) return 1;
    say("listening");
    std::uint8_t query[512];
    sockaddr_storage from{};
    socklen_t fromLength = sizeof from;
    timeval wait{20, 0};
    ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    const ssize_t received =
        ::recvfrom(socket, query, sizeof query, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
    // Covers the 20 s timeout too, where recvfrom gives -1; anything shorter than a DNS header has
    // no usable id.
    if (received < 12) return 1;
    std::uint8_t message[512];
    // The id is echoed from the query so that the asker can match the reply, but the question is
    // built from NAME, not copied from what was asked.
    const std::size_t length = dnsAnswer(message, static_cast<std::uint16_t>(query[0] << 8 | query[1]), argv[2], argv[3]);
    if (length == 0) return 2;
    ::sendto(socket, message, length, 0, reinterpret_cast<sockaddr*>(&from), fromLength);
    say("answered");
    return 0;
}

int dnsQuery(char** argv) {
    std::uint8_t message[512];
    // A query is the answer's question without the answer record.
    std::size_t length = dnsAnswer(message, 0x4a5b, argv[3], "0.0.0.0");
    if (length == 0) return 2;
    length -= 16;
    message[2] = 0x01, message[3] = 0x00, message[7] = 0;  // a query asking for recursion, no answers
    sockaddr_storage peer;
    socklen_t peerLength = 0;
    if (!address(argv[2], 53, peer, peerLength)) return 2;
    const int socket = ::socket(peer.ss_family, SOCK_DGRAM, 0);
    ::sendto(socket, message, length, 0, reinterpret_cast<sockaddr*>(&peer), peerLength);
    timeval wait{2, 0};
    ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    std::uint8_t answer[512];
    // Waits at most 2 s. What arrives is not parsed, and both outcomes exit with 0, so the printed
    // line alone tells them apart.
    say(::recv(socket, answer, sizeof answer, 0) > 0 ? "answered" : "unanswered");
    return 0;
}

}  // namespace

std::span<const ProbeCommand> dnsCommands() {
    static const ProbeCommand commands[] = {
        {"dns-answer", 5, dnsAnswerCommand},
        {"dns-serve", 4, dnsServe},
        {"dns-query", 4, dnsQuery},
    };
    return commands;
}

}  // namespace lodestar::flow_probe
