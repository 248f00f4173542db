#include "platform/content_filter/linux/flows/socket_flows.h"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace lodestar {

namespace {

std::optional<IpAddress> parseAddress(const std::string& text) {
    IpAddress address;
    if (::inet_pton(AF_INET, text.c_str(), address.bytes.data()) == 1) {
        address.family = AF_INET;
        return address;
    }
    if (::inet_pton(AF_INET6, text.c_str(), address.bytes.data()) == 1) {
        address.family = AF_INET6;
        return address;
    }
    return std::nullopt;
}

}  // namespace

std::shared_ptr<NEFilterSocketFlow> makeSocketFlow(const FlowKey& key, const std::optional<audit_token_t>& owner,
                                                         std::optional<std::string> hostName) {
    auto flow = std::make_shared<NEFilterSocketFlow>();
    flow->identifier = Uuid::random();
    flow->direction = key.direction;
    flow->socketFamily = key.local.family == AF_INET6 ? socketFamilyIPv6 : socketFamilyIPv4;
    flow->socketProtocol = key.protocol;
    if (owner) {
        flow->sourceAppAuditToken = std::string(reinterpret_cast<const char*>(owner->val), sizeof owner->val);
        flow->sourceProcessAuditToken = flow->sourceAppAuditToken;
    }
    const std::string localText = key.local.text();
    const std::string remoteText = key.remote.text();
    flow->localFlowEndpoint = NWEndpoint{NWEndpoint::Type::address, localText, key.localPort};
    flow->remoteFlowEndpoint = NWEndpoint{NWEndpoint::Type::address, remoteText, key.remotePort};
    flow->localEndpoint = NWHostEndpoint{localText, std::to_string(key.localPort)};
    flow->remoteEndpoint = NWHostEndpoint{remoteText, std::to_string(key.remotePort)};
    flow->remoteHostname = std::move(hostName);
    return flow;
}

std::optional<FlowKey> flowKeyOf(const NEFilterSocketFlow& flow) {
    if (!flow.localFlowEndpoint || !flow.remoteFlowEndpoint) return std::nullopt;
    const auto local = parseAddress(flow.localFlowEndpoint->host);
    const auto remote = parseAddress(flow.remoteFlowEndpoint->host);
    if (!local || !remote || local->family != remote->family) return std::nullopt;
    FlowKey key;
    key.direction = flow.direction;
    key.protocol = flow.socketProtocol;
    key.local = *local;
    key.localPort = flow.localFlowEndpoint->port;
    key.remote = *remote;
    key.remotePort = flow.remoteFlowEndpoint->port;
    return key;
}

std::int32_t nearestRecordedProtocol(std::uint32_t protocol) {
    return protocol == IPPROTO_SCTP || protocol == IPPROTO_MPTCP ? IPPROTO_TCP : IPPROTO_UDP;
}

SocketTuple tupleOf(const FlowKey& key) {
    SocketTuple tuple;
    tuple.family = key.local.family;
    tuple.protocol = key.protocol;
    tuple.local = key.local.bytes;
    tuple.localPort = key.localPort;
    tuple.remote = key.remote.bytes;
    tuple.remotePort = key.remotePort;
    return tuple;
}

FlowKey outboundKeyOf(const SocketTuple& tuple) {
    FlowKey key;
    key.direction = NETrafficDirection::outbound;
    key.protocol = tuple.protocol;
    key.local = IpAddress{tuple.family, tuple.local};
    key.localPort = tuple.localPort;
    key.remote = IpAddress{tuple.family, tuple.remote};
    key.remotePort = tuple.remotePort;
    return key;
}

}  // namespace lodestar
