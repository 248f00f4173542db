#include "platform/content_filter/linux/netfilter/connection_marks.h"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_conntrack.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>


#include "platform/content_filter/linux/netfilter/netlink_exchange.h"

namespace lodestar {

std::optional<ConnectionMarkBits> connectionMarkBitsFromText(std::string_view text) {
    if (text.size() < 3 || text.size() > 10 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) return std::nullopt;
    std::uint32_t mask = 0;
    for (const char c : text.substr(2)) {
        std::uint32_t digit = 0;
        if (c >= '0' && c <= '9') digit = static_cast<std::uint32_t>(c - '0');
        else if (c >= 'a' && c <= 'f') digit = static_cast<std::uint32_t>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') digit = static_cast<std::uint32_t>(c - 'A' + 10);
        else return std::nullopt;
        mask = (mask << 4) | digit;
    }
    std::uint32_t bits[3] = {};
    for (std::uint32_t& bit : bits) {
        if (mask == 0) return std::nullopt;
        bit = mask & (~mask + 1);  // the lowest bit left
        mask &= ~bit;
    }
    if (mask != 0) return std::nullopt;
    return ConnectionMarkBits{bits[0], bits[1], bits[2]};
}

ConnectionMarks::ConnectionMarks() : socket_(openNetlinkRequestSocket(NETLINK_NETFILTER)) {}

ConnectionMarks::~ConnectionMarks() {
    if (socket_ >= 0) ::close(socket_);
}

bool ConnectionMarks::setBits(const FlowKey& flow, std::uint32_t bits) {
    if (socket_ < 0) return false;
    alignas(nlmsghdr) char buffer[MNL_SOCKET_BUFFER_SIZE];
    std::lock_guard guard(lock_);
    const std::uint32_t sequence = ++sequence_;
    nlmsghdr* header = mnl_nlmsg_put_header(buffer);
    header->nlmsg_type = (NFNL_SUBSYS_CTNETLINK << 8) | IPCTNL_MSG_CT_NEW;
    // Without NLM_F_CREATE this only changes an existing entry.
    header->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
    header->nlmsg_seq = sequence;
    auto* general = static_cast<nfgenmsg*>(mnl_nlmsg_put_extra_header(header, sizeof(nfgenmsg)));
    general->nfgen_family = static_cast<std::uint8_t>(flow.local.family);
    general->version = NFNETLINK_V0;
    general->res_id = 0;

    // The original direction is the one the first packet took.
    const bool outbound = flow.direction == NETrafficDirection::outbound;
    const IpAddress& source = outbound ? flow.local : flow.remote;
    const IpAddress& destination = outbound ? flow.remote : flow.local;
    const std::uint16_t sourcePort = outbound ? flow.localPort : flow.remotePort;
    const std::uint16_t destinationPort = outbound ? flow.remotePort : flow.localPort;

    nlattr* tuple = mnl_attr_nest_start(header, CTA_TUPLE_ORIG);
    nlattr* addresses = mnl_attr_nest_start(header, CTA_TUPLE_IP);
    if (flow.local.family == AF_INET) {
        mnl_attr_put(header, CTA_IP_V4_SRC, 4, source.bytes.data());
        mnl_attr_put(header, CTA_IP_V4_DST, 4, destination.bytes.data());
    } else {
        mnl_attr_put(header, CTA_IP_V6_SRC, 16, source.bytes.data());
        mnl_attr_put(header, CTA_IP_V6_DST, 16, destination.bytes.data());
    }
    mnl_attr_nest_end(header, addresses);
    nlattr* ports = mnl_attr_nest_start(header, CTA_TUPLE_PROTO);
    mnl_attr_put_u8(header, CTA_PROTO_NUM, static_cast<std::uint8_t>(flow.protocol));
    mnl_attr_put_u16(header, CTA_PROTO_SRC_PORT, htons(sourcePort));
    mnl_attr_put_u16(header, CTA_PROTO_DST_PORT, htons(destinationPort));
    mnl_attr_nest_end(header, ports);
    mnl_attr_nest_end(header, tuple);
    // New mark = (old & ~mask) ^ value: the bits are set, the rest kept.
    mnl_attr_put_u32(header, CTA_MARK, htonl(bits));
    mnl_attr_put_u32(header, CTA_MARK_MASK, htonl(bits));

    return netlinkExchange(socket_, *header) == NetlinkAnswer::acknowledged;
}

}  // namespace lodestar
