#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "platform/content_filter/linux/host_names/dns_answer_parser.h"
#include "platform/content_filter/linux/host_names/dns_query_tracker.h"
#include "platform/content_filter/linux/host_names/host_name_cache.h"
#include "platform/system/unified_log.h"

namespace lodestar {

// What the listener saw; drops are counted by cause, never silent.
struct DnsListenerCounters {
    std::uint64_t packets = 0;          // passed the kernel filter
    std::uint64_t queries = 0;          // queries this host sent, handed to the query tracker
    std::uint64_t answers = 0;          // answers to those queries, parsed and handed to the cache
    std::uint64_t unsolicited = 0;      // answers to no query waiting for one: forged, late or repeated
    std::uint64_t notForThisHost = 0;   // broadcast, multicast or another host's
    std::uint64_t otherDirection = 0;   // a query arriving or an answer leaving, such as the second copy
                                        // loopback shows of each packet
    std::uint64_t malformedPacket = 0;  // IP or UDP header short, inconsistent or not UDP from or to port 53
    std::uint64_t fragments = 0;        // IPv4 fragments; IPv6 with any extension header
    std::uint64_t oversized = 0;        // larger than the receive buffer
    std::uint64_t unparsable = 0;       // a DNS message the parser refused: an error response, or not a
                                        // standard query with one question
    std::uint64_t receiveErrors = 0;

    friend bool operator==(const DnsListenerCounters&, const DnsListenerCounters&) = default;
};

// Reads the DNS queries this host sends and the answers it receives over
// UDP (IPv4 and IPv6, every interface including loopback, where local
// resolvers answer apps) from a packet socket, and feeds the cache the
// answers to those queries only. A packet socket sees arriving packets
// before the firewall judges them, so an answer nobody asked for (a
// stranger's forgery, or anything arriving while the host is cut off) must
// name nothing; the query tracker decides which answers were asked for. A
// query sees the socket only once the firewall let it leave. A packet
// socket sees only the network namespace it was opened in.
//
// Needs CAP_NET_RAW. Without it, start reports why and the observer runs
// without names.
class DnsAnswerListener {
public:
    // Called on the listener's thread after each answer reaches the cache.
    using AnswerObserver = std::function<void(const DnsAnswer&)>;

    // Without a query tracker, the listener makes one with the default
    // limits on the cache's clock.
    DnsAnswerListener(std::shared_ptr<HostNameCache> cache, Logger logger, AnswerObserver observer = {},
                      std::shared_ptr<DnsQueryTracker> queries = nullptr);
    ~DnsAnswerListener();
    DnsAnswerListener(const DnsAnswerListener&) = delete;
    DnsAnswerListener& operator=(const DnsAnswerListener&) = delete;

    // Opens the socket in the calling thread's network namespace and starts
    // the reading thread. Nothing when listening; otherwise the reason it is
    // not (also written to the log). Starting twice is a programming error.
    std::optional<std::string> start();
    // Stops promptly and joins the thread; safe to call more than once.
    void stop();

    DnsListenerCounters counters() const;

    // Bytes the kernel may queue for the socket before it drops packets; a
    // query dropped here leaves its answer unsolicited.
    static constexpr int receiveBufferBytes = 1 << 20;

private:
    void run();
    void handlePacket(std::span<const std::uint8_t> packet, bool outgoing);

    std::shared_ptr<HostNameCache> cache_;
    std::shared_ptr<DnsQueryTracker> queries_;
    Logger logger_;
    AnswerObserver observer_;
    int socket_ = -1;
    int wake_ = -1;
    std::thread thread_;
    std::mutex lifecycleLock_;  // start and stop

    struct AtomicCounters {
        std::atomic<std::uint64_t> packets{0}, queries{0}, answers{0}, unsolicited{0}, notForThisHost{0},
            otherDirection{0}, malformedPacket{0}, fragments{0}, oversized{0}, unparsable{0}, receiveErrors{0};
    } counters_;
};

// One UDP datagram from or to port 53: its addresses, ports and payload.
struct DnsDatagram {
    DnsEndpoint source;
    DnsEndpoint destination;
    std::span<const std::uint8_t> payload;
};

// Finds the datagram in one IPv4 or IPv6 packet carrying UDP from or to
// port 53, as a packet socket hands it over (starting at the network
// header). Nothing for anything else; fragment is set for fragments and
// IPv6 extension headers.
std::optional<DnsDatagram> dnsDatagramOf(std::span<const std::uint8_t> packet, bool& fragment);

}  // namespace lodestar
