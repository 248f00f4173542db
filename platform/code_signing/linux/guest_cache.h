#pragma once

// The processes recently looked up by audit token, so that a process seen
// again (every new network flow asks about the code behind it) is not found
// through /proc from scratch. An entry holds the process's open /proc/<pid>
// directory, which stops answering once that process is gone: a later
// process given the same pid is never reached through it. Whoever uses an
// entry still confirms through that directory that the process runs the
// same, unchanged executable; the cache itself only remembers.

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "platform/code_signing/code_signing_objects.h"
#include "platform/code_signing/verification_cache.h"
#include "platform/system/linux/process_info_internal.h"

namespace lodestar {

// One process: a pid and the start time that tells its holders apart.
struct GuestKey {
    std::int32_t pid = 0;
    std::uint32_t pidVersion = 0;

    friend bool operator==(const GuestKey&, const GuestKey&) = default;
};

struct CachedGuest {
    // Opened, and checked against the key's pid version, when the entry was made.
    std::shared_ptr<const linux_proc::ProcessDirectory> process;
    // The executable as it was when opened for staticCode.
    FileIdentity executable;
    std::shared_ptr<const SecStaticCode> staticCode;

    friend bool operator==(const CachedGuest&, const CachedGuest&) = default;
};

// Fixed capacity, least recently used out first; thread-safe. Every entry
// holds two descriptors (the directory and the executable), which bounds
// the capacity.
class GuestCache {
public:
    static constexpr std::size_t defaultCapacity = 64;

    explicit GuestCache(std::size_t capacity = defaultCapacity);
    GuestCache(const GuestCache&) = delete;
    GuestCache& operator=(const GuestCache&) = delete;

    // The entry for the key, now the most recently used.
    std::optional<CachedGuest> find(const GuestKey& key);
    // Adds or replaces the key's entry; the least recently used goes when full.
    void store(const GuestKey& key, CachedGuest guest);
    // Drops the key's entry if it is still this one (another thread may
    // have stored a fresh one meanwhile).
    void forget(const GuestKey& key, const CachedGuest& stale);

    std::size_t size() const;

private:
    struct Hash {
        std::size_t operator()(const GuestKey& key) const noexcept;
    };
    using Entries = std::list<std::pair<GuestKey, CachedGuest>>;

    const std::size_t capacity_;
    mutable std::mutex lock_;
    Entries entries_;  // most recently used first
    std::unordered_map<GuestKey, Entries::iterator, Hash> index_;
};

}  // namespace lodestar
