#include <gtest/gtest.h>

#include "platform/code_signing/verification_cache.h"

namespace lodestar {
namespace {

constexpr std::uint64_t second = 1'000'000'000;

// Only the inode varies, so equal numbers give equal keys and different numbers stand for
// different files.
FileIdentity file(std::uint64_t inode) { return FileIdentity{2049, inode, 4096, 100, 5, 100, 5}; }

TEST(VerificationCache, AnyChangeOfTheFilesIdentityIsAMiss) {
    VerificationCache cache;
    cache.storeValidity(file(7), errSecSuccess);
    cache.storeFacts(file(7), SigningFacts{"com.example.mail", "ABCDE12345", std::string(20, 'c'), std::nullopt});
    EXPECT_EQ(cache.validity(file(7)), errSecSuccess);
    EXPECT_EQ(cache.facts(file(7))->identifier, "com.example.mail");

    FileIdentity changed = file(7);
    // The unary plus turns each lambda into a plain function pointer; without it their types
    // differ and the list has no common type.
    for (auto mutate : {+[](FileIdentity& f) { f.device++; }, +[](FileIdentity& f) { f.inode++; },
                        +[](FileIdentity& f) { f.size++; }, +[](FileIdentity& f) { f.modifiedNanoseconds++; },
                        +[](FileIdentity& f) { f.changedSeconds++; }, +[](FileIdentity& f) { f.changedNanoseconds++; }}) {
        // Starts from the stored identity again, so a miss can be put down to the one field just
        // changed.
        changed = file(7);
        mutate(changed);
        EXPECT_EQ(cache.validity(changed), std::nullopt);
        EXPECT_EQ(cache.facts(changed), std::nullopt);
    }
}

TEST(VerificationCache, RequirementOutcomesNeedTheSameRequirementAnchorsAndAFreshCheck) {
    VerificationCache cache;
    const FileIdentity anchors{1, 99, 2000, 5, 0, 5, 0};
    cache.storeRequirementOutcome(file(7), "req-a", anchors, 10 * second, errSecSuccess);
    cache.storeRequirementOutcome(file(7), "req-b", anchors, 10 * second, errSecCSReqFailed);
    EXPECT_EQ(cache.requirementOutcome(file(7), "req-a", anchors, 11 * second), errSecSuccess);
    EXPECT_EQ(cache.requirementOutcome(file(7), "req-b", anchors, 11 * second), errSecCSReqFailed);
    EXPECT_EQ(cache.requirementOutcome(file(7), "req-c", anchors, 11 * second), std::nullopt);
    FileIdentity otherAnchors = anchors;
    otherAnchors.changedNanoseconds = 1;
    EXPECT_EQ(cache.requirementOutcome(file(7), "req-a", otherAnchors, 11 * second), std::nullopt);
    // The same stat, but changes seen there since: other anchors.
    FileIdentity changedSince = anchors;
    changedSince.changesSeen = 1;
    EXPECT_EQ(cache.requirementOutcome(file(7), "req-a", changedSince, 11 * second), std::nullopt);
    EXPECT_EQ(cache.requirementOutcome(file(7), "req-a", anchors,
                                       10 * second + VerificationCache::requirementLifetimeNanoseconds),
              std::nullopt)
        << "expired";
}

TEST(VerificationCache, StaysWithinItsCapacity) {
    VerificationCache cache(8);
    for (std::uint64_t inode = 0; inode < 100; ++inode) cache.storeValidity(file(inode), errSecSuccess);
    EXPECT_EQ(cache.size(), 8u);
    EXPECT_EQ(cache.validity(file(99)), errSecSuccess);
}

}  // namespace
}  // namespace lodestar
