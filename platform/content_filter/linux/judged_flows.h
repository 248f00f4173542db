#pragma once

// Verdicts already given to socket flows the connection tracker cannot
// remember for us: a dropped first packet never confirms its conntrack
// entry, so the peer's retransmitted SYNs and the app's further datagrams
// to a blocked endpoint come back to the queue as new; datagrams sent
// while the first one waits for its verdict are new as well; and every TCP
// SYN is queued. They get the same verdict again without a second flow
// event.

#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "platform/content_filter/content_filter.h"
#include "platform/content_filter/linux/flow_packet.h"

namespace lodestar {

// One socket flow seen from this host.
struct FlowKey {
    NETrafficDirection direction = NETrafficDirection::any;
    std::int32_t protocol = 0;
    IpAddress local;
    std::uint16_t localPort = 0;
    IpAddress remote;
    std::uint16_t remotePort = 0;

    friend bool operator==(const FlowKey&, const FlowKey&) = default;
};

struct FlowKeyHash {
    std::size_t operator()(const FlowKey& key) const noexcept;
};

// The key of a packet queued at the given direction's hook.
FlowKey flowKeyOf(const FlowPacket& packet, NETrafficDirection direction);

class JudgedFlows {
public:
    static constexpr std::size_t defaultCapacity = 16384;
    // The peer's SYN retries last about two minutes; the connection
    // tracker forgets an unanswered UDP flow after 30 s.
    static constexpr std::uint64_t tcpLifetimeNanoseconds = 120'000'000'000ULL;
    static constexpr std::uint64_t udpLifetimeNanoseconds = 30'000'000'000ULL;

    explicit JudgedFlows(std::size_t capacity = defaultCapacity) : capacity_(capacity) {}

    // Remembers a verdict for the flow of a socket (cookie 0: not known);
    // at capacity the oldest entry goes first.
    void remember(const FlowKey& key, NEFilterNewFlowVerdict verdict, std::uint64_t nowNanoseconds,
                  std::uint64_t socketCookie = 0);
    // The verdict remembered for the key, unless it has expired or belongs
    // to another socket (where both cookies are known): a new socket that
    // reuses the addresses and ports is a new flow. A UDP flow's lifetime
    // starts again with each datagram, as the tracker's does.
    std::optional<NEFilterNewFlowVerdict> verdictFor(const FlowKey& key, std::uint64_t nowNanoseconds,
                                                     std::uint64_t socketCookie = 0);
    std::size_t size() const;

private:
    struct Entry {
        NEFilterNewFlowVerdict verdict;
        std::uint64_t expiresAt;
        std::uint64_t socketCookie;
        std::list<FlowKey>::iterator age;
    };
    static std::uint64_t lifetimeOf(const FlowKey& key);

    mutable std::mutex lock_;
    const std::size_t capacity_;
    std::unordered_map<FlowKey, Entry, FlowKeyHash> entries_;
    std::list<FlowKey> oldestFirst_;
};

}  // namespace lodestar
