#include "platform/content_filter/linux/netfilter/judged_flows.h"

#include <netinet/in.h>

#include <string_view>

namespace lodestar {

std::size_t FlowKeyHash::operator()(const FlowKey& key) const noexcept {
    std::size_t hash = std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char*>(key.local.bytes.data()), key.local.bytes.size()));
    const auto mix = [&hash](std::size_t value) { hash ^= value + 0x9e3779b97f4a7c15ULL + (hash << 6) + (hash >> 2); };
    mix(std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char*>(key.remote.bytes.data()), key.remote.bytes.size())));
    mix((static_cast<std::size_t>(key.localPort) << 16) | key.remotePort);
    mix((static_cast<std::size_t>(key.protocol) << 8) | static_cast<std::size_t>(key.direction) |
        (static_cast<std::size_t>(key.local.family) << 16));
    return hash;
}

FlowKey flowKeyOf(const FlowPacket& packet, NETrafficDirection direction) {
    FlowKey key;
    key.direction = direction;
    key.protocol = packet.protocol;
    const bool outbound = direction == NETrafficDirection::outbound;
    key.local = outbound ? packet.source : packet.destination;
    key.localPort = outbound ? packet.sourcePort : packet.destinationPort;
    key.remote = outbound ? packet.destination : packet.source;
    key.remotePort = outbound ? packet.destinationPort : packet.sourcePort;
    return key;
}

std::uint64_t JudgedFlows::lifetimeOf(const FlowKey& key) {
    return key.protocol == IPPROTO_TCP ? tcpLifetimeNanoseconds : udpLifetimeNanoseconds;
}

std::unordered_map<FlowKey, JudgedFlows::Entry, FlowKeyHash>::iterator JudgedFlows::liveEntry(
    const FlowKey& key, std::uint64_t now, std::uint64_t instance) {
    const auto found = entries_.find(key);
    if (found == entries_.end()) return found;
    const std::uint64_t remembered = found->second.instance;
    const bool otherInstance = remembered != 0 && instance != 0 && remembered != instance;
    if (now >= found->second.expiresAt || otherInstance) {
        oldestFirst_.erase(found->second.age);
        entries_.erase(found);
        return entries_.end();
    }
    return found;
}

void JudgedFlows::store(const FlowKey& key, NEFilterNewFlowVerdict verdict, std::uint64_t now,
                        std::uint64_t instance) {
    if (const auto found = entries_.find(key); found != entries_.end()) {
        oldestFirst_.erase(found->second.age);
        entries_.erase(found);
    }
    while (entries_.size() >= capacity_) {
        entries_.erase(oldestFirst_.front());
        oldestFirst_.pop_front();
    }
    oldestFirst_.push_back(key);
    entries_.emplace(key, Entry{verdict, now + lifetimeOf(key), instance, std::prev(oldestFirst_.end())});
}

void JudgedFlows::remember(const FlowKey& key, NEFilterNewFlowVerdict verdict, std::uint64_t now,
                           std::uint64_t instance) {
    if (capacity_ == 0) return;
    std::lock_guard guard(lock_);
    store(key, verdict, now, instance);
}

NEFilterNewFlowVerdict JudgedFlows::settle(const FlowKey& key, NEFilterNewFlowVerdict verdict, std::uint64_t now,
                                           std::uint64_t instance) {
    if (capacity_ == 0) return verdict;
    std::lock_guard guard(lock_);
    const auto found = liveEntry(key, now, instance);
    if (found != entries_.end() && found->second.verdict == NEFilterNewFlowVerdict::drop) {
        return NEFilterNewFlowVerdict::drop;
    }
    store(key, verdict, now, instance);
    return verdict;
}

std::optional<NEFilterNewFlowVerdict> JudgedFlows::verdictFor(const FlowKey& key, std::uint64_t now,
                                                             std::uint64_t instance) {
    std::lock_guard guard(lock_);
    const auto found = liveEntry(key, now, instance);
    if (found == entries_.end()) return std::nullopt;
    if (key.protocol != IPPROTO_TCP) found->second.expiresAt = now + lifetimeOf(key);
    return found->second.verdict;
}

std::size_t JudgedFlows::size() const {
    std::lock_guard guard(lock_);
    return entries_.size();
}

}  // namespace lodestar
