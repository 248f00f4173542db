#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>

#include "platform/content_filter/linux/host_names/dns_answer_parser.h"
#include "platform/system/clock.h"

namespace lodestar {

// An IPv4 or IPv6 address and a UDP port, as a packet carries them.
struct DnsEndpoint {
    std::uint8_t family = 0;                 // 4 or 6
    std::array<std::uint8_t, 16> address{};  // IPv4: the first 4 bytes, the rest zero
    std::uint16_t port = 0;

    friend bool operator==(const DnsEndpoint&, const DnsEndpoint&) = default;
    friend auto operator<=>(const DnsEndpoint&, const DnsEndpoint&) = default;
};

// A query as it left this host, or the query an answer claims to answer:
// the answer's destination is the client and its source the server.
struct DnsExchange {
    DnsEndpoint client;
    DnsEndpoint server;
    DnsQuery query;

    friend bool operator==(const DnsExchange&, const DnsExchange&) = default;
    friend auto operator<=>(const DnsExchange&, const DnsExchange&) = default;
};

// A stub resolver gives up on an attempt after a few seconds (5 by
// default) and a later answer helps no app; the window covers one attempt
// with room to spare, and bounds how long a forger has to guess.
inline constexpr std::uint64_t dnsQueryWindowNanoseconds = 10'000'000'000;
// Far above what a busy host has in flight within the window; it bounds the
// memory a local flood of queries can take (names are at most 253 bytes).
inline constexpr std::size_t dnsMaxPendingQueries = 4096;

struct DnsQueryTrackerLimits {
    std::uint64_t windowNanoseconds = dnsQueryWindowNanoseconds;
    // Past it, the query that would expire soonest goes.
    std::size_t maximumPending = dnsMaxPendingQueries;

    friend bool operator==(const DnsQueryTrackerLimits&, const DnsQueryTrackerLimits&) = default;
};

// What became of the queries; every one that left unanswered is counted by why.
struct DnsQueryTrackerCounters {
    std::uint64_t noted = 0;     // began waiting for an answer
    std::uint64_t repeated = 0;  // sent again while waiting (a retry): its window started over
    std::uint64_t answered = 0;  // consumed by the answer that matched
    std::uint64_t expired = 0;   // no answer within the window
    std::uint64_t evicted = 0;   // pushed out unanswered to stay within maximumPending

    friend bool operator==(const DnsQueryTrackerCounters&, const DnsQueryTrackerCounters&) = default;
};

// The DNS queries this host sent that still wait for their answer. An
// answer is believed only when everything about it matches one: it comes
// from the address and port the query went to, goes to the address and
// port the query came from, and repeats its transaction id and question.
// The match consumes the query, so a second answer finds nothing. A forger
// off the path must then guess port and id within the window, as it must
// to fool the resolver itself.
//
// Thread-safe; one non-recursive lock, never held while calling out. Time
// is the injected clock's monotonic uptime. Each call costs a look-up
// logarithmic in the entries held (at most maximumPending), and the same
// again for each expired query it clears.
class DnsQueryTracker {
public:
    explicit DnsQueryTracker(std::shared_ptr<const Clock> clock, DnsQueryTrackerLimits limits = {});

    // Starts the query's window; the same query again starts it over.
    void noteQuery(const DnsExchange& query);

    // True when answer matches a query still in its window, which is then
    // forgotten; false for anything else.
    bool takeAnswer(const DnsExchange& answer);

    // Queries held, expired ones included until the next call clears them.
    std::size_t pending() const;

    DnsQueryTrackerCounters counters() const;

    const DnsQueryTrackerLimits& limits() const { return limits_; }

private:
    // The keys of entries_ by expiry, soonest first (a map's keys stay put).
    // The window is the same for all and the clock never runs backwards, so
    // the order of noting is the order of expiry, and a retry moves to the back.
    using Order = std::list<const DnsExchange*>;
    struct Entry {
        std::uint64_t expiresAt = 0;  // uptime, nanoseconds
        Order::iterator place;
    };
    using Entries = std::map<DnsExchange, Entry>;

    // Forgets what has expired. The caller holds lock_.
    void expireLocked(std::uint64_t now);
    // The caller holds lock_.
    void eraseLocked(Entries::iterator entry);

    std::shared_ptr<const Clock> clock_;
    DnsQueryTrackerLimits limits_;
    mutable std::mutex lock_;
    Entries entries_;
    Order order_;
    DnsQueryTrackerCounters counters_;
};

}  // namespace lodestar
