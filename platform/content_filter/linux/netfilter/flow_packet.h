#pragma once

// The addresses and ports of a queued packet, read from its IP and
// transport headers. Everything in a queued packet came from outside.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace lodestar {

// An IPv4 or IPv6 address; IPv4 uses the first four bytes.
struct IpAddress {
    std::int32_t family = 0;  // AF_INET or AF_INET6
    std::array<std::uint8_t, 16> bytes{};

    // The address literal ("192.0.2.1", "2001:db8::1").
    std::string text() const;

    friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

struct FlowPacket {
    std::int32_t family = 0;    // AF_INET or AF_INET6
    std::int32_t protocol = 0;  // IPPROTO_TCP or IPPROTO_UDP
    IpAddress source;
    IpAddress destination;
    std::uint16_t sourcePort = 0;
    std::uint16_t destinationPort = 0;
    bool tcpSyn = false;
    std::uint32_t tcpSequence = 0;

    friend bool operator==(const FlowPacket&, const FlowPacket&) = default;
};

// The first TCP or UDP header of an IPv4 or IPv6 packet; IPv6 extension
// headers are walked (a bounded number). Nothing for other protocols,
// non-first fragments and anything cut short.
std::optional<FlowPacket> parseFlowPacket(const std::uint8_t* bytes, std::size_t length);

// Bytes the queue copies per flow packet: IPv6 with several extension
// headers and a TCP header fits. A packet whose ports lie beyond is dropped.
inline constexpr std::size_t flowPacketCopyBytes = 512;

}  // namespace lodestar
