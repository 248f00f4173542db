#include "platform/content_filter/linux/isolation/queued_packet_verdicts.h"

#include <linux/netfilter.h>

#include <optional>

namespace lodestar {

std::uint64_t answerQueuedPackets(NetfilterQueue& queue, std::span<const QueuedPacket> packets,
                                  const NEFilterPacketHandler* handler, InterfaceTypes& types) {
    if (packets.empty()) return 0;
    if (handler == nullptr) {
        queue.verdictUpTo(packets.back().id, netfilterAccept);
        return 0;
    }
    static const NEFilterPacketContext context;
    std::optional<std::uint32_t> runVerdict;
    std::uint32_t runEnd = 0;
    std::uint64_t dropped = 0;
    for (const auto& packet : packets) {
        const bool outbound = packet.hook == NF_INET_LOCAL_OUT;
        const std::uint32_t index = outbound ? packet.outInterface : packet.inInterface;
        const NETrafficDirection direction = outbound ? NETrafficDirection::outbound : NETrafficDirection::inbound;
        const auto answer = (*handler)(context, types.interfaceOf(index), direction, nullptr, 0);
        const std::uint32_t verdict = answer == NEFilterPacketProviderVerdict::drop ? netfilterDrop : netfilterAccept;
        if (verdict == netfilterDrop) ++dropped;
        if (runVerdict && *runVerdict != verdict) queue.verdictUpTo(runEnd, *runVerdict);
        runVerdict = verdict;
        runEnd = packet.id;
    }
    if (runVerdict) queue.verdictUpTo(runEnd, *runVerdict);
    return dropped;
}

}  // namespace lodestar
