// The parts of the Linux content filter that need no kernel: reading a
// queued packet's headers, remembering verdicts, and the rules put in place.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "platform/content_filter/linux/netfilter/connection_marks.h"
#include "platform/content_filter/linux/netfilter/flow_packet.h"
#include "platform/content_filter/linux/netfilter/judged_flows.h"
#include "platform/content_filter/linux/linux_content_filter.h"
#include "platform/content_filter/linux/netfilter/netfilter_queue.h"
#include "platform/content_filter/linux/netfilter/netfilter_rules.h"

#include <libmnl/libmnl.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_queue.h>

namespace lodestar {
namespace {

std::vector<std::uint8_t> ipv4(std::uint8_t protocol, std::vector<std::uint8_t> transport, std::uint16_t fragment = 0) {
    std::vector<std::uint8_t> packet = {0x45, 0, 0, 0, 0, 0, static_cast<std::uint8_t>(fragment >> 8),
                                        static_cast<std::uint8_t>(fragment), 64, protocol, 0, 0,
                                        192, 0, 2, 1,    // source
                                        198, 51, 100, 7};  // destination
    packet.insert(packet.end(), transport.begin(), transport.end());
    return packet;
}

std::vector<std::uint8_t> ipv6(std::uint8_t next, std::vector<std::uint8_t> rest) {
    std::vector<std::uint8_t> packet(40, 0);
    packet[0] = 0x60;
    packet[6] = next;
    packet[8] = 0x20, packet[9] = 0x01, packet[10] = 0x0d, packet[11] = 0xb8, packet[23] = 1;   // 2001:db8::1
    packet[24] = 0x20, packet[25] = 0x01, packet[26] = 0x0d, packet[27] = 0xb8, packet[39] = 2;  // 2001:db8::2
    packet.insert(packet.end(), rest.begin(), rest.end());
    return packet;
}

// Ports 40000 -> 443, then TCP flags at offset 13.
std::vector<std::uint8_t> tcp(std::uint8_t flags) {
    std::vector<std::uint8_t> header(20, 0);
    header[0] = 0x9c, header[1] = 0x40, header[2] = 0x01, header[3] = 0xbb;
    header[12] = 0x50;
    header[13] = flags;
    return header;
}
std::vector<std::uint8_t> udp() { return {0xd9, 0x03, 0x00, 0x35, 0, 8, 0, 0}; }  // 55555 -> 53

TEST(FlowPacket, ReadsAddressesPortsAndTheSynFlag) {
    const auto syn = ipv4(IPPROTO_TCP, tcp(0x02));
    const auto parsed = parseFlowPacket(syn.data(), syn.size());
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->family, AF_INET);
    EXPECT_EQ(parsed->protocol, IPPROTO_TCP);
    EXPECT_EQ(parsed->source.text(), "192.0.2.1");
    EXPECT_EQ(parsed->destination.text(), "198.51.100.7");
    EXPECT_EQ(parsed->sourcePort, 40000);
    EXPECT_EQ(parsed->destinationPort, 443);
    EXPECT_TRUE(parsed->tcpSyn);

    auto numbered = tcp(0x02);
    numbered[4] = 0x89, numbered[5] = 0xab, numbered[6] = 0xcd, numbered[7] = 0xef;
    const auto withSequence = ipv4(IPPROTO_TCP, numbered);
    EXPECT_EQ(parseFlowPacket(withSequence.data(), withSequence.size())->tcpSequence, 0x89abcdefu);

    const auto synAck = ipv4(IPPROTO_TCP, tcp(0x12));
    EXPECT_FALSE(parseFlowPacket(synAck.data(), synAck.size())->tcpSyn);

    // Behind a hop-by-hop options header and a first fragment header.
    std::vector<std::uint8_t> extensions = {IPPROTO_FRAGMENT, 0, 0, 0, 0, 0, 0, 0,  // hop-by-hop, 8 bytes
                                            IPPROTO_UDP, 0, 0, 1, 0, 0, 0, 9};      // fragment offset 0, more
    auto rest = udp();
    extensions.insert(extensions.end(), rest.begin(), rest.end());
    const auto v6 = ipv6(IPPROTO_HOPOPTS, extensions);
    const auto parsed6 = parseFlowPacket(v6.data(), v6.size());
    ASSERT_TRUE(parsed6.has_value());
    EXPECT_EQ(parsed6->family, AF_INET6);
    EXPECT_EQ(parsed6->protocol, IPPROTO_UDP);
    EXPECT_EQ(parsed6->source.text(), "2001:db8::1");
    EXPECT_EQ(parsed6->destination.text(), "2001:db8::2");
    EXPECT_EQ(parsed6->sourcePort, 55555);
    EXPECT_EQ(parsed6->destinationPort, 53);
}

TEST(FlowPacket, RefusesWhatCarriesNoPortsOrIsCutShort) {
    const auto syn = ipv4(IPPROTO_TCP, tcp(0x02));
    auto badHeaderLength = syn;
    badHeaderLength[0] = 0x44;  // 16-byte header
    auto longHeader = syn;
    longHeader[0] = 0x4f;  // 60-byte header, longer than the packet's transport part allows
    const std::vector<std::vector<std::uint8_t>> refused = {
        {},
        {0x45},
        std::vector<std::uint8_t>(syn.begin(), syn.begin() + 33),  // TCP header cut before its flags
        badHeaderLength,
        ipv4(IPPROTO_ICMP, {8, 0, 0, 0, 0, 0, 0, 0}),
        ipv4(IPPROTO_UDP, udp(), 0x0010),  // not the first fragment
        ipv6(IPPROTO_UDP, {0xd9, 0x03}),   // UDP header cut short
        ipv6(IPPROTO_FRAGMENT, {IPPROTO_UDP, 0, 0x00, 0x08, 0, 0, 0, 1}),  // later fragment
        ipv6(IPPROTO_HOPOPTS, {IPPROTO_HOPOPTS, 200, 0, 0, 0, 0, 0, 0}),  // extension length past the end
        {0x70, 0, 0, 0},  // neither version
    };
    for (std::size_t i = 0; i < refused.size(); ++i) {
        EXPECT_FALSE(parseFlowPacket(refused[i].data(), refused[i].size()).has_value()) << "case " << i;
    }
    EXPECT_FALSE(parseFlowPacket(longHeader.data(), longHeader.size()).has_value());
    // A chain of extension headers longer than we walk.
    std::vector<std::uint8_t> chain;
    for (int i = 0; i < 12; ++i) chain.insert(chain.end(), {IPPROTO_DSTOPTS, 0, 0, 0, 0, 0, 0, 0});
    const auto looped = ipv6(IPPROTO_DSTOPTS, chain);
    EXPECT_FALSE(parseFlowPacket(looped.data(), looped.size()).has_value());
}

FlowKey keyOf(std::int32_t protocol, std::uint16_t localPort) {
    FlowKey key;
    key.direction = NETrafficDirection::inbound;
    key.protocol = protocol;
    key.local.family = key.remote.family = AF_INET;
    key.local.bytes[0] = 10;
    key.remote.bytes[0] = 192;
    key.localPort = localPort;
    key.remotePort = 443;
    return key;
}

TEST(JudgedFlows, RemembersUntilTheFlowWouldBeForgottenAndStaysBounded) {
    constexpr std::uint64_t second = 1'000'000'000ULL;
    JudgedFlows judged(2);
    const auto tcpFlow = keyOf(IPPROTO_TCP, 1000);
    const auto udpFlow = keyOf(IPPROTO_UDP, 1000);
    judged.remember(tcpFlow, NEFilterNewFlowVerdict::drop, 0);
    judged.remember(udpFlow, NEFilterNewFlowVerdict::allow, 0);
    EXPECT_EQ(judged.verdictFor(tcpFlow, 100 * second), NEFilterNewFlowVerdict::drop);
    // Each datagram keeps a UDP flow alive, as the tracker does, allowed or
    // dropped: a blocked sender that keeps sending is one flow (one record),
    // judged afresh only once it has been quiet for its lifetime.
    EXPECT_EQ(judged.verdictFor(udpFlow, 29 * second), NEFilterNewFlowVerdict::allow);
    EXPECT_EQ(judged.verdictFor(udpFlow, 58 * second), NEFilterNewFlowVerdict::allow);
    EXPECT_EQ(judged.verdictFor(udpFlow, 89 * second), std::nullopt);
    const auto blockedUdp = keyOf(IPPROTO_UDP, 2000);
    judged.remember(blockedUdp, NEFilterNewFlowVerdict::drop, 0);
    EXPECT_EQ(judged.verdictFor(blockedUdp, 20 * second), NEFilterNewFlowVerdict::drop);
    EXPECT_EQ(judged.verdictFor(blockedUdp, 45 * second), NEFilterNewFlowVerdict::drop);
    EXPECT_EQ(judged.verdictFor(blockedUdp, 74 * second), NEFilterNewFlowVerdict::drop);
    EXPECT_EQ(judged.verdictFor(blockedUdp, 105 * second), std::nullopt);
    // A TCP flow's SYN retries end; so does the memory of them.
    EXPECT_EQ(judged.verdictFor(tcpFlow, 121 * second), std::nullopt);
    EXPECT_EQ(judged.size(), 0u);

    // Another instance of the key (a socket reusing the addresses and ports,
    // a new connection from the peer's same port) is a new flow.
    judged.remember(tcpFlow, NEFilterNewFlowVerdict::allow, 0, 41);
    EXPECT_EQ(judged.verdictFor(tcpFlow, 1, 41), NEFilterNewFlowVerdict::allow);
    EXPECT_EQ(judged.verdictFor(tcpFlow, 1, 0), NEFilterNewFlowVerdict::allow) << "instance not known";
    EXPECT_EQ(judged.verdictFor(tcpFlow, 1, 42), std::nullopt);
    EXPECT_EQ(judged.verdictFor(tcpFlow, 1, 41), std::nullopt) << "forgotten once another instance took the key over";

    // A cut that arrives while the flow is being judged outlasts the allow
    // the reader then settles; for another instance it does not.
    judged.remember(tcpFlow, NEFilterNewFlowVerdict::drop, 2, 50);
    EXPECT_EQ(judged.settle(tcpFlow, NEFilterNewFlowVerdict::allow, 2, 50), NEFilterNewFlowVerdict::drop);
    EXPECT_EQ(judged.verdictFor(tcpFlow, 3, 50), NEFilterNewFlowVerdict::drop);
    EXPECT_EQ(judged.settle(tcpFlow, NEFilterNewFlowVerdict::allow, 3, 51), NEFilterNewFlowVerdict::allow);
    EXPECT_EQ(judged.verdictFor(tcpFlow, 4, 51), NEFilterNewFlowVerdict::allow);
    judged.remember(tcpFlow, NEFilterNewFlowVerdict::drop, 5, 51);

    // At capacity the oldest goes first; a later verdict replaces an earlier one.
    judged.remember(keyOf(IPPROTO_TCP, 1), NEFilterNewFlowVerdict::drop, 0);
    judged.remember(keyOf(IPPROTO_TCP, 2), NEFilterNewFlowVerdict::drop, 0);
    judged.remember(keyOf(IPPROTO_TCP, 3), NEFilterNewFlowVerdict::drop, 0);
    EXPECT_EQ(judged.size(), 2u);
    EXPECT_EQ(judged.verdictFor(keyOf(IPPROTO_TCP, 1), 0), std::nullopt);
    judged.remember(keyOf(IPPROTO_TCP, 2), NEFilterNewFlowVerdict::allow, 0);
    EXPECT_EQ(judged.verdictFor(keyOf(IPPROTO_TCP, 2), 0), NEFilterNewFlowVerdict::allow);
    EXPECT_EQ(judged.verdictFor(keyOf(IPPROTO_TCP, 3), 0), NEFilterNewFlowVerdict::drop);
}

TEST(JudgedFlows, KeysAFlowFromTheLocalSide) {
    const auto syn = ipv4(IPPROTO_TCP, tcp(0x02));
    const auto packet = parseFlowPacket(syn.data(), syn.size());
    ASSERT_TRUE(packet.has_value());
    const FlowKey outbound = flowKeyOf(*packet, NETrafficDirection::outbound);
    EXPECT_EQ(outbound.local.text(), "192.0.2.1");
    EXPECT_EQ(outbound.localPort, 40000);
    EXPECT_EQ(outbound.remote.text(), "198.51.100.7");
    const FlowKey inbound = flowKeyOf(*packet, NETrafficDirection::inbound);
    EXPECT_EQ(inbound.local.text(), "198.51.100.7");
    EXPECT_EQ(inbound.localPort, 443);
    EXPECT_NE(FlowKeyHash{}(outbound), FlowKeyHash{}(inbound));

    // A flow handed to the providers gives its key back for a later cut.
    NEFilterSocketFlow flow;
    flow.direction = NETrafficDirection::outbound;
    flow.socketProtocol = IPPROTO_TCP;
    flow.localFlowEndpoint = NWEndpoint{NWEndpoint::Type::address, "192.0.2.1", 40000};
    flow.remoteFlowEndpoint = NWEndpoint{NWEndpoint::Type::address, "198.51.100.7", 443};
    EXPECT_EQ(flowKeyOf(flow), outbound);
    flow.remoteFlowEndpoint->host = "example.org";
    EXPECT_EQ(flowKeyOf(flow), std::nullopt) << "only address literals name a flow";
}

// One packet message as the kernel writes it: its payload attribute is not
// padded, so the message's length is not a multiple of four.
std::vector<std::uint8_t> queueMessage(std::uint32_t id, std::uint32_t mark, std::size_t payloadBytes) {
    std::vector<std::uint8_t> buffer(MNL_SOCKET_BUFFER_SIZE);
    nlmsghdr* header = mnl_nlmsg_put_header(buffer.data());
    header->nlmsg_type = (NFNL_SUBSYS_QUEUE << 8) | NFQNL_MSG_PACKET;
    auto* general = static_cast<nfgenmsg*>(mnl_nlmsg_put_extra_header(header, sizeof(nfgenmsg)));
    general->nfgen_family = AF_INET;
    nfqnl_msg_packet_hdr packetHeader{};
    packetHeader.packet_id = htonl(id);
    packetHeader.hook = 3;
    mnl_attr_put(header, NFQA_PACKET_HDR, sizeof packetHeader, &packetHeader);
    mnl_attr_put_u32(header, NFQA_MARK, htonl(mark));
    const std::vector<std::uint8_t> payload(payloadBytes, 0x45);
    mnl_attr_put(header, NFQA_PAYLOAD, payload.size(), payload.data());
    header->nlmsg_len -= static_cast<std::uint32_t>(MNL_ALIGN(payloadBytes) - payloadBytes);
    buffer.resize(header->nlmsg_len);
    return buffer;
}

TEST(NetfilterQueue, ReadsAnUnpaddedLastMessageAndStopsAtItsEnd) {
    for (const std::size_t payloadBytes : {61u, 62u, 63u, 64u}) {
        const auto datagram = queueMessage(7, 0x10000000, payloadBytes);
        ASSERT_NE(datagram.size() % 4 == 0, payloadBytes % 4 != 0);
        std::vector<QueuedPacket> packets;
        readQueuedPackets(datagram, packets);
        ASSERT_EQ(packets.size(), 1u) << payloadBytes;
        EXPECT_EQ(packets[0].id, 7u);
        EXPECT_EQ(packets[0].hook, 3);
        EXPECT_EQ(packets[0].mark, 0x10000000u);
        EXPECT_EQ(packets[0].length, payloadBytes);
        EXPECT_EQ(packets[0].bytes[0], 0x45);
    }
    // A message cut short by the reader's buffer is not read.
    auto cut = queueMessage(8, 0, 200);
    cut.resize(cut.size() - 40);
    std::vector<QueuedPacket> packets;
    readQueuedPackets(cut, packets);
    EXPECT_TRUE(packets.empty());
}

TEST(NetfilterRules, QueueFailsOpenAndCutFlowsStayCutBothWays) {
    const std::string flows = flowRulesText({7600, 2});
    for (const char* chain : {"LODESTAR-FLOW-OUT", "LODESTAR-FLOW-IN"}) {
        const std::string prefix = std::string("-A ") + chain + " ";
        // The cut rule comes before anything that could let a packet through.
        const auto cut = flows.find(prefix + "-m connmark --mark 0x40000000/0x40000000 -j DROP");
        const auto queue = flows.find(prefix + "-p tcp --syn -j NFQUEUE");
        ASSERT_NE(cut, std::string::npos) << chain;
        ASSERT_NE(queue, std::string::npos) << chain;
        EXPECT_LT(cut, flows.find(prefix + "-m mark --mark"));
        // Only UDP skips the queue on its connection's mark; every SYN is queued.
        EXPECT_NE(flows.find(prefix + "-p udp -m connmark --mark"), std::string::npos);
        EXPECT_EQ(flows.find(prefix + "-m connmark --mark 0x10000000"), std::string::npos);
    }
    EXPECT_NE(flows.find("--queue-balance 7600:7601 --queue-cpu-fanout --queue-bypass"), std::string::npos);
    // Outbound before the nat table can rewrite the destination, inbound after.
    const auto mangle = flows.find("*mangle\n");
    const auto filter = flows.find("*filter\n");
    ASSERT_NE(mangle, std::string::npos);
    ASSERT_NE(filter, std::string::npos);
    const auto outJump = flows.find("-I OUTPUT 1 -j LODESTAR-FLOW-OUT");
    const auto inJump = flows.find("-I INPUT 1 -j LODESTAR-FLOW-IN");
    EXPECT_TRUE(mangle < outJump && outJump < filter);
    EXPECT_TRUE(filter < inJump);
    EXPECT_EQ(flowRulesText({7600, 1}).find("--queue-balance"), std::string::npos);
    EXPECT_NE(flowRulesText({7600, 1}).find("--queue-num 7600 --queue-bypass"), std::string::npos);

    const std::string packets = packetRulesText({7700, 2});
    EXPECT_NE(packets.find("-I INPUT 1 ! -i lo -j LODESTAR-PACKETS"), std::string::npos);
    EXPECT_NE(packets.find("-I OUTPUT 1 ! -o lo -j LODESTAR-PACKETS"), std::string::npos);
    EXPECT_NE(packets.find("--queue-balance 7700:7701 --queue-cpu-fanout --queue-bypass"), std::string::npos);
}

// With the packet matchers, an outbound flow is judged per socket and
// remote end: no mark an app can set lets a packet skip the queue, and the
// matchers decide before the queue; inbound flows keep the marks.
TEST(NetfilterRules, OutboundFlowsJudgedPerSocketTrustNoMark) {
    const ConnectionMarkBits marks{0x100, 0x200, 0x400};
    const std::string flows = flowRulesText({7600, 1}, marks, PacketMatcherPaths{"/pins/allowed", "/pins/dropped"});
    const auto outbound = flows.substr(0, flows.find("*filter\n"));
    const auto inbound = flows.substr(flows.find("*filter\n"));
    EXPECT_EQ(outbound.find("-m mark"), std::string::npos);
    EXPECT_EQ(outbound.find("--mark 0x100"), std::string::npos);
    const auto cut = outbound.find("-A LODESTAR-FLOW-OUT -m connmark --mark 0x400/0x400 -j DROP");
    const auto dropped = outbound.find("-A LODESTAR-JUDGED-OUT -m bpf --object-pinned /pins/dropped -j DROP");
    const auto allowed = outbound.find("-A LODESTAR-JUDGED-OUT -m bpf --object-pinned /pins/allowed -j RETURN");
    const auto queue = outbound.find("-A LODESTAR-JUDGED-OUT -j NFQUEUE");
    ASSERT_NE(cut, std::string::npos);
    ASSERT_NE(queue, std::string::npos);
    EXPECT_TRUE(cut < allowed && allowed < dropped && dropped < queue);
    // Replies of inbound UDP flows are not judged as outbound flows.
    EXPECT_NE(outbound.find("-p udp -m conntrack --ctdir ORIGINAL -g LODESTAR-JUDGED-OUT"), std::string::npos);
    EXPECT_NE(inbound.find("-m mark --mark 0x200/0x200"), std::string::npos);
    EXPECT_NE(inbound.find("-m connmark --mark 0x400/0x400 -j DROP"), std::string::npos);
}

TEST(ConnectionMarkBits, AreThreeBitsOfAHexadecimalMask) {
    struct Case {
        const char* text;
        std::optional<ConnectionMarkBits> expected;
    };
    const Case cases[] = {
        {"0x70000000", ConnectionMarkBits{0x10000000, 0x20000000, 0x40000000}},
        {"0X8000A000", ConnectionMarkBits{0x2000, 0x8000, 0x80000000}},
        {"0x7", ConnectionMarkBits{1, 2, 4}},
        {"0x3", std::nullopt},           // two bits
        {"0xF", std::nullopt},           // four bits
        {"0x0", std::nullopt},
        {"112", std::nullopt},           // not hexadecimal
        {"0x7g", std::nullopt},
        {"0x", std::nullopt},
        {"0x1000000007", std::nullopt},  // wider than a mark
    };
    for (const Case& c : cases) EXPECT_EQ(connectionMarkBitsFromText(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace lodestar
