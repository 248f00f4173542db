#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/content_filter/content_filter.h"
#include "platform/system/audit_token.h"

namespace lodestar {

// The 32 bytes of a token as the content filter hands them over.
std::string auditTokenBytes(const audit_token_t& token);

// A realistic new socket flow with named overrides: by default an outgoing
// IPv4 TCP flow from 192.168.1.20:53122 to 203.0.113.7:443, both endpoint
// forms set, no host name, and the same token (pid 812, version 31, user
// 501) for the source app and the socket's process.
class SocketFlowBuilder {
public:
    SocketFlowBuilder();

    SocketFlowBuilder& identifier(Uuid value);
    SocketFlowBuilder& direction(NETrafficDirection value);
    SocketFlowBuilder& family(std::int32_t value);
    SocketFlowBuilder& protocol(std::int32_t value);
    SocketFlowBuilder& hostname(std::optional<std::string> value);
    // Raw bytes, so tests can hand over malformed tokens.
    SocketFlowBuilder& appToken(std::optional<std::string> bytes);
    SocketFlowBuilder& processToken(std::optional<std::string> bytes);
    SocketFlowBuilder& appToken(const audit_token_t& token) { return appToken(auditTokenBytes(token)); }
    SocketFlowBuilder& processToken(const audit_token_t& token) { return processToken(auditTokenBytes(token)); }
    // Sets both endpoint forms of a side from one host and port.
    SocketFlowBuilder& trafficKey(std::optional<std::uint64_t> key);
    SocketFlowBuilder& local(std::string host, std::uint16_t port);
    SocketFlowBuilder& remote(std::string host, std::uint16_t port);
    // One form only, as given (none clears it).
    SocketFlowBuilder& localEndpoint(std::optional<NWHostEndpoint> value);
    SocketFlowBuilder& remoteEndpoint(std::optional<NWHostEndpoint> value);
    SocketFlowBuilder& localFlowEndpoint(std::optional<NWEndpoint> value);
    SocketFlowBuilder& remoteFlowEndpoint(std::optional<NWEndpoint> value);

    NEFilterSocketFlowRef build() const;

private:
    NEFilterSocketFlow flow_;
};

// A non-socket flow (the provider must let it pass unrecorded).
NEFilterFlowRef makeBrowserFlow(NETrafficDirection direction = NETrafficDirection::outbound);

}  // namespace lodestar
