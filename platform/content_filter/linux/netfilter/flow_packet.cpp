#include "platform/content_filter/linux/netfilter/flow_packet.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace lodestar {

namespace {

constexpr int maximumExtensionHeaders = 8;

std::uint16_t readPort(const std::uint8_t* at) { return static_cast<std::uint16_t>((at[0] << 8) | at[1]); }

bool readTransport(FlowPacket& packet, const std::uint8_t* bytes, std::size_t length, std::size_t offset) {
    if (packet.protocol == IPPROTO_TCP) {
        if (length < offset + 14) return false;
        packet.tcpSyn = (bytes[offset + 13] & 0x02) != 0 && (bytes[offset + 13] & 0x10) == 0;
        packet.tcpSequence = (static_cast<std::uint32_t>(bytes[offset + 4]) << 24) |
                             (static_cast<std::uint32_t>(bytes[offset + 5]) << 16) |
                             (static_cast<std::uint32_t>(bytes[offset + 6]) << 8) | bytes[offset + 7];
    } else if (packet.protocol == IPPROTO_UDP) {
        if (length < offset + 8) return false;
    } else {
        return false;
    }
    packet.sourcePort = readPort(bytes + offset);
    packet.destinationPort = readPort(bytes + offset + 2);
    return true;
}

}  // namespace

std::string IpAddress::text() const {
    char buffer[INET6_ADDRSTRLEN] = {};
    if (family == AF_INET) {
        ::inet_ntop(AF_INET, bytes.data(), buffer, sizeof buffer);
    } else if (family == AF_INET6) {
        ::inet_ntop(AF_INET6, bytes.data(), buffer, sizeof buffer);
    }
    return buffer;
}

std::optional<FlowPacket> parseFlowPacket(const std::uint8_t* bytes, std::size_t length) {
    if (bytes == nullptr || length < 1) return std::nullopt;
    FlowPacket packet;
    const int version = bytes[0] >> 4;
    if (version == 4) {
        if (length < 20) return std::nullopt;
        const std::size_t headerLength = static_cast<std::size_t>(bytes[0] & 0x0F) * 4;
        if (headerLength < 20 || length < headerLength) return std::nullopt;
        const std::uint16_t fragment = readPort(bytes + 6);
        if ((fragment & 0x1FFF) != 0) return std::nullopt;  // not the first fragment: no ports
        packet.family = AF_INET;
        packet.protocol = bytes[9];
        packet.source.family = packet.destination.family = AF_INET;
        std::memcpy(packet.source.bytes.data(), bytes + 12, 4);
        std::memcpy(packet.destination.bytes.data(), bytes + 16, 4);
        if (!readTransport(packet, bytes, length, headerLength)) return std::nullopt;
        return packet;
    }
    if (version == 6) {
        if (length < 40) return std::nullopt;
        packet.family = AF_INET6;
        packet.source.family = packet.destination.family = AF_INET6;
        std::memcpy(packet.source.bytes.data(), bytes + 8, 16);
        std::memcpy(packet.destination.bytes.data(), bytes + 24, 16);
        int next = bytes[6];
        std::size_t offset = 40;
        for (int hops = 0; hops <= maximumExtensionHeaders; ++hops) {
            if (next == IPPROTO_TCP || next == IPPROTO_UDP) {
                packet.protocol = next;
                if (!readTransport(packet, bytes, length, offset)) return std::nullopt;
                return packet;
            }
            if (length < offset + 8) return std::nullopt;
            if (next == IPPROTO_HOPOPTS || next == IPPROTO_ROUTING || next == IPPROTO_DSTOPTS) {
                const int following = bytes[offset];
                offset += (static_cast<std::size_t>(bytes[offset + 1]) + 1) * 8;
                next = following;
            } else if (next == IPPROTO_FRAGMENT) {
                if ((readPort(bytes + offset + 2) & 0xFFF8) != 0) return std::nullopt;
                next = bytes[offset];
                offset += 8;
            } else {
                return std::nullopt;
            }
        }
    }
    return std::nullopt;
}

}  // namespace lodestar
