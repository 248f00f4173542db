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
#include "platform/content_filter/linux/netfilter/flow_packet.h"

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

    // Remembers a verdict for one instance of the flow (0: not known): the
    // socket's cookie for an outbound flow, the SYN's sequence number for
    // an inbound TCP flow. At capacity the oldest entry goes first.
    void remember(const FlowKey& key, NEFilterNewFlowVerdict verdict, std::uint64_t nowNanoseconds,
                  std::uint64_t instance = 0);
    // Remembers the verdict a reader has just been given, unless a drop of
    // the same instance came in meanwhile (a cut decided while the flow was
    // being judged): that drop stands. The verdict now in force.
    NEFilterNewFlowVerdict settle(const FlowKey& key, NEFilterNewFlowVerdict verdict, std::uint64_t nowNanoseconds,
                                  std::uint64_t instance = 0);
    // The verdict remembered for the key, unless it has expired or belongs
    // to another instance (where both are known): a new socket that reuses
    // the addresses and ports, or a new connection from the peer's same
    // port, is a new flow. A UDP flow's lifetime starts again with each
    // datagram, as the tracker's does: a blocked peer or socket that keeps
    // sending is one flow, judged afresh (and an unblock reaching it) once
    // it has been quiet for the lifetime.
    std::optional<NEFilterNewFlowVerdict> verdictFor(const FlowKey& key, std::uint64_t nowNanoseconds,
                                                     std::uint64_t instance = 0);
    std::size_t size() const;

private:
    struct Entry {
        NEFilterNewFlowVerdict verdict;
        std::uint64_t expiresAt;
        std::uint64_t instance;
        std::list<FlowKey>::iterator age;
    };
    static std::uint64_t lifetimeOf(const FlowKey& key);
    // Under lock_: the live entry for the key and instance, expired or
    // superseded ones erased.
    std::unordered_map<FlowKey, Entry, FlowKeyHash>::iterator liveEntry(const FlowKey& key, std::uint64_t now,
                                                                               std::uint64_t instance);
    void store(const FlowKey& key, NEFilterNewFlowVerdict verdict, std::uint64_t now, std::uint64_t instance);

    mutable std::mutex lock_;
    const std::size_t capacity_;
    std::unordered_map<FlowKey, Entry, FlowKeyHash> entries_;
    std::list<FlowKey> oldestFirst_;
};

}  // namespace lodestar
