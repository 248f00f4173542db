#pragma once

// Bits of the packet and connection-tracker marks that the flow rules
// match: a flow judged in a direction, and a flow cut. By default high in
// the mark, clear of the low values routing policies and container networks
// usually use; a host whose own marks use them picks three others.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>

#include "platform/content_filter/linux/netfilter/judged_flows.h"

namespace lodestar {

struct ConnectionMarkBits {
    std::uint32_t judgedOutbound = 0x10000000;
    std::uint32_t judgedInbound = 0x20000000;
    std::uint32_t cut = 0x40000000;

    std::uint32_t all() const { return judgedOutbound | judgedInbound | cut; }
    friend bool operator==(const ConnectionMarkBits&, const ConnectionMarkBits&) = default;
};

// The bits from a mask of exactly three bits, written in hexadecimal
// ("0x70000000"): the lowest judges outbound flows, the next inbound ones,
// the highest marks cut flows. Nothing for any other text.
std::optional<ConnectionMarkBits> connectionMarkBitsFromText(std::string_view text);

// Sets mark bits on tracked connections through ctnetlink.
class ConnectionMarks {
public:
    ConnectionMarks();
    ~ConnectionMarks();
    ConnectionMarks(const ConnectionMarks&) = delete;
    ConnectionMarks& operator=(const ConnectionMarks&) = delete;

    bool isOpen() const { return socket_ >= 0; }
    // Sets the bits in the mark of the flow's tracked connection, leaving
    // its other bits alone. False when no such connection is tracked.
    bool setBits(const FlowKey& flow, std::uint32_t bits);

private:
    std::mutex lock_;
    int socket_ = -1;
    std::uint32_t sequence_ = 0;
};

}  // namespace lodestar
