/*
 * Keeps a bounded least-recently-used map from process key to cached guest. A list holds the
 * entries in order of use and a hash index points into it, both guarded by one mutex and changed
 * together. A hit moves its node to the front, and a store into a full cache drops the node at the
 * back.
 */
#include "platform/code_signing/linux/guest_cache.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace lodestar {

std::size_t GuestCache::Hash::operator()(const GuestKey& key) const noexcept {
    // The pid fills the high half and the version the low half: pid 2 with version 3 packs to
    // 0x200000003.
    const std::uint64_t packed =
        (static_cast<std::uint64_t>(static_cast<std::uint32_t>(key.pid)) << 32) | key.pidVersion;
    return static_cast<std::size_t>(packed * 0x9E3779B97F4A7C15ull);
}

// At least one slot, because store reads the back of the list once it is full, and a capacity of
// zero would make that an empty list.
GuestCache::GuestCache(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}

std::optional<CachedGuest> GuestCache::find(const GuestKey& key) {
    std::lock_guard guard(lock_);
    const auto found = index_.find(key);
    if (found == index_.end()) return std::nullopt;
    // Splicing relinks the node without moving it, so the iterator kept in index_ stays valid.
    entries_.splice(entries_.begin(), entries_, found->second);
    return found->second->second;
}

void GuestCache::store(const GuestKey& key, CachedGuest guest) {
    // Declared before the lock so that what is dropped closes its
    // descriptors after the lock is released.
    Entries dropped;
    std::optional<CachedGuest> replaced;
    std::lock_guard guard(lock_);
    if (const auto found = index_.find(key); found != index_.end()) {
        replaced = std::exchange(found->second->second, std::move(guest));
        entries_.splice(entries_.begin(), entries_, found->second);
        return;
    }
    if (entries_.size() >= capacity_) {
        // Erase from the index first: after the splice, back() would be a different entry.
        index_.erase(entries_.back().first);
        dropped.splice(dropped.begin(), entries_, std::prev(entries_.end()));
    }
    entries_.emplace_front(key, std::move(guest));
    index_.emplace(key, entries_.begin());
}

void GuestCache::forget(const GuestKey& key, const CachedGuest& stale) {
    Entries dropped;
    std::lock_guard guard(lock_);
    const auto found = index_.find(key);
    if (found == index_.end() || !(found->second->second == stale)) return;
    dropped.splice(dropped.begin(), entries_, found->second);
    index_.erase(found);
}

std::size_t GuestCache::size() const {
    std::lock_guard guard(lock_);
    return entries_.size();
}

}  // namespace lodestar
