#include "platform/content_filter/simulated/socket_flow_builder.h"

#include <cstring>

namespace lodestar {

namespace {

// Adds nothing to the base, so a flow of this type is not an NEFilterSocketFlow and has no
// endpoints or tokens.
class BrowserFlow final : public NEFilterFlow {};

NWEndpoint hostEndpoint(const std::string& host, std::uint16_t port) {
    return NWEndpoint{NWEndpoint::Type::host, host, port};
}

}  // namespace

std::string auditTokenBytes(const audit_token_t& token) {
    // Sized up front, so zero bytes inside the token are kept and do not end the string.
    std::string bytes(auditTokenByteCount, '\0');
    std::memcpy(bytes.data(), token.val, auditTokenByteCount);
    return bytes;
}

// Family, protocol and host name are not set here and keep the values a new NEFilterSocketFlow
// has.
SocketFlowBuilder::SocketFlowBuilder() {
    flow_.identifier = Uuid::random();
    flow_.direction = NETrafficDirection::outbound;
    flow_.sourceAppAuditToken = auditTokenBytes(makeAuditToken(812, 31, 501));
    flow_.sourceProcessAuditToken = flow_.sourceAppAuditToken;
    local("192.168.1.20", 53122);
    remote("203.0.113.7", 443);
}

SocketFlowBuilder& SocketFlowBuilder::identifier(Uuid value) {
    flow_.identifier = value;
    return *this;
}
SocketFlowBuilder& SocketFlowBuilder::direction(NETrafficDirection value) {
    flow_.direction = value;
    return *this;
}
SocketFlowBuilder& SocketFlowBuilder::family(std::int32_t value) {
    flow_.socketFamily = value;
    return *this;
}
SocketFlowBuilder& SocketFlowBuilder::protocol(std::int32_t value) {
    flow_.socketProtocol = value;
    return *this;
}
SocketFlowBuilder& SocketFlowBuilder::hostname(std::optional<std::string> value) {
    flow_.remoteHostname = std::move(value);
    return *this;
}
SocketFlowBuilder& SocketFlowBuilder::appToken(std::optional<std::string> bytes) {
    flow_.sourceAppAuditToken = std::move(bytes);
    return *this;
}
SocketFlowBuilder& SocketFlowBuilder::processToken(std::optional<std::string> bytes) {
    flow_.sourceProcessAuditToken = std::move(bytes);
    return *this;
}
SocketFlowBuilder& SocketFlowBuilder::trafficKey(std::optional<std::uint64_t> key) {
    flow_.trafficKey = key;
    return *this;
}
SocketFlowBuilder& SocketFlowBuilder::local(std::string host, std::uint16_t port) {
    flow_.localEndpoint = NWHostEndpoint{host, std::to_string(port)};
    flow_.localFlowEndpoint = hostEndpoint(host, port);
    return *this;
}
SocketFlowBuilder& SocketFlowBuilder::remote(std::string host, std::uint16_t port) {
    flow_.remoteEndpoint = NWHostEndpoint{host, std::to_string(port)};
    flow_.remoteFlowEndpoint = hostEndpoint(host, port);
    return *this;
}
SocketFlowBuilder& SocketFlowBuilder::localEndpoint(std::optional<NWHostEndpoint> value) {
    flow_.localEndpoint = std::move(value);
    return *this;
}
SocketFlowBuilder& SocketFlowBuilder::remoteEndpoint(std::optional<NWHostEndpoint> value) {
    flow_.remoteEndpoint = std::move(value);
    return *this;
}
SocketFlowBuilder& SocketFlowBuilder::localFlowEndpoint(std::optional<NWEndpoint> value) {
    flow_.localFlowEndpoint = std::move(value);
    return *this;
}
SocketFlowBuilder& SocketFlowBuilder::remoteFlowEndpoint(std::optional<NWEndpoint> value) {
    flow_.remoteFlowEndpoint = std::move(value);
    return *this;
}

// Copies the flow, so the builder can be changed and used again without touching flows already
// built. Those share one identifier unless it is set anew between builds.
NEFilterSocketFlowRef SocketFlowBuilder::build() const { return std::make_shared<const NEFilterSocketFlow>(flow_); }

NEFilterFlowRef makeBrowserFlow(NETrafficDirection direction) {
    auto flow = std::make_shared<BrowserFlow>();
    flow->identifier = Uuid::random();
    flow->direction = direction;
    return flow;
}

}  // namespace lodestar
