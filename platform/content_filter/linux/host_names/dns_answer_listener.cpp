#include "platform/content_filter/linux/host_names/dns_answer_listener.h"

#include <arpa/inet.h>
#include <linux/filter.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/system/precondition.h"

namespace lodestar {
namespace {

constexpr std::uint16_t dnsPort = 53;
constexpr std::uint8_t protocolUDP = 17;
constexpr std::size_t ipv4HeaderSize = 20;
constexpr std::size_t ipv6HeaderSize = 40;
constexpr std::size_t udpHeaderSize = 8;
// Large enough for any IPv4 packet and any IPv6 packet without a jumbo
// payload; a larger one is counted and dropped.
constexpr std::size_t packetBufferSize = 1 << 17;
// Packets read per wake-up before the stop request is looked at again.
constexpr int packetsPerWake = 64;

std::uint16_t read16(std::span<const std::uint8_t> bytes, std::size_t at) {
    return static_cast<std::uint16_t>(bytes[at] << 8 | bytes[at + 1]);
}

// The kernel keeps only IPv4 UDP that is not a fragment and IPv6 whose first
// header after the fixed one is UDP, in both cases from or to port 53. The
// program runs on the packet from its network header, as a SOCK_DGRAM packet
// socket sees it. What it drops is not counted; the user-space checks below
// repeat every test.
constexpr sock_filter dnsFilter[] = {
    /* 0 */ BPF_STMT(BPF_LD | BPF_H | BPF_ABS, static_cast<std::uint32_t>(SKF_AD_OFF + SKF_AD_PROTOCOL)),
    /* 1 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ETH_P_IP, 1, 0),
    /* 2 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ETH_P_IPV6, 9, 16),
    // IPv4: UDP, neither more fragments nor an offset, ports at the header's length.
    /* 3 */ BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 9),
    /* 4 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, protocolUDP, 0, 14),
    /* 5 */ BPF_STMT(BPF_LD | BPF_H | BPF_ABS, 6),
    /* 6 */ BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, 0x3FFF, 12, 0),
    /* 7 */ BPF_STMT(BPF_LDX | BPF_B | BPF_MSH, 0),
    /* 8 */ BPF_STMT(BPF_LD | BPF_H | BPF_IND, 0),
    /* 9 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, dnsPort, 8, 0),
    /* 10 */ BPF_STMT(BPF_LD | BPF_H | BPF_IND, 2),
    /* 11 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, dnsPort, 6, 7),
    // IPv6: next header UDP, ports right after the fixed header.
    /* 12 */ BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 6),
    /* 13 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, protocolUDP, 0, 5),
    /* 14 */ BPF_STMT(BPF_LD | BPF_H | BPF_ABS, 40),
    /* 15 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, dnsPort, 2, 0),
    /* 16 */ BPF_STMT(BPF_LD | BPF_H | BPF_ABS, 42),
    /* 17 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, dnsPort, 0, 1),
    /* 18 */ BPF_STMT(BPF_RET | BPF_K, 0x40000),
    /* 19 */ BPF_STMT(BPF_RET | BPF_K, 0),
};

bool isIPv6ExtensionHeader(std::uint8_t next) {
    switch (next) {
    case 0: case 43: case 44: case 50: case 51: case 60: case 135: case 139: case 140:
        return true;
    default:
        return false;
    }
}

std::string describeErrno(const char* what, int error) { return std::string(what) + ": " + std::strerror(error); }

}  // namespace

std::optional<DnsDatagram> dnsDatagramOf(std::span<const std::uint8_t> packet, bool& fragment) {
    fragment = false;
    if (packet.empty()) return std::nullopt;
    DnsDatagram datagram;
    std::span<const std::uint8_t> transport;
    const unsigned version = packet[0] >> 4;
    if (version == 4) {
        if (packet.size() < ipv4HeaderSize) return std::nullopt;
        const std::size_t headerSize = static_cast<std::size_t>(packet[0] & 0x0F) * 4;
        const std::size_t totalSize = read16(packet, 2);
        if (headerSize < ipv4HeaderSize || totalSize < headerSize || totalSize > packet.size()) return std::nullopt;
        if (read16(packet, 6) & 0x3FFF) {
            fragment = true;
            return std::nullopt;
        }
        if (packet[9] != protocolUDP) return std::nullopt;
        datagram.source.family = datagram.destination.family = 4;
        std::copy_n(packet.begin() + 12, 4, datagram.source.address.begin());
        std::copy_n(packet.begin() + 16, 4, datagram.destination.address.begin());
        transport = packet.subspan(headerSize, totalSize - headerSize);
    } else if (version == 6) {
        if (packet.size() < ipv6HeaderSize) return std::nullopt;
        const std::size_t payloadSize = read16(packet, 4);
        if (payloadSize > packet.size() - ipv6HeaderSize) return std::nullopt;
        if (packet[6] != protocolUDP) {
            // Extension headers are not walked; a resolver's answers rarely carry one.
            fragment = isIPv6ExtensionHeader(packet[6]);
            return std::nullopt;
        }
        datagram.source.family = datagram.destination.family = 6;
        std::copy_n(packet.begin() + 8, 16, datagram.source.address.begin());
        std::copy_n(packet.begin() + 24, 16, datagram.destination.address.begin());
        transport = packet.subspan(ipv6HeaderSize, payloadSize);
    } else {
        return std::nullopt;
    }
    if (transport.size() < udpHeaderSize) return std::nullopt;
    datagram.source.port = read16(transport, 0);
    datagram.destination.port = read16(transport, 2);
    if (datagram.source.port != dnsPort && datagram.destination.port != dnsPort) return std::nullopt;
    const std::size_t udpSize = read16(transport, 4);
    if (udpSize < udpHeaderSize || udpSize > transport.size()) return std::nullopt;
    datagram.payload = transport.subspan(udpHeaderSize, udpSize - udpHeaderSize);
    return datagram;
}

DnsAnswerListener::DnsAnswerListener(std::shared_ptr<HostNameCache> cache, Logger logger, AnswerObserver observer,
                                     std::shared_ptr<DnsQueryTracker> queries)
    : cache_(std::move(cache)),
      queries_(std::move(queries)),
      logger_(std::move(logger)),
      observer_(std::move(observer)) {
    precondition(cache_ != nullptr, "the DNS answer listener needs a cache");
    if (!queries_) queries_ = std::make_shared<DnsQueryTracker>(cache_->clock());
}

DnsAnswerListener::~DnsAnswerListener() { stop(); }

std::optional<std::string> DnsAnswerListener::start() {
    const std::lock_guard held(lifecycleLock_);
    precondition(socket_ < 0, "the DNS answer listener is started once");
    const auto fail = [this](std::string reason) -> std::optional<std::string> {
        if (socket_ >= 0) ::close(socket_);
        if (wake_ >= 0) ::close(wake_);
        socket_ = wake_ = -1;
        reason = "DNS answers are not read, so flows carry no host names: " + reason;
        logger_.error(reason);
        return reason;
    };

    // Protocol 0 receives nothing until bind, so no packet reaches the
    // socket before the filter is in place.
    socket_ = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (socket_ < 0) return fail(describeErrno("packet socket", errno));
    const sock_fprog program{static_cast<unsigned short>(std::size(dnsFilter)), const_cast<sock_filter*>(dnsFilter)};
    if (::setsockopt(socket_, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) != 0) {
        return fail(describeErrno("attaching the packet filter", errno));
    }
    const int lock = 1;
    if (::setsockopt(socket_, SOL_SOCKET, SO_LOCK_FILTER, &lock, sizeof lock) != 0) {
        return fail(describeErrno("locking the packet filter", errno));
    }
    // Outgoing packets stay visible: they are this host's queries, which
    // decide which answers count.
    const int bufferBytes = receiveBufferBytes;
    if (::setsockopt(socket_, SOL_SOCKET, SO_RCVBUF, &bufferBytes, sizeof bufferBytes) != 0) {
        return fail(describeErrno("setting the receive buffer", errno));
    }
    sockaddr_ll address{};
    address.sll_family = AF_PACKET;
    address.sll_protocol = htons(ETH_P_ALL);
    address.sll_ifindex = 0;  // every interface
    if (::bind(socket_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return fail(describeErrno("binding the packet socket", errno));
    }
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) return fail(describeErrno("eventfd", errno));
    thread_ = std::thread([this] { run(); });
    return std::nullopt;
}

void DnsAnswerListener::stop() {
    const std::lock_guard held(lifecycleLock_);
    if (!thread_.joinable()) return;
    const std::uint64_t one = 1;
    while (::write(wake_, &one, sizeof one) < 0 && errno == EINTR) {
    }
    thread_.join();
    ::close(socket_);
    ::close(wake_);
    socket_ = wake_ = -1;
}

DnsListenerCounters DnsAnswerListener::counters() const {
    const auto read = [](const std::atomic<std::uint64_t>& value) { return value.load(std::memory_order_relaxed); };
    DnsListenerCounters out;
    out.packets = read(counters_.packets);
    out.queries = read(counters_.queries);
    out.answers = read(counters_.answers);
    out.unsolicited = read(counters_.unsolicited);
    out.notForThisHost = read(counters_.notForThisHost);
    out.otherDirection = read(counters_.otherDirection);
    out.malformedPacket = read(counters_.malformedPacket);
    out.fragments = read(counters_.fragments);
    out.oversized = read(counters_.oversized);
    out.unparsable = read(counters_.unparsable);
    out.receiveErrors = read(counters_.receiveErrors);
    return out;
}

void DnsAnswerListener::run() {
    std::vector<std::uint8_t> buffer(packetBufferSize);
    pollfd descriptors[2] = {{socket_, POLLIN, 0}, {wake_, POLLIN, 0}};
    for (;;) {
        if (::poll(descriptors, 2, -1) < 0) {
            if (errno == EINTR) continue;
            logger_.error(describeErrno("DNS answers are no longer read: poll", errno));
            return;
        }
        if (descriptors[1].revents != 0) return;
        for (int count = 0; count < packetsPerWake; ++count) {
            sockaddr_ll from{};
            socklen_t fromSize = sizeof from;
            const ssize_t received = ::recvfrom(socket_, buffer.data(), buffer.size(), MSG_TRUNC,
                                                reinterpret_cast<sockaddr*>(&from), &fromSize);
            if (received < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK) break;
                if (errno == EINTR) continue;
                const int error = errno;
                counters_.receiveErrors.fetch_add(1, std::memory_order_relaxed);
                // A device going away reports once on the socket; anything
                // else means the socket itself is gone.
                if (error == ENETDOWN || error == ENXIO || error == ENOBUFS) break;
                logger_.error(describeErrno("DNS answers are no longer read: receive", error));
                return;
            }
            counters_.packets.fetch_add(1, std::memory_order_relaxed);
            if (static_cast<std::size_t>(received) > buffer.size()) {
                counters_.oversized.fetch_add(1, std::memory_order_relaxed);
                continue;
            }
            // Queries this host sent and answers meant for it only: not
            // another host's traffic seen in promiscuous mode, nor broadcast
            // or multicast.
            if (from.sll_pkttype != PACKET_HOST && from.sll_pkttype != PACKET_OUTGOING) {
                counters_.notForThisHost.fetch_add(1, std::memory_order_relaxed);
                continue;
            }
            handlePacket(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(received)),
                         from.sll_pkttype == PACKET_OUTGOING);
        }
    }
}

void DnsAnswerListener::handlePacket(std::span<const std::uint8_t> packet, bool outgoing) {
    bool fragment = false;
    const auto datagram = dnsDatagramOf(packet, fragment);
    if (!datagram) {
        (fragment ? counters_.fragments : counters_.malformedPacket).fetch_add(1, std::memory_order_relaxed);
        return;
    }
    // Loopback shows every packet twice, leaving and arriving: queries are
    // taken as they leave and answers as they arrive, so each counts once.
    if (outgoing ? datagram->destination.port != dnsPort : datagram->source.port != dnsPort) {
        counters_.otherDirection.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    if (outgoing) {
        const DnsQueryParseResult parsed = parseDnsQuery(datagram->payload);
        if (parsed.failure != DnsParseFailure::none) {
            counters_.unparsable.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        queries_->noteQuery(DnsExchange{datagram->source, datagram->destination, parsed.query});
        counters_.queries.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    const DnsParseResult parsed = parseDnsAnswer(datagram->payload);
    if (parsed.failure != DnsParseFailure::none) {
        counters_.unparsable.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    const DnsAnswer& answer = parsed.answer;
    const DnsQuery claimed{answer.id, answer.question, answer.questionType, answer.questionClass};
    if (!queries_->takeAnswer(DnsExchange{datagram->destination, datagram->source, claimed})) {
        counters_.unsolicited.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    cache_->add(answer);
    counters_.answers.fetch_add(1, std::memory_order_relaxed);
    if (observer_) observer_(answer);
}

}  // namespace lodestar
