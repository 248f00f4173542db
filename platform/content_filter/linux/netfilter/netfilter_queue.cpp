#include "platform/content_filter/linux/netfilter/netfilter_queue.h"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_queue.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/content_filter/linux/netfilter/flow_packet.h"

extern "C" {
#include <libnetfilter_queue/libnetfilter_queue.h>
}

namespace lodestar {

namespace {

constexpr unsigned messagesPerRead = 64;
// Room for a packet's metadata attributes beside the copied bytes.
constexpr std::size_t attributeRoom = 512;
constexpr int receiveBufferBytes = 8 << 20;
// How often a reader waiting for packets looks whether it should stop.
constexpr int stopCheckMicroseconds = 100'000;

bool configure(int socket, std::uint16_t number, QueueCopy copy, std::size_t copyBytes, std::uint32_t maximumLength,
               std::string* error) {
    alignas(nlmsghdr) char buffer[MNL_SOCKET_BUFFER_SIZE];
    const auto request = [&](nlmsghdr* header, const char* what) {
        header->nlmsg_flags |= NLM_F_ACK;
        if (::send(socket, header, header->nlmsg_len, 0) < 0) {
            *error = std::string(what) + ": " + std::strerror(errno);
            return false;
        }
        const ssize_t received = ::recv(socket, buffer, sizeof buffer, 0);
        if (received < 0) {
            *error = std::string(what) + ": " + std::strerror(errno);
            return false;
        }
        const auto* answer = reinterpret_cast<const nlmsghdr*>(buffer);
        if (answer->nlmsg_type == NLMSG_ERROR &&
            static_cast<std::size_t>(received) >= NLMSG_LENGTH(sizeof(nlmsgerr))) {
            const int code = static_cast<const nlmsgerr*>(NLMSG_DATA(answer))->error;
            if (code != 0) {
                *error = std::string(what) + ": " + std::strerror(-code);
                return false;
            }
        }
        return true;
    };
    nlmsghdr* header = nfq_nlmsg_put(buffer, NFQNL_MSG_CONFIG, number);
    nfq_nlmsg_cfg_put_cmd(header, AF_UNSPEC, NFQNL_CFG_CMD_BIND);
    if (!request(header, "binding the queue")) return false;
    header = nfq_nlmsg_put(buffer, NFQNL_MSG_CONFIG, number);
    nfq_nlmsg_cfg_put_params(header, copy == QueueCopy::metadata ? NFQNL_COPY_META : NFQNL_COPY_PACKET,
                             static_cast<int>(copyBytes));
    nfq_nlmsg_cfg_put_qmaxlen(header, maximumLength);
    // Large offloaded packets are not split for us. A full queue drops (and
    // counts) rather than letting packets through unjudged, which a sender
    // could otherwise force by volume; a dead reader is covered by the
    // rules' --queue-bypass instead.
    const std::uint32_t flags = NFQA_CFG_F_GSO;
    mnl_attr_put_u32(header, NFQA_CFG_FLAGS, htonl(flags));
    mnl_attr_put_u32(header, NFQA_CFG_MASK, htonl(flags));
    return request(header, "configuring the queue");
}

}  // namespace

std::unique_ptr<NetfilterQueue> NetfilterQueue::open(std::uint16_t number, QueueCopy copy,
                                                     std::uint32_t maximumLength, std::string* error) {
    std::string ignored;
    if (error == nullptr) error = &ignored;
    const int socket = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER);
    if (socket < 0) {
        *error = std::string("opening a netfilter socket: ") + std::strerror(errno);
        return nullptr;
    }
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    if (::bind(socket, reinterpret_cast<sockaddr*>(&local), sizeof local) < 0) {
        *error = std::string("binding a netfilter socket: ") + std::strerror(errno);
        ::close(socket);
        return nullptr;
    }
    int size = receiveBufferBytes;
    if (::setsockopt(socket, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) < 0) {
        ::setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    // An overrun is counted by the kernel; we keep reading instead of failing.
    int on = 1;
    ::setsockopt(socket, SOL_NETLINK, NETLINK_NO_ENOBUFS, &on, sizeof on);
    const std::size_t copyBytes = copy == QueueCopy::metadata ? 0 : flowPacketCopyBytes;
    if (!configure(socket, number, copy, copyBytes, maximumLength, error)) {
        ::close(socket);
        return nullptr;
    }
    timeval timeout{0, stopCheckMicroseconds};
    ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    return std::unique_ptr<NetfilterQueue>(new NetfilterQueue(socket, number, copyBytes + attributeRoom));
}

NetfilterQueue::NetfilterQueue(int socket, std::uint16_t number, std::size_t bufferBytes)
    : socket_(socket), number_(number), bufferBytes_(bufferBytes),
      buffers_(bufferBytes * messagesPerRead) {
    sockaddr_nl local{};
    socklen_t length = sizeof local;
    if (::getsockname(socket_, reinterpret_cast<sockaddr*>(&local), &length) == 0) portId_ = local.nl_pid;
}

NetfilterQueue::~NetfilterQueue() {
    alignas(nlmsghdr) char buffer[256];
    nlmsghdr* header = nfq_nlmsg_put(buffer, NFQNL_MSG_CONFIG, number_);
    nfq_nlmsg_cfg_put_cmd(header, AF_UNSPEC, NFQNL_CFG_CMD_UNBIND);
    ::send(socket_, header, header->nlmsg_len, 0);
    ::close(socket_);
}

void NetfilterQueue::stop() { stopping_.store(true, std::memory_order_release); }

void NetfilterQueue::run(const std::function<void(std::span<const QueuedPacket>)>& handler) {
    std::vector<mmsghdr> messages(messagesPerRead);
    std::vector<iovec> vectors(messagesPerRead);
    std::vector<QueuedPacket> packets;
    packets.reserve(messagesPerRead);
    // A blocking read that returns with what is there once one message has
    // come: one system call per wake-up on the new-flow path, where every
    // microsecond is added to a connect. The receive timeout bounds how
    // long stop() waits.
    while (!stopping_.load(std::memory_order_acquire)) {
        for (unsigned i = 0; i < messagesPerRead; ++i) {
            vectors[i] = {buffers_.data() + i * bufferBytes_, bufferBytes_};
            messages[i] = {};
            messages[i].msg_hdr.msg_iov = &vectors[i];
            messages[i].msg_hdr.msg_iovlen = 1;
        }
        const int count = ::recvmmsg(socket_, messages.data(), messagesPerRead, MSG_WAITFORONE, nullptr);
        if (count <= 0) continue;  // timeout, interruption or an overrun: look at stopping_ again
        packets.clear();
        for (int i = 0; i < count; ++i) {
            readQueuedPackets({static_cast<const std::uint8_t*>(vectors[i].iov_base), messages[i].msg_len}, packets);
        }
        if (!packets.empty()) handler(packets);
    }
}

void readQueuedPackets(std::span<const std::uint8_t> datagram, std::vector<QueuedPacket>& packets) {
    // A signed count: the last message need not be padded to the alignment
    // that NLMSG_NEXT steps by, and an unsigned count would wrap past it.
    int remaining = static_cast<int>(std::min<std::size_t>(datagram.size(), INT32_MAX));
    for (auto* header = reinterpret_cast<const nlmsghdr*>(datagram.data()); NLMSG_OK(header, remaining);
         header = NLMSG_NEXT(header, remaining)) {
        if (header->nlmsg_type != ((NFNL_SUBSYS_QUEUE << 8) | NFQNL_MSG_PACKET)) continue;
        nlattr* attributes[NFQA_MAX + 1] = {};
        if (nfq_nlmsg_parse(header, attributes) < 0 || attributes[NFQA_PACKET_HDR] == nullptr) continue;
        if (mnl_attr_get_payload_len(attributes[NFQA_PACKET_HDR]) < sizeof(nfqnl_msg_packet_hdr)) continue;
        const auto* packetHeader =
            static_cast<const nfqnl_msg_packet_hdr*>(mnl_attr_get_payload(attributes[NFQA_PACKET_HDR]));
        QueuedPacket packet;
        packet.id = ntohl(packetHeader->packet_id);
        packet.hook = packetHeader->hook;
        const auto u32 = [&](int type, std::uint32_t& out) {
            if (attributes[type] != nullptr && mnl_attr_get_payload_len(attributes[type]) >= 4) {
                out = ntohl(mnl_attr_get_u32(attributes[type]));
            }
        };
        u32(NFQA_MARK, packet.mark);
        u32(NFQA_IFINDEX_INDEV, packet.inInterface);
        u32(NFQA_IFINDEX_OUTDEV, packet.outInterface);
        if (attributes[NFQA_PAYLOAD] != nullptr) {
            packet.bytes = static_cast<const std::uint8_t*>(mnl_attr_get_payload(attributes[NFQA_PAYLOAD]));
            packet.length = mnl_attr_get_payload_len(attributes[NFQA_PAYLOAD]);
        }
        packets.push_back(packet);
    }
}

bool NetfilterQueue::send(const void* message, std::size_t length) {
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    for (;;) {
        if (::sendto(socket_, message, length, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) >= 0) {
            return true;
        }
        if (errno != EINTR) return false;
    }
}

bool NetfilterQueue::verdict(std::uint32_t id, std::uint32_t verdict, std::optional<std::uint32_t> mark) {
    alignas(nlmsghdr) char buffer[256];
    nlmsghdr* header = nfq_nlmsg_put(buffer, NFQNL_MSG_VERDICT, number_);
    nfq_nlmsg_verdict_put(header, static_cast<int>(id), static_cast<int>(verdict));
    if (mark) nfq_nlmsg_verdict_put_mark(header, *mark);
    return send(header, header->nlmsg_len);
}

bool NetfilterQueue::verdictUpTo(std::uint32_t lastId, std::uint32_t verdict) {
    alignas(nlmsghdr) char buffer[256];
    nlmsghdr* header = nfq_nlmsg_put(buffer, NFQNL_MSG_VERDICT_BATCH, number_);
    nfq_nlmsg_verdict_put(header, static_cast<int>(lastId), static_cast<int>(verdict));
    return send(header, header->nlmsg_len);
}

}  // namespace lodestar
