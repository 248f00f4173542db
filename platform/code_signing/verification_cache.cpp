/*
 * Keeps up to a fixed number of per-file verification records in one hash map under one mutex.
 * Each store call fills in one part of a file's record through entry(), which creates the record
 * when needed. Lookups return a copy of one part, or nothing when that part was not stored or no
 * longer applies. The parts are independent, so they can be stored in any order, but eviction
 * discards a file's whole record.
 */
#include "platform/code_signing/verification_cache.h"

#include <algorithm>
#include <utility>

namespace lodestar {

// Mixes only some of the fields. Equality compares all of them, so files that differ elsewhere
// merely share a bucket.
std::size_t VerificationCache::Hash::operator()(const FileIdentity& file) const noexcept {
    std::uint64_t h = file.inode * 0x9E3779B97F4A7C15ull;
    h ^= file.device + 0x517CC1B727220A95ull + (h << 6) + (h >> 2);
    h ^= file.size + (h << 6) + (h >> 2);
    h ^= static_cast<std::uint64_t>(file.changedNanoseconds) + (h << 6) + (h >> 2);
    return static_cast<std::size_t>(h);
}

// At least 1, because with a capacity of 0 entry() would erase from an empty map.
VerificationCache::VerificationCache(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}

std::optional<SigningFacts> VerificationCache::facts(const FileIdentity& file) const {
    std::lock_guard guard(lock_);
    const auto found = entries_.find(file);
    if (found == entries_.end()) return std::nullopt;
    return found->second.facts;
}

std::optional<OSStatus> VerificationCache::validity(const FileIdentity& file) const {
    std::lock_guard guard(lock_);
    const auto found = entries_.find(file);
    if (found == entries_.end()) return std::nullopt;
    return found->second.validity;
}

std::optional<OSStatus> VerificationCache::requirementOutcome(const FileIdentity& file, const std::string& requirement,
                                                              const FileIdentity& anchors,
                                                              std::uint64_t nowNanoseconds) const {
    std::lock_guard guard(lock_);
    const auto found = entries_.find(file);
    if (found == entries_.end()) return std::nullopt;
    for (const auto& outcome : found->second.requirements) {
        // The first time comparison keeps the unsigned subtraction from wrapping when now is
        // earlier than the check. An outcome checked at 100 s is served until just before 160 s.
        if (outcome.requirement == requirement && outcome.anchors == anchors &&
            nowNanoseconds >= outcome.checkedAtNanoseconds &&
            nowNanoseconds - outcome.checkedAtNanoseconds < requirementLifetimeNanoseconds) {
            return outcome.status;
        }
    }
    return std::nullopt;
}

// The returned reference is good only while the lock is held, since a later store may evict the
// record. A file already present never causes an eviction.
FileVerification& VerificationCache::entry(const FileIdentity& file) {
    if (entries_.size() >= capacity_ && entries_.find(file) == entries_.end()) {
        // Any victim will do: a forgotten file is only verified once more.
        entries_.erase(entries_.begin());
    }
    return entries_[file];
}

std::optional<PackageMatch> VerificationCache::packageMatch(const FileIdentity& file,
                                                           std::uint64_t generation) const {
    std::lock_guard guard(lock_);
    const auto found = entries_.find(file);
    // A returned match whose file is empty is a remembered "no package", unlike nullopt, which
    // means nothing is known for this generation.
    if (found == entries_.end() || !found->second.packaged || found->second.packaged->generation != generation) {
        return std::nullopt;
    }
    return found->second.packaged;
}

void VerificationCache::storePackageMatch(const FileIdentity& file, PackageMatch match) {
    std::lock_guard guard(lock_);
    entry(file).packaged = std::move(match);
}

void VerificationCache::storeFacts(const FileIdentity& file, SigningFacts facts) {
    std::lock_guard guard(lock_);
    entry(file).facts = std::move(facts);
}

void VerificationCache::storeValidity(const FileIdentity& file, OSStatus validity) {
    std::lock_guard guard(lock_);
    entry(file).validity = validity;
}

void VerificationCache::storeRequirementOutcome(const FileIdentity& file, std::string requirement,
                                                const FileIdentity& anchors, std::uint64_t nowNanoseconds,
                                                OSStatus status) {
    std::lock_guard guard(lock_);
    auto& outcomes = entry(file).requirements;
    // Replaces the earlier outcome even if its anchors differ, so a requirement appears at most
    // once per file.
    std::erase_if(outcomes, [&](const FileVerification::RequirementOutcome& outcome) {
        return outcome.requirement == requirement;
    });
    // New outcomes go to the back, so the front is the one stored longest ago.
    if (outcomes.size() >= requirementsPerFile) outcomes.erase(outcomes.begin());
    outcomes.push_back({std::move(requirement), anchors, nowNanoseconds, status});
}

std::size_t VerificationCache::size() const {
    std::lock_guard guard(lock_);
    return entries_.size();
}

}  // namespace lodestar
