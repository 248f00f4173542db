#include "platform/content_filter/linux/netfilter/socket_diagnostics.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "platform/content_filter/linux/netfilter/netlink_exchange.h"

namespace lodestar {

namespace {

constexpr std::uint64_t noCookie = ~0ULL;

void putAddress(__be32* out, const IpAddress& address) {
    std::memcpy(out, address.bytes.data(), address.family == AF_INET ? 4 : 16);
}

// A socket-table answer's entry; null when the message is not one.
const inet_diag_msg* diagnosticsOf(const nlmsghdr& header) {
    if (header.nlmsg_type != SOCK_DIAG_BY_FAMILY || header.nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        return nullptr;
    }
    return static_cast<const inet_diag_msg*>(NLMSG_DATA(&header));
}

LocalSocket localSocketOf(const inet_diag_msg& reply) {
    LocalSocket socket;
    socket.cookie = static_cast<std::uint64_t>(reply.id.idiag_cookie[0]) |
                    (static_cast<std::uint64_t>(reply.id.idiag_cookie[1]) << 32);
    socket.inode = reply.idiag_inode;
    socket.uid = reply.idiag_uid;
    socket.state = reply.idiag_state;
    return socket;
}

}  // namespace

SocketDiagnostics::SocketDiagnostics() : socket_(openNetlinkRequestSocket(NETLINK_SOCK_DIAG)) {}

SocketDiagnostics::~SocketDiagnostics() {
    if (socket_ >= 0) ::close(socket_);
}

std::optional<LocalSocket> SocketDiagnostics::find(const FlowKey& flow, std::uint32_t interfaceIndex) {
    LocalSocket found;
    if (!exchange(SOCK_DIAG_BY_FAMILY, flow, interfaceIndex, noCookie, &found)) return std::nullopt;
    return found;
}

std::vector<ListedSocket> SocketDiagnostics::list(std::int32_t family, std::int32_t protocol, std::uint32_t states,
                                                  const std::function<bool(const ListedSocket&)>& keep,
                                                  std::size_t limit) {
    std::vector<ListedSocket> listed;
    if (socket_ < 0) return listed;
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    std::lock_guard guard(lock_);
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    message.header.nlmsg_seq = ++sequence_;
    message.request.sdiag_family = static_cast<std::uint8_t>(family);
    message.request.sdiag_protocol = static_cast<std::uint8_t>(protocol);
    message.request.idiag_states = states;
    const std::size_t addressBytes = family == AF_INET ? 4 : 16;
    netlinkExchange(socket_, message.header, [&](const nlmsghdr& header) {
        const inet_diag_msg* reply = diagnosticsOf(header);
        // Past the bound the rest of the dump is still read, so that its
        // messages do not meet the next request.
        if (reply == nullptr || listed.size() >= limit) return false;
        ListedSocket entry;
        entry.socket = localSocketOf(*reply);
        entry.key.protocol = protocol;
        entry.key.local.family = family;
        entry.key.remote.family = family;
        std::memcpy(entry.key.local.bytes.data(), reply->id.idiag_src, addressBytes);
        std::memcpy(entry.key.remote.bytes.data(), reply->id.idiag_dst, addressBytes);
        entry.key.localPort = ntohs(reply->id.idiag_sport);
        entry.key.remotePort = ntohs(reply->id.idiag_dport);
        entry.interfaceIndex = reply->id.idiag_if;
        if (keep(entry)) listed.push_back(entry);
        return false;
    });
    return listed;
}

bool SocketDiagnostics::destroy(const FlowKey& flow, std::uint32_t interfaceIndex, std::uint64_t cookie) {
    return exchange(SOCK_DESTROY, flow, interfaceIndex, cookie, nullptr);
}

bool SocketDiagnostics::exchange(std::uint16_t type, const FlowKey& flow, std::uint32_t interfaceIndex,
                                 std::uint64_t cookie, LocalSocket* found) {
    if (socket_ < 0) return false;
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    std::lock_guard guard(lock_);
    const std::uint32_t sequence = ++sequence_;
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = type;
    message.header.nlmsg_flags = NLM_F_REQUEST | (found == nullptr ? NLM_F_ACK : 0);
    message.header.nlmsg_seq = sequence;
    auto& request = message.request;
    request.sdiag_family = static_cast<std::uint8_t>(flow.local.family);
    request.sdiag_protocol = static_cast<std::uint8_t>(flow.protocol);
    request.idiag_states = ~0U;
    // The TCP lookup takes the local end as source; the UDP lookup, like
    // a packet arriving, takes it as destination.
    const bool localIsSource = flow.protocol == IPPROTO_TCP;
    const IpAddress& source = localIsSource ? flow.local : flow.remote;
    const IpAddress& destination = localIsSource ? flow.remote : flow.local;
    request.id.idiag_sport = htons(localIsSource ? flow.localPort : flow.remotePort);
    request.id.idiag_dport = htons(localIsSource ? flow.remotePort : flow.localPort);
    putAddress(request.id.idiag_src, source);
    putAddress(request.id.idiag_dst, destination);
    // A socket bound to a device is found only by that device; an unbound
    // one matches any.
    request.id.idiag_if = interfaceIndex;
    request.id.idiag_cookie[0] = static_cast<std::uint32_t>(cookie);
    request.id.idiag_cookie[1] = static_cast<std::uint32_t>(cookie >> 32);

    if (found == nullptr) return netlinkExchange(socket_, message.header) == NetlinkAnswer::acknowledged;
    return netlinkExchange(socket_, message.header, [found](const nlmsghdr& header) {
               const inet_diag_msg* reply = diagnosticsOf(header);
               if (reply == nullptr) return false;
               *found = localSocketOf(*reply);
               return true;
           }) == NetlinkAnswer::wanted;
}

}  // namespace lodestar
