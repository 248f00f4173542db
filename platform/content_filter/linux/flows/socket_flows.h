#pragma once

// The flows this backend hands to the data provider: made from a flow's
// key and its owner, and their key read back when the provider acts on one.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/content_filter/content_filter.h"
#include "platform/content_filter/linux/netfilter/judged_flows.h"
#include "platform/content_filter/linux/kernel/socket_owners.h"
#include "platform/system/audit_token.h"

namespace lodestar {

// A new flow with a fresh identifier, its endpoints as address literals, and
// the owner's token as both the app's and the process's; hostName is the
// remote host's name when known.
std::shared_ptr<NEFilterSocketFlow> makeSocketFlow(const FlowKey& key, const std::optional<audit_token_t>& owner,
                                                         std::optional<std::string> hostName);

// The flow's key, read back from its endpoints; absent for a flow this
// backend did not make.
std::optional<FlowKey> flowKeyOf(const NEFilterSocketFlow& flow);

// The recorded transport (TCP or UDP) nearest to another IP protocol: TCP
// for the connection-oriented SCTP and MPTCP, UDP for the rest.
std::int32_t nearestRecordedProtocol(std::uint32_t protocol);

// A key in the kernel records' form, and back (as an outbound flow).
SocketTuple tupleOf(const FlowKey& key);
FlowKey outboundKeyOf(const SocketTuple& tuple);

}  // namespace lodestar
