// The remembered guests: bounded, least recently used out first, and shared
// safely by the threads that resolve flows.
#include <unistd.h>

#include <filesystem>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/code_signing/code_signing.h"
#include "platform/code_signing/linux/guest_cache.h"
#include "platform/system/linux/process_info.h"

namespace lodestar {
namespace {

// Entries told apart by the inode they claim.
CachedGuest guestWithInode(std::uint64_t inode) {
    // The other fields keep their defaults, so two guests compare equal exactly when their inodes
    // do.
    CachedGuest guest;
    guest.executable.inode = inode;
    return guest;
}

TEST(GuestCache, KeepsTheMostRecentlyUsedWithinItsCapacity) {
    GuestCache cache(2);
    // A key is a pid with a start time, so a reused pid does not reach the older process's entry.
    const GuestKey first{100, 7}, second{101, 7}, third{102, 7};
    cache.store(first, guestWithInode(1));
    cache.store(second, guestWithInode(2));
    // The lookup itself refreshes the entry. Without it, first would be the least recently used
    // and the next store would push it out instead of second.
    ASSERT_EQ(cache.find(first), guestWithInode(1));  // now the most recent
    cache.store(third, guestWithInode(3));

    EXPECT_EQ(cache.size(), 2u);
    EXPECT_EQ(cache.find(first), guestWithInode(1));
    EXPECT_EQ(cache.find(second), std::nullopt);
    EXPECT_EQ(cache.find(third), guestWithInode(3));
    // Another start time under the same pid is another process.
    EXPECT_EQ(cache.find(GuestKey{100, 8}), std::nullopt);

    // Storing under a key already held replaces its guest and does not grow the cache.
    cache.store(first, guestWithInode(4));
    EXPECT_EQ(cache.find(first), guestWithInode(4));
    EXPECT_EQ(cache.size(), 2u);
}

TEST(GuestCache, ForgetsAnEntryOnlyIfItIsStillTheStaleOne) {
    GuestCache cache;
    const GuestKey key{200, 1};
    cache.store(key, guestWithInode(1));
    // The caller passes the guest it judged stale. If another thread has stored a newer one
    // meanwhile, the two differ and the newer one is kept.
    cache.forget(key, guestWithInode(9));
    EXPECT_EQ(cache.find(key), guestWithInode(1)) << "a fresher entry stays";
    cache.forget(key, guestWithInode(1));
    EXPECT_EQ(cache.find(key), std::nullopt);
    EXPECT_EQ(cache.size(), 0u);
}

TEST(GuestCache, ConcurrentUseStaysWithinCapacity) {
    GuestCache cache(8);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&cache, t] {
            for (int i = 0; i < 2000; ++i) {
                // Pids run from 1 to 32, four times the capacity, so stores keep forcing
                // evictions. As 7 and 32 share no factor, each thread passes through all 32 pids
                // every 32 rounds; t = 1, i = 5 gives 36 % 32 + 1 = 5.
                const GuestKey key{(i * 7 + t) % 32 + 1, 1};
                // Deriving the inode from the pid lets any thread check a hit without knowing who
                // stored it.
                const auto inode = static_cast<std::uint64_t>(key.pid);
                if (const auto found = cache.find(key)) {
                    EXPECT_EQ(found->executable.inode, inode);
                    // Finding and forgetting are separate calls, so another thread may already
                    // have removed the entry; forget must cope with that.
                    if (i % 3 == 0) cache.forget(key, *found);
                } else {
                    // Several threads can miss on the same key and store it at once. They store
                    // equal guests, so the order does not matter.
                    cache.store(key, guestWithInode(inode));
                }
            }
        });
    }
    // Joining comes before the size check so that no store is still running, and before the vector
    // is destroyed, since destroying a joinable thread terminates the program.
    for (auto& thread : threads) thread.join();
    EXPECT_LE(cache.size(), 8u);
}

// The machine's code signing shared by resolving threads: every lookup of
// this process, remembered or not, names this program.
TEST(GuestCache, ConcurrentLookupsOfOneProcessAllFindIt) {
    auto signing = systemCodeSigning();
    // Throws if no token could be made for this process, ending the test before any thread starts.
    const auto token = auditTokenForProcess(static_cast<std::int32_t>(::getpid())).value();
    const std::string program = std::filesystem::read_symlink("/proc/self/exe").string();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // Captures by reference, which holds because the threads are joined before the shared
        // objects go out of scope.
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                SecCodeRef guest;
                SecStaticCodeRef code;
                SecSigningInformation information;
                // Each call feeds the next: token to guest, guest to static code, static code to
                // information. A failed ASSERT returns from this lambda only, ending one thread's
                // loop while the others go on.
                ASSERT_EQ(signing->SecCodeCopyGuestWithAttributes(nullptr, {token}, kSecCSDefaultFlags, &guest),
                          errSecSuccess);
                ASSERT_EQ(signing->SecCodeCopyStaticCode(guest, kSecCSDefaultFlags, &code), errSecSuccess);
                ASSERT_EQ(signing->SecCodeCopySigningInformation(code, kSecCSDefaultFlags, &information),
                          errSecSuccess);
                EXPECT_EQ(information.mainExecutable, program);
                // Being unsigned does not hinder the lookups above; it shows only in the validity
                // check.
                EXPECT_EQ(signing->SecCodeCheckValidity(guest, kSecCSDefaultFlags, nullptr), errSecCSUnsigned);
            }
        });
    }
    for (auto& thread : threads) thread.join();
}

}  // namespace
}  // namespace lodestar
