#pragma once

// What verifying a file's signature found, remembered per file content, so
// that code seen again (every new network flow asks about the code behind
// it) is not hashed and its CMS not verified again. A file is named by what
// changes whenever its bytes or metadata change: device, inode, size and
// modification and change times; any change makes a new key, so a stale
// outcome is never found. Requirement outcomes also depend on the trust
// anchors and on the time (certificate validity), so they carry the
// anchors' own file identity and expire.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/code_signing/code_signing.h"
#include "platform/code_signing/package_source.h"

namespace lodestar {

struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t modifiedSeconds = 0;
    std::int64_t modifiedNanoseconds = 0;
    std::int64_t changedSeconds = 0;
    std::int64_t changedNanoseconds = 0;
    // Where an identity stands for more than one stat (the trust anchors,
    // watched): the changes seen there, so that a rewrite the stat cannot
    // tell apart still makes another identity. 0 for a program file.
    std::uint64_t changesSeen = 0;

    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// The signature's own statements (no content hash needed for them).
struct SigningFacts {
    std::optional<std::string> identifier;
    std::optional<std::string> teamIdentifier;  // as signing information reports it
    std::optional<std::string> cdhash;
    std::optional<bool> platformBinary;  // when the source says

    friend bool operator==(const SigningFacts&, const SigningFacts&) = default;
};

// Which installed package's file the contents are (none: no package's),
// as the package database of that generation said.
struct PackageMatch {
    std::uint64_t generation = 0;
    std::optional<PackagedFile> file;

    friend bool operator==(const PackageMatch&, const PackageMatch&) = default;
};

struct FileVerification {
    std::optional<SigningFacts> facts;
    // Full validity (content hash and CMS), when checked.
    std::optional<OSStatus> validity;
    struct RequirementOutcome {
        std::string requirement;  // canonical bytes
        FileIdentity anchors;
        std::uint64_t checkedAtNanoseconds = 0;
        OSStatus status = errSecSuccess;

        friend bool operator==(const RequirementOutcome&, const RequirementOutcome&) = default;
    };
    std::vector<RequirementOutcome> requirements;
    std::optional<PackageMatch> packaged;

    friend bool operator==(const FileVerification&, const FileVerification&) = default;
};

// Bounded and thread-safe; lookups copy out, so no entry is used unlocked.
class VerificationCache {
public:
    static constexpr std::size_t defaultCapacity = 4096;
    // Requirement outcomes kept per file.
    static constexpr std::size_t requirementsPerFile = 8;
    // How long a requirement outcome stands (certificates expire).
    static constexpr std::uint64_t requirementLifetimeNanoseconds = 60'000'000'000;

    explicit VerificationCache(std::size_t capacity = defaultCapacity);

    std::optional<SigningFacts> facts(const FileIdentity& file) const;
    std::optional<OSStatus> validity(const FileIdentity& file) const;
    // A requirement outcome checked under these anchors less than the
    // lifetime before now.
    std::optional<OSStatus> requirementOutcome(const FileIdentity& file, const std::string& requirement,
                                               const FileIdentity& anchors, std::uint64_t nowNanoseconds) const;

    // The package match made under this generation of the database.
    std::optional<PackageMatch> packageMatch(const FileIdentity& file, std::uint64_t generation) const;

    void storeFacts(const FileIdentity& file, SigningFacts facts);
    void storePackageMatch(const FileIdentity& file, PackageMatch match);
    void storeValidity(const FileIdentity& file, OSStatus validity);
    void storeRequirementOutcome(const FileIdentity& file, std::string requirement, const FileIdentity& anchors,
                                 std::uint64_t nowNanoseconds, OSStatus status);

    std::size_t size() const;

private:
    struct Hash {
        std::size_t operator()(const FileIdentity& file) const noexcept;
    };
    // The caller holds lock_. Makes room first when full.
    FileVerification& entry(const FileIdentity& file);

    const std::size_t capacity_;
    mutable std::mutex lock_;
    std::unordered_map<FileIdentity, FileVerification, Hash> entries_;
};

}  // namespace lodestar
