#pragma once

// The packet queues' side of the packet provider: every queued packet put
// to the provider's handler with its interface's type and direction, and
// the answers given back to the queue.

#include <cstdint>
#include <span>

#include "platform/content_filter/content_filter.h"
#include "platform/content_filter/linux/isolation/interface_types.h"
#include "platform/content_filter/linux/netfilter/netfilter_queue.h"

namespace lodestar {

// Answers each packet as the handler says (with no handler, every packet
// passes); consecutive packets with the same verdict in one message. The
// number dropped.
std::uint64_t answerQueuedPackets(NetfilterQueue& queue, std::span<const QueuedPacket> packets,
                                  const NEFilterPacketHandler* handler, InterfaceTypes& types);

}  // namespace lodestar
