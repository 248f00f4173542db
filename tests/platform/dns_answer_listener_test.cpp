#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/capability.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/content_filter/linux/host_names/dns_answer_listener.h"
#include "tests/support/dns_message_builder.h"

namespace lodestar {
namespace {

using testing::DnsMessageBuilder;
using namespace std::chrono_literals;

// Runs body on a thread of its own in a network namespace made for it, with
// loopback up; the namespace goes away with the thread and its sockets.
// The listener's thread, started from body, inherits it.
void inFreshNetworkNamespace(const std::function<void()>& body) {
    // unshare moves only the calling thread, so the rest of the test process keeps its network.
    // The join lets body capture the caller's locals by reference. A fatal assertion or skip in
    // body returns from body alone, and the code after this call still runs.
    std::thread([&] {
        if (::unshare(CLONE_NEWNET) != 0) {
            ADD_FAILURE() << "unshare(CLONE_NEWNET): " << std::strerror(errno);
            return;
        }
        const int control = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ifreq request{};
        std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
        // The flags are read first and IFF_UP is added to them, so the flags already set are
        // written back unchanged. The comma expression sets the bit before the second ioctl takes
        // the request. A new namespace starts with loopback down, and nothing could be delivered
        // without this step.
        const bool up = control >= 0 && ::ioctl(control, SIOCGIFFLAGS, &request) == 0 &&
                        (request.ifr_flags |= IFF_UP, ::ioctl(control, SIOCSIFFLAGS, &request) == 0);
        if (control >= 0) ::close(control);
        if (!up) {
            ADD_FAILURE() << "bringing loopback up: " << std::strerror(errno);
            return;
        }
        body();
    }).join();
}

using Bytes = std::vector<std::uint8_t>;

// A UDP socket bound to a port of a loopback address: a resolver's on port
// 53, a stub's on another. 127.0.0.1 unless told another IPv4 address.
class LoopbackSocket {
public:
    // The port and IPv4 address come in host byte order and are stored in network order. The
    // constructor does not report failure: a test must check bound() before it uses the socket,
    // for instance because port 53 is already taken at that address.
    LoopbackSocket(int family, std::uint16_t port, std::uint32_t v4 = INADDR_LOOPBACK) {
        if (family == AF_INET) {
            auto* address = reinterpret_cast<sockaddr_in*>(&address_);
            address->sin_family = AF_INET;
            address->sin_port = htons(port);
            address->sin_addr.s_addr = htonl(v4);
        } else {
            auto* address = reinterpret_cast<sockaddr_in6*>(&address_);
            address->sin6_family = AF_INET6;
            address->sin6_port = htons(port);
            address->sin6_addr = in6addr_loopback;
        }
        fd_ = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        // The size of the whole sockaddr_storage is passed for both families; Linux accepts a
        // length larger than the family needs.
        bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<const sockaddr*>(&address_), sizeof address_) == 0;
    }
    ~LoopbackSocket() {
        if (fd_ >= 0) ::close(fd_);
    }
    // The destructor closes fd_, so a copy would close the same descriptor twice.
    LoopbackSocket(const LoopbackSocket&) = delete;
    LoopbackSocket& operator=(const LoopbackSocket&) = delete;

    bool bound() const { return bound_; }

    // Sends message to to's socket and waits (bounded) until it arrives
    // there. The packet socket saw a packet before the socket it is for, so
    // the listener reads the packets in the order they were delivered.
    [[nodiscard]] bool deliver(const Bytes& message, LoopbackSocket& to) const {
        // The datagram leaves from the address and port this socket is bound to, which is how a
        // test chooses the source the listener sees.
        const ssize_t sent = ::sendto(fd_, message.data(), message.size(), 0,
                                      reinterpret_cast<const sockaddr*>(&to.address_), sizeof to.address_);
        if (sent != static_cast<ssize_t>(message.size())) {
            ADD_FAILURE() << "sendto: " << std::strerror(errno);
            return false;
        }
        pollfd readable{to.fd_, POLLIN, 0};
        std::uint8_t buffer[2048];
        // The wait ends after 20 seconds, so a lost datagram fails the test instead of hanging it.
        // recv also empties the receiving socket; otherwise the next deliver would find this
        // datagram still there and return before its own had arrived.
        if (::poll(&readable, 1, 20'000) != 1 || ::recv(to.fd_, buffer, sizeof buffer, 0) < 0) {
            ADD_FAILURE() << "the datagram did not arrive: " << std::strerror(errno);
            return false;
        }
        return true;
    }

private:
    sockaddr_storage address_{};
    int fd_ = -1;
    bool bound_ = false;
};

// Counts the answers the listener hands on, for a test to wait for.
struct AnswerWaiter {
    // Guards answers, which the observer changes while the test thread waits on it.
    std::mutex lock;
    std::condition_variable changed;
    int answers = 0;

    DnsAnswerListener::AnswerObserver observer() {
        // The function keeps a pointer to this waiter, so the waiter has to outlive the listener
        // that calls it. In ListenerTest it is a member of the fixture, while the listeners are
        // locals of the test bodies.
        return [this](const DnsAnswer&) {
            const std::lock_guard held(lock);
            ++answers;
            changed.notify_all();
        };
    }
    // The count is a total since the waiter was made, not a number of further answers. Answers
    // that came before the call are counted too, because the condition is checked before the first
    // wait. Returns false if 20 seconds pass first.
    bool waitFor(int count) {
        std::unique_lock held(lock);
        return changed.wait_for(held, 20s, [&] { return answers >= count; });
    }
};

// Together, high and low write a 16-bit field in network byte order: 40000 is 0x9C40, so high
// gives 0x9C and low gives 0x40. Bits above the sixteenth are dropped.
std::uint8_t high(std::size_t value) { return static_cast<std::uint8_t>(value >> 8); }
std::uint8_t low(std::size_t value) { return static_cast<std::uint8_t>(value); }

Bytes udp(std::uint16_t sourcePort, std::uint16_t destinationPort, const Bytes& payload) {
    // The UDP length covers its own 8-byte header: 5 bytes of payload give 13. The checksum is
    // left at 0, and the cases below still expect such datagrams to be found.
    const std::size_t size = 8 + payload.size();
    Bytes out{high(sourcePort), low(sourcePort), high(destinationPort), low(destinationPort),
              high(size),       low(size),       0,                     0};
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// An IPv4 packet around transport: options of optionWords 32-bit words,
// the flags-and-offset field as given.
Bytes ipv4(std::array<std::uint8_t, 4> source, std::array<std::uint8_t, 4> destination, const Bytes& transport,
           std::size_t optionWords = 0, std::uint16_t fragmentField = 0, std::uint8_t protocol = 17) {
    // The header length goes into the low four bits of the first byte as a count of 32-bit words.
    // Two option words give 0x47 and a header of 28 bytes. Four bits hold at most 15, so
    // optionWords may not exceed 10.
    const std::size_t headerSize = 20 + 4 * optionWords;
    const std::size_t total = headerSize + transport.size();
    Bytes out{static_cast<std::uint8_t>(0x40 | (5 + optionWords)), 0, high(total), low(total), 0, 0,
              high(fragmentField), low(fragmentField), 64, protocol, 0, 0};
    out.insert(out.end(), source.begin(), source.end());
    out.insert(out.end(), destination.begin(), destination.end());
    out.resize(headerSize, 1);  // options: no-ops
    out.insert(out.end(), transport.begin(), transport.end());
    return out;
}

Bytes ipv6(std::array<std::uint8_t, 16> source, std::array<std::uint8_t, 16> destination, const Bytes& transport,
           std::uint8_t next = 17) {
    // Unlike the IPv4 total length, this length leaves out the 40-byte header: a UDP datagram of
    // 13 bytes is written as 13 here, but as 33 in an IPv4 packet without options.
    Bytes out{0x60, 0, 0, 0, high(transport.size()), low(transport.size()), next, 64};
    out.insert(out.end(), source.begin(), source.end());
    out.insert(out.end(), destination.begin(), destination.end());
    out.insert(out.end(), transport.begin(), transport.end());
    return out;
}

// What dnsDatagramOf found, payload copied out.
struct Found {
    DnsEndpoint source, destination;
    Bytes payload;
    friend bool operator==(const Found&, const Found&) = default;
};

TEST(DnsDatagram, FindsAddressesPortsAndPayloadOfUdpFromOrToPort53) {
    const std::array<std::uint8_t, 4> stub4{192, 0, 2, 10}, resolver4{192, 0, 2, 53};
    const std::array<std::uint8_t, 16> stub6{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10};
    const std::array<std::uint8_t, 16> resolver6{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x53};
    const Bytes payload{0xAB, 0xCD, 1, 2, 3};
    const DnsEndpoint stubV4{4, {192, 0, 2, 10}, 40000}, resolverV4{4, {192, 0, 2, 53}, 53};
    const DnsEndpoint stubV6{6, stub6, 40000}, resolverV6{6, resolver6, 53};
    // The padding lies outside the lengths in the IP header, so a payload that ended in 0xEE would
    // show that the packet's size was used instead of those lengths.
    const auto padded = [](Bytes packet) {
        packet.resize(packet.size() + 6, 0xEE);  // what a link pads a short frame with
        return packet;
    };
    // The argument at is the offset of the UDP header, 20 after a plain IPv4 header and 40 after
    // an IPv6 one; the length field is its fifth and sixth byte.
    const auto withUdpLength = [](Bytes packet, std::size_t at, std::size_t length) {
        packet[at + 4] = high(length);
        packet[at + 5] = low(length);
        return packet;
    };
    struct Case {
        const char* what;
        Bytes packet;
        std::optional<Found> expected;
        bool fragment;
    };
    // The UDP length decides where the payload ends, within what the IP header allows. Length 10
    // leaves 10 - 8 = 2 payload bytes, 14 is one more than the 13 present, and 7 does not even
    // cover the header. In the IPv4 fragment field, 0x4000 only forbids fragmenting, 0x2000 says
    // more fragments follow, and 0x0001 is a non-zero offset; the last two make a fragment, even
    // though port 53 can be read from the bytes.
    const std::vector<Case> cases = {
        {"an IPv4 query", ipv4(stub4, resolver4, udp(40000, 53, payload)), Found{stubV4, resolverV4, payload}, false},
        {"an IPv4 answer past options", ipv4(resolver4, stub4, udp(53, 40000, payload), 2),
         Found{resolverV4, stubV4, payload}, false},
        {"don't-fragment is no fragment", ipv4(resolver4, stub4, udp(53, 40000, payload), 0, 0x4000),
         Found{resolverV4, stubV4, payload}, false},
        {"padding after the IPv4 packet", padded(ipv4(resolver4, stub4, udp(53, 40000, payload))),
         Found{resolverV4, stubV4, payload}, false},
        {"an IPv6 query", ipv6(stub6, resolver6, udp(40000, 53, payload)), Found{stubV6, resolverV6, payload}, false},
        {"an IPv6 answer, padded", padded(ipv6(resolver6, stub6, udp(53, 40000, payload))),
         Found{resolverV6, stubV6, payload}, false},
        {"a UDP length shorter than the IP payload",
         withUdpLength(ipv4(resolver4, stub4, udp(53, 40000, payload)), 20, 10),
         Found{resolverV4, stubV4, {0xAB, 0xCD}}, false},
        {"an IPv4 first fragment", ipv4(resolver4, stub4, udp(53, 40000, payload), 0, 0x2000), std::nullopt, true},
        {"an IPv4 later fragment", ipv4(resolver4, stub4, udp(53, 40000, payload), 0, 0x0001), std::nullopt, true},
        {"an IPv6 fragment header", ipv6(resolver6, stub6, udp(53, 40000, payload), 44), std::nullopt, true},
        {"neither port 53", ipv4(resolver4, stub4, udp(5353, 40000, payload)), std::nullopt, false},
        {"TCP", ipv4(resolver4, stub4, udp(53, 40000, payload), 0, 0, 6), std::nullopt, false},
        {"IPv6 TCP", ipv6(resolver6, stub6, udp(53, 40000, payload), 6), std::nullopt, false},
        {"a UDP length past the IPv4 payload",
         withUdpLength(ipv4(resolver4, stub4, udp(53, 40000, payload)), 20, 14), std::nullopt, false},
        {"a UDP length under its header", withUdpLength(ipv6(resolver6, stub6, udp(53, 40000, payload)), 40, 7),
         std::nullopt, false},
        {"an IPv4 total length past the packet",
         [&] {
             // The header still says 20 + 13 = 33 bytes, but 32 are left.
             Bytes packet = ipv4(resolver4, stub4, udp(53, 40000, payload));
             packet.pop_back();
             return packet;
         }(),
         std::nullopt, false},
        {"an IPv6 payload length past the packet",
         [&] {
             // The header still promises 13 bytes after itself, but 12 are left.
             Bytes packet = ipv6(resolver6, stub6, udp(53, 40000, payload));
             packet.pop_back();
             return packet;
         }(),
         std::nullopt, false},
        {"an IPv4 header length under 20",
         [&] {
             Bytes packet = ipv4(resolver4, stub4, udp(53, 40000, payload));
             // Version 4 with a length of 4 words is 16 bytes, less than the fixed part of the
             // header.
             packet[0] = 0x44;
             return packet;
         }(),
         std::nullopt, false},
        {"no UDP header", ipv4(resolver4, stub4, {0, 53, 0x9C}), std::nullopt, false},
        {"version 5", {0x50, 0, 0, 20}, std::nullopt, false},
        {"empty", {}, std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts as the opposite of the expected value, so the check fails if dnsDatagramOf leaves
        // the flag unwritten on some path.
        bool fragment = !c.fragment;
        const auto datagram = dnsDatagramOf(c.packet, fragment);
        std::optional<Found> found;
        if (datagram) {
            found = Found{datagram->source, datagram->destination,
                          Bytes(datagram->payload.begin(), datagram->payload.end())};
        }
        EXPECT_EQ(found, c.expected);
        EXPECT_EQ(fragment, c.fragment);
    }
}

struct ListenerTest : ::testing::Test {
    void SetUp() override {
        // Making a network namespace and opening a packet socket both need privileges. A skip in
        // SetUp keeps the test body from running.
        if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    }
    // The cache and the query tracker share this clock and no test here advances it, so nothing
    // expires however slowly a test runs.
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<HostNameCache> cache = std::make_shared<HostNameCache>(clock);
    std::shared_ptr<DnsQueryTracker> queries = std::make_shared<DnsQueryTracker>(clock);
    std::shared_ptr<CapturingLogSink> log = std::make_shared<CapturingLogSink>();
    AnswerWaiter waiter;
};

// Each forgery differs from the true answer in one respect: it comes too early or too late, or has
// another id, name, type, source address or destination port. All of them carry the same forged
// address, so a single lookup at the end shows whether one was believed.
TEST_F(ListenerTest, LearnsNamesOnlyFromAnswersToQueriesThisHostSent) {
    const std::array<std::uint8_t, 4> learnt{198, 51, 100, 10};
    const std::array<std::uint8_t, 4> forged{198, 51, 100, 66};
    const std::array<std::uint8_t, 4> sentinel{198, 51, 100, 20};
    inFreshNetworkNamespace([&] {
        DnsAnswerListener listener(cache, Logger("test", "dns", log), waiter.observer(), queries);
        // An empty result means success; otherwise start returns the reason. It comes before the
        // first datagram, since the counters below include all of them from the first on.
        ASSERT_EQ(listener.start(), std::nullopt);
        LoopbackSocket resolver(AF_INET, 53);
        LoopbackSocket impostor(AF_INET, 53, INADDR_LOOPBACK + 1);  // 127.0.0.2
        LoopbackSocket stranger(AF_INET, 5353);
        LoopbackSocket stub(AF_INET, 40000);
        LoopbackSocket otherStub(AF_INET, 40001);
        ASSERT_TRUE(resolver.bound() && impostor.bound() && stranger.bound() && stub.bound() && otherStub.bound())
            << std::strerror(errno);

        const Bytes query = DnsMessageBuilder().asQuery().id(0x4242).question("Mail.Example.com").bytes();
        const Bytes answer = DnsMessageBuilder()
                                 .id(0x4242)
                                 .question("Mail.Example.com")
                                 .cname("mail.example.com", 300, "mx.edge.example.net")
                                 .a("mx.edge.example.net", 300, learnt)
                                 .bytes();
        // Makes a new message on each call, with the id and question of the real query. The
        // lower-case name is no obstacle to a match, as the parser lowers names, so a case that
        // changes nothing else is refused for its timing or its endpoints.
        const auto forgery = [&] { return DnsMessageBuilder().id(0x4242).question("mail.example.com"); };

        // Before the query: the answer itself is a forgery.
        ASSERT_TRUE(resolver.deliver(forgery().a("mail.example.com", 60, forged).bytes(), stub));
        // Neither port is 53: the kernel filter keeps it out.
        ASSERT_TRUE(stranger.deliver(forgery().a("mail.example.com", 60, forged).bytes(), stub));
        ASSERT_TRUE(stub.deliver(query, resolver));
        // Close to the query, but not its answer.
        ASSERT_TRUE(resolver.deliver(forgery().id(0x4243).a("mail.example.com", 60, forged).bytes(), stub));
        ASSERT_TRUE(
            resolver.deliver(forgery().question("mail.example.org").a("mail.example.org", 60, forged).bytes(), stub));
        ASSERT_TRUE(
            resolver.deliver(forgery().question("mail.example.com", 28).a("mail.example.com", 60, forged).bytes(), stub));
        ASSERT_TRUE(impostor.deliver(forgery().a("mail.example.com", 60, forged).bytes(), stub));
        ASSERT_TRUE(resolver.deliver(forgery().a("mail.example.com", 60, forged).bytes(), otherStub));
        // A query from port 53 and bytes that are no DNS message.
        ASSERT_TRUE(resolver.deliver(DnsMessageBuilder().asQuery().bytes(), stub));
        ASSERT_TRUE(resolver.deliver({0xde, 0xad}, stub));
        // The answer, then a second one to the same query: the query is spent.
        ASSERT_TRUE(resolver.deliver(answer, stub));
        ASSERT_TRUE(resolver.deliver(forgery().a("mail.example.com", 60, forged).bytes(), stub));
        // One more exchange, whose answer tells that everything before it was read.
        ASSERT_TRUE(stub.deliver(DnsMessageBuilder().asQuery().id(7).question("last.example.com").bytes(), resolver));
        ASSERT_TRUE(resolver.deliver(
            DnsMessageBuilder().id(7).question("last.example.com").a("last.example.com", 60, sentinel).bytes(), stub));
        // Two answers are accepted in all, the real one and the sentinel's. Stopping before the
        // second could leave earlier datagrams unread and the counters short.
        ASSERT_TRUE(waiter.waitFor(2));
        listener.stop();

        // The address belongs to mx.edge.example.net in the answer, but the cache gives the name
        // that was asked for at the start of the CNAME chain, in lower case.
        EXPECT_EQ(cache->nameFor(AF_INET, learnt.data()), "mail.example.com");
        EXPECT_EQ(cache->nameFor(AF_INET, sentinel.data()), "last.example.com");
        EXPECT_EQ(cache->nameFor(AF_INET, forged.data()), std::nullopt);
        DnsListenerCounters expected;
        // Fourteen datagrams are delivered, and the one from port 5353 never reaches the listener.
        // Of the 26 sightings, 13 fall to otherDirection; the rest are 2 queries, 2 answers, 7
        // unsolicited and 2 unparsable, which is 13 again.
        expected.packets = 26;  // loopback shows each of 13 datagrams leaving and arriving
        expected.queries = 2;
        expected.answers = 2;
        expected.unsolicited = 7;
        expected.otherDirection = 13;
        expected.unparsable = 2;
        EXPECT_EQ(listener.counters(), expected);
        DnsQueryTrackerCounters tracked;
        tracked.noted = 2;
        tracked.answered = 2;
        EXPECT_EQ(queries->counters(), tracked);
    });
    // Refused and unreadable datagrams are counted but not logged.
    EXPECT_EQ(log->entries(), std::vector<CapturingLogSink::Entry>{});
}

TEST_F(ListenerTest, LearnsNamesFromAnswersOverIPv6) {
    const std::array<std::uint8_t, 16> learnt{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10, 0x01};
    const std::array<std::uint8_t, 16> forged{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10, 0x66};
    inFreshNetworkNamespace([&] {
        DnsAnswerListener listener(cache, Logger("test", "dns", log), waiter.observer(), queries);
        ASSERT_EQ(listener.start(), std::nullopt);
        LoopbackSocket resolver(AF_INET6, 53);
        LoopbackSocket stub(AF_INET6, 40000);
        // The skip leaves only this lambda, which is enough because nothing follows it in the
        // test.
        if (!resolver.bound() || !stub.bound()) GTEST_SKIP() << "no IPv6 loopback: " << std::strerror(errno);
        const auto answer = [] { return DnsMessageBuilder().id(0x6666).question("v6.example.com", 28); };
        // Sent before the query with the same id and question as the true answer, so only the
        // order tells the two apart.
        ASSERT_TRUE(resolver.deliver(answer().aaaa("v6.example.com", 60, forged).bytes(), stub));
        ASSERT_TRUE(
            stub.deliver(DnsMessageBuilder().asQuery().id(0x6666).question("v6.example.com", 28).bytes(), resolver));
        ASSERT_TRUE(resolver.deliver(answer().aaaa("v6.example.com", 60, learnt).bytes(), stub));
        ASSERT_TRUE(waiter.waitFor(1));
        listener.stop();
        EXPECT_EQ(cache->nameFor(AF_INET6, learnt.data()), "v6.example.com");
        EXPECT_EQ(cache->nameFor(AF_INET6, forged.data()), std::nullopt);
        const DnsListenerCounters counters = listener.counters();
        EXPECT_EQ(counters.queries, 1u);
        EXPECT_EQ(counters.answers, 1u);
        EXPECT_EQ(counters.unsolicited, 1u);
    });
}

TEST_F(ListenerTest, WithoutTheRawNetworkCapabilityItSaysWhyAndRunsWithoutNames) {
    std::optional<std::string> reason;
    std::thread([&] {
        // Capabilities belong to the thread: only this one loses it.
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        // Version 3 splits each 64-bit capability set into two 32-bit words, so the kernel fills
        // two elements. The capability's number divided by 32 picks the element and the remainder
        // picks the bit.
        __user_cap_data_struct data[2]{};
        ASSERT_EQ(::syscall(SYS_capget, &header, data), 0);
        data[CAP_NET_RAW / 32].effective &= ~(1u << (CAP_NET_RAW % 32));
        // An assertion that fails in here ends only the thread's function; reason then stays empty
        // and the test also fails after the join.
        ASSERT_EQ(::syscall(SYS_capset, &header, data), 0);
        DnsAnswerListener listener(cache, Logger("test", "dns", log));
        reason = listener.start();
        // Stopping after a failed start has to be harmless.
        listener.stop();
    }).join();
    ASSERT_TRUE(reason.has_value());
    EXPECT_NE(reason->find(std::strerror(EPERM)), std::string::npos) << *reason;
    const auto entries = log->entries();
    // The failure is logged once, with the same text that start returned.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].level, LogLevel::error);
    EXPECT_EQ(entries[0].message, *reason);
}

// stop() has to end the listener although no packet comes to wake it, and a second call has to do
// nothing. The new namespace carries no other traffic, so the counters can be compared with zero.
TEST_F(ListenerTest, StopsWhileNothingArrives) {
    inFreshNetworkNamespace([&] {
        DnsAnswerListener listener(cache, Logger("test", "dns", log));
        ASSERT_EQ(listener.start(), std::nullopt);
        listener.stop();
        listener.stop();
        EXPECT_EQ(listener.counters(), DnsListenerCounters{});
    });
}

}  // namespace
}  // namespace lodestar
