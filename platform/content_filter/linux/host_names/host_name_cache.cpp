#include "platform/content_filter/linux/host_names/host_name_cache.h"

#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "platform/system/precondition.h"

namespace lodestar {
namespace {

constexpr std::uint64_t nanosecondsPerSecond = 1'000'000'000;

struct Binding {
    std::uint8_t family;
    std::array<std::uint8_t, 16> bytes;
    std::string name;
    std::uint32_t ttl;
};

// Follows CNAME links back from an address record's owner to the first name
// of its chain; nothing when the chain is longer than the limit (a loop is).
std::optional<Binding> bindingFor(const DnsAnswer& answer, const DnsRecord& address, std::size_t maximumChainLength) {
    const std::string* name = &address.owner;
    std::uint32_t ttl = address.ttl;
    for (std::size_t links = 0;; ++links) {
        const auto link = std::find_if(answer.records.begin(), answer.records.end(), [&](const DnsRecord& record) {
            return record.type == DnsRecordType::cname && record.target == *name;
        });
        if (link == answer.records.end()) break;
        if (links == maximumChainLength) return std::nullopt;
        name = &link->owner;
        ttl = std::min(ttl, link->ttl);
    }
    if (name->empty()) return std::nullopt;
    return Binding{static_cast<std::uint8_t>(address.type == DnsRecordType::a ? 4 : 6), address.address, *name, ttl};
}

std::uint64_t randomSeed() {
    std::random_device device;
    return static_cast<std::uint64_t>(device()) << 32 | device();
}

}  // namespace

// Addresses come from strangers' answers; a per-process seed keeps them from
// choosing colliding buckets.
std::size_t HostNameCache::KeyHash::operator()(const Key& key) const {
    std::uint64_t high = 0;
    std::uint64_t low = 0;
    std::memcpy(&high, key.bytes.data(), 8);
    std::memcpy(&low, key.bytes.data() + 8, 8);
    std::uint64_t value = seed ^ key.family;
    for (const std::uint64_t word : {high, low}) {
        value ^= word;
        value *= 0x9E3779B97F4A7C15ull;
        value ^= value >> 29;
    }
    return static_cast<std::size_t>(value);
}

HostNameCache::HostNameCache(std::shared_ptr<const Clock> clock, HostNameCacheLimits limits)
    : clock_(std::move(clock)), limits_(limits), entries_(0, KeyHash{randomSeed()}) {
    precondition(clock_ != nullptr, "the host-name cache needs a clock");
    precondition(limits_.maximumAddresses > 0, "the host-name cache holds at least one address");
    precondition(limits_.minimumLifetimeSeconds <= limits_.maximumLifetimeSeconds,
                 "the host-name cache's minimum lifetime is within its maximum");
    entries_.reserve(limits_.maximumAddresses);
}

void HostNameCache::add(const DnsAnswer& answer) {
    // Names are worked out and copied before the lock, so a look-up waits
    // only for the map's own updates.
    std::vector<Binding> bindings;
    for (const DnsRecord& record : answer.records) {
        if (record.type == DnsRecordType::cname) continue;
        if (auto binding = bindingFor(answer, record, limits_.maximumChainLength)) {
            bindings.push_back(std::move(*binding));
        }
    }
    if (bindings.empty()) return;

    const std::uint64_t now = clock_->uptimeNanoseconds();
    const std::lock_guard held(lock_);
    for (Binding& binding : bindings) {
        const std::uint32_t lifetime =
            std::clamp(binding.ttl, limits_.minimumLifetimeSeconds, limits_.maximumLifetimeSeconds);
        const std::uint64_t expiresAt = now + lifetime * nanosecondsPerSecond;
        const Key key{binding.family, binding.bytes};
        if (const auto found = entries_.find(key); found != entries_.end()) {
            byExpiry_.erase({found->second.expiresAt, key});
            found->second = Entry{std::move(binding.name), expiresAt};
        } else {
            makeRoomLocked(now);
            entries_.emplace(key, Entry{std::move(binding.name), expiresAt});
        }
        byExpiry_.emplace(expiresAt, key);
    }
}

void HostNameCache::makeRoomLocked(std::uint64_t now) {
    while (!byExpiry_.empty() &&
           (byExpiry_.begin()->first <= now || entries_.size() >= limits_.maximumAddresses)) {
        entries_.erase(byExpiry_.begin()->second);
        byExpiry_.erase(byExpiry_.begin());
    }
}

std::optional<std::string> HostNameCache::nameFor(int addressFamily, const void* addressBytes) const {
    if (addressBytes == nullptr) return std::nullopt;
    Key key;
    if (addressFamily == AF_INET) {
        key.family = 4;
        std::memcpy(key.bytes.data(), addressBytes, 4);
    } else if (addressFamily == AF_INET6) {
        key.family = 6;
        std::memcpy(key.bytes.data(), addressBytes, 16);
    } else {
        return std::nullopt;
    }
    const std::uint64_t now = clock_->uptimeNanoseconds();
    const std::lock_guard held(lock_);
    const auto found = entries_.find(key);
    if (found == entries_.end() || found->second.expiresAt <= now) return std::nullopt;
    return found->second.name;
}

std::size_t HostNameCache::size() const {
    const std::lock_guard held(lock_);
    return entries_.size();
}

}  // namespace lodestar
