#pragma once

// The iptables and ip6tables rules that hand packets to our queues, kept in
// chains of our own so that they can be put in and taken out whole.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/content_filter/linux/netfilter/connection_marks.h"

namespace lodestar {

struct QueueRange {
    std::uint16_t first = 0;
    std::uint16_t count = 1;

    friend bool operator==(const QueueRange&, const QueueRange&) = default;
};

// Where the two outbound packet matchers are pinned while the rules are
// put in place (see PacketMatcherPins).
struct PacketMatcherPaths {
    std::string allowed;
    std::string dropped;

    friend bool operator==(const PacketMatcherPaths&, const PacketMatcherPaths&) = default;
};

// The rule texts, one iptables-restore input per table; the same for both
// address families. With matchers, outbound flows are judged per socket and
// remote end, as the matchers say; without, by the connection's marks.
std::string flowRulesText(QueueRange queues, const ConnectionMarkBits& marks = {},
                          const std::optional<PacketMatcherPaths>& matchers = std::nullopt);
std::string packetRulesText(QueueRange queues);

class NetfilterRules {
public:
    // Puts the new-flow rules in force for IPv4 and IPv6 (first taking out
    // any left by an earlier run); the reason when they could not be.
    std::optional<std::string> installFlowRules(QueueRange queues, const ConnectionMarkBits& marks = {},
                                                const std::optional<PacketMatcherPaths>& matchers = std::nullopt);
    void removeFlowRules();
    std::optional<std::string> installPacketRules(QueueRange queues);
    void removePacketRules();
};

}  // namespace lodestar
