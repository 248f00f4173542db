#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

#include "platform/content_filter/linux/host_names/dns_answer_parser.h"
#include "platform/system/clock.h"

namespace lodestar {

struct HostNameCacheLimits {
    // Addresses remembered; past it the entry that expires soonest goes.
    std::size_t maximumAddresses = 16384;
    // CNAME links followed back from an address; a longer chain (or a loop)
    // labels nothing rather than a name the app did not ask for.
    std::size_t maximumChainLength = 8;
    // Apps connect right after the answer arrives, often with a TTL of 0 or
    // a few seconds, and a resolver's cache may hand the same answer out
    // again without a packet we see: every entry lives at least this long.
    std::uint32_t minimumLifetimeSeconds = 60;
    // A TTL of years is honest DNS but an address changes hands long
    // before: no entry lives longer than a day.
    std::uint32_t maximumLifetimeSeconds = 86400;

    friend bool operator==(const HostNameCacheLimits&, const HostNameCacheLimits&) = default;
};

// Which name the app looked up for an address, as learnt from the DNS
// answers this host received. The name is a label for the flow record
// only: anyone on the path can forge an answer, so nothing ever decides
// anything from it.
//
// Thread-safe; one non-recursive lock, held for a hash look-up on
// nameFor, and never while calling out. Time is the injected clock's
// monotonic uptime, so setting the wall clock moves no expiry.
class HostNameCache {
public:
    explicit HostNameCache(std::shared_ptr<const Clock> clock, HostNameCacheLimits limits = {});

    // Maps every A and AAAA address in the answer to the first name of its
    // CNAME chain (the question name when the chain reaches it). A later
    // answer for an address replaces the earlier one: that is the name the
    // app most recently asked for. The entry lives for the smallest TTL
    // along the chain, clamped to the limits.
    void add(const DnsAnswer& answer);

    // The name for an address of family AF_INET (4 bytes) or AF_INET6 (16
    // bytes); nothing when it is unknown, expired or the family is neither.
    std::optional<std::string> nameFor(int addressFamily, const void* addressBytes) const;

    // Entries held, expired ones included until an add clears them.
    std::size_t size() const;

    const HostNameCacheLimits& limits() const { return limits_; }
    const std::shared_ptr<const Clock>& clock() const { return clock_; }

private:
    struct Key {
        std::uint8_t family = 0;  // 4 or 6
        std::array<std::uint8_t, 16> bytes{};
        friend bool operator==(const Key&, const Key&) = default;
        friend auto operator<=>(const Key&, const Key&) = default;
    };
    struct KeyHash {
        std::uint64_t seed = 0;
        std::size_t operator()(const Key& key) const;
    };
    struct Entry {
        std::string name;
        std::uint64_t expiresAt = 0;  // uptime, nanoseconds
    };

    // Removes what has expired and, when full, the entry that expires
    // soonest. The caller holds lock_.
    void makeRoomLocked(std::uint64_t now);

    std::shared_ptr<const Clock> clock_;
    HostNameCacheLimits limits_;
    mutable std::mutex lock_;
    std::unordered_map<Key, Entry, KeyHash> entries_;
    std::set<std::pair<std::uint64_t, Key>> byExpiry_;
};

}  // namespace lodestar
