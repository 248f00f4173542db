// This machine's code signing remembers verification outcomes per file; a
// changed file or changed trust anchors must never be judged by them.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/code_signing/code_signing.h"
#include "platform/code_signing/linux/trust_anchors_watch.h"
#include "platform/system/linux/process_info.h"
#include "tests/support/child_process.h"
#include "tests/support/temporary_directory.h"

namespace lodestar {
namespace {

namespace fs = std::filesystem;

const fs::path identities = LODESTAR_TEST_IDENTITIES;

OSStatus check(const fs::path& path, const char* requirementText) {
    auto signing = systemCodeSigning();
    SecStaticCodeRef code;
    if (const OSStatus status = signing->SecStaticCodeCreateWithPath(path, kSecCSDefaultFlags, &code);
        status != errSecSuccess) {
        return status;
    }
    SecRequirementRef requirement;
    if (requirementText != nullptr) {
        EXPECT_EQ(SecRequirementCreateWithString(requirementText, kSecCSDefaultFlags, &requirement), errSecSuccess);
    }
    return signing->SecStaticCodeCheckValidity(code, kSecCSDefaultFlags, requirement);
}

void signCopy(const fs::path& path) {
    fs::copy_file("/bin/sleep", path);
    const fs::path team = identities / "team";
    const std::string command = std::string(LODESTAR_SIGN_TOOL) + " sign --identifier com.example.cached --key '" +
                                (team / "team.key").string() + "' --cert '" + (team / "team.pem").string() +
                                "' --chain '" + (team / "developer-ca.pem").string() + "' '" + path.string() +
                                "' >/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);
}

void writeOtherTeamsAnchors(const fs::path& path) {
    std::ofstream replaced(path, std::ios::trunc);
    std::ifstream other(identities / "other" / "anchors.pem");
    replaced << other.rdbuf();
}

// The anchors' watch reads its events on a thread of its own: a look-up
// made a moment after a change may still answer as before it, so the
// tests wait (bounded) until the watch has read an event after `before`.
bool changeSeenAfter(std::uint64_t before) {
    for (int i = 0; i < 5000 && trustAnchorsChangesSeen() == before; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return trustAnchorsChangesSeen() != before;
}

constexpr const char* requirement =
    "anchor apple generic and identifier \"com.example.cached\" and certificate leaf[subject.OU] = \"LDSTRDEV01\"";

TEST(LinuxVerificationCache, AChangedFileOrChangedAnchorsAreNeverJudgedByAnEarlierOutcome) {
    testing::TemporaryDirectory directory;
    const fs::path anchors = directory.path() / "anchors.pem";
    fs::copy_file(identities / "team" / "anchors.pem", anchors);
    ::setenv("LODESTAR_TRUST_ANCHORS", anchors.c_str(), 1);
    const fs::path rewritten = directory.path() / "rewritten";
    const fs::path kept = directory.path() / "kept";
    signCopy(rewritten);
    signCopy(kept);
    // Outcomes are remembered only for files unchanged for two seconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(2200));
    for (const auto& file : {rewritten, kept}) {
        ASSERT_EQ(check(file, nullptr), errSecSuccess);
        ASSERT_EQ(check(file, requirement), errSecSuccess);
    }

    // One content byte changed in place: same size, same inode.
    {
        std::fstream bytes(rewritten, std::ios::in | std::ios::out | std::ios::binary);
        bytes.seekg(1000);
        char byte = 0;
        bytes.read(&byte, 1);
        byte = static_cast<char>(byte ^ 0x01);
        bytes.seekp(1000);
        bytes.write(&byte, 1);
    }
    EXPECT_EQ(check(rewritten, nullptr), errSecCSSignatureFailed);
    EXPECT_EQ(check(rewritten, requirement), errSecCSSignatureFailed);

    // The anchors now trust only another team's chain.
    const auto seen = trustAnchorsChangesSeen();
    writeOtherTeamsAnchors(anchors);
    ASSERT_TRUE(changeSeenAfter(seen));
    EXPECT_EQ(check(kept, nullptr), errSecSuccess);
    EXPECT_EQ(check(kept, requirement), errSecCSReqFailed);
    ::unsetenv("LODESTAR_TRUST_ANCHORS");
}

// However the anchors change (a file or a folder of them, written in
// place, replaced, emptied), a remembered outcome is not reused once the
// change is seen; a folder whose anchor is a link to a file elsewhere is
// looked at again each time, so even a change its folder cannot tell of is
// seen at once.
TEST(LinuxVerificationCache, AnyChangeOfTheAnchorsEndsTheOutcomesRememberedUnderThem) {
    testing::TemporaryDirectory directory;
    const fs::path kept = directory.path() / "kept";
    signCopy(kept);
    const fs::path team = identities / "team" / "anchors.pem";
    struct Case {
        const char* name;
        std::function<fs::path()> make;         // the anchors' path, trusting the team
        std::function<void(const fs::path&)> change;  // to trust only another team
        bool announced;                         // the watch reads an event of it
    };
    const fs::path root = directory.path();
    const std::vector<Case> cases = {
        {"a file replaced by a rename",
         [&] {
             fs::copy_file(team, root / "renamed.pem");
             return root / "renamed.pem";
         },
         [&](const fs::path& path) {
             writeOtherTeamsAnchors(root / "next.pem");
             fs::rename(root / "next.pem", path);
         },
         true},
        {"a folder whose anchor is rewritten",
         [&] {
             fs::create_directory(root / "folder");
             fs::copy_file(team, root / "folder" / "team.pem");
             return root / "folder";
         },
         [&](const fs::path& path) { writeOtherTeamsAnchors(path / "team.pem"); }, true},
        {"a folder whose anchor is removed for another",
         [&] {
             fs::create_directory(root / "swapped");
             fs::copy_file(team, root / "swapped" / "team.pem");
             return root / "swapped";
         },
         [&](const fs::path& path) {
             fs::remove(path / "team.pem");
             writeOtherTeamsAnchors(path / "other.pem");
         },
         true},
        {"a folder whose anchor links to a file elsewhere",
         [&] {
             fs::create_directories(root / "elsewhere");
             fs::copy_file(team, root / "elsewhere" / "team.pem");
             fs::create_directory(root / "linked");
             fs::create_symlink(root / "elsewhere" / "team.pem", root / "linked" / "team.pem");
             return root / "linked";
         },
         [&](const fs::path&) { writeOtherTeamsAnchors(root / "elsewhere" / "team.pem"); }, false},
    };
    // Outcomes are remembered only for files unchanged for two seconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(2200));
    for (const auto& c : cases) {
        const fs::path anchors = c.make();
        ::setenv("LODESTAR_TRUST_ANCHORS", anchors.c_str(), 1);
        ASSERT_EQ(check(kept, requirement), errSecSuccess) << c.name;
        ASSERT_EQ(check(kept, requirement), errSecSuccess) << c.name;
        const auto seen = trustAnchorsChangesSeen();
        c.change(anchors);
        if (c.announced) {
            ASSERT_TRUE(changeSeenAfter(seen)) << c.name;
        }
        EXPECT_EQ(check(kept, requirement), errSecCSReqFailed) << c.name;
        EXPECT_EQ(check(kept, nullptr), errSecSuccess) << c.name;
    }
    ::unsetenv("LODESTAR_TRUST_ANCHORS");
}

// The outcome remembered while one process ran a file does not carry over to
// the next process started from it after it was rewritten (a running
// executable cannot be written; between two runs it can).
TEST(LinuxVerificationCache, AGuestStartedFromARewrittenFileIsNotValid) {
    testing::TemporaryDirectory directory;
    const fs::path anchors = directory.path() / "anchors.pem";
    fs::copy_file(identities / "team" / "anchors.pem", anchors);
    ::setenv("LODESTAR_TRUST_ANCHORS", anchors.c_str(), 1);
    const fs::path program = directory.path() / "program";
    signCopy(program);
    std::this_thread::sleep_for(std::chrono::milliseconds(2200));

    const auto guestValidity = [&](const char* requirementText) {
        testing::ChildProcess child(program.string(), {"60"}, {}, directory.path().string());
        // Waits (bounded) for the exec; no time is judged.
        bool running = false;
        for (int attempt = 0; attempt < 1000 && !running; ++attempt) {
            std::error_code error;
            running = fs::read_symlink("/proc/" + std::to_string(child.pid()) + "/exe", error) == program;
            if (!running) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_TRUE(running) << "the child never ran the program";
        auto signing = systemCodeSigning();
        SecCodeRef guest;
        const auto token = auditTokenForProcess(child.pid());
        EXPECT_TRUE(token);
        if (!token) return errSecCSInternalError;
        if (const OSStatus status = signing->SecCodeCopyGuestWithAttributes(nullptr, {*token}, kSecCSDefaultFlags, &guest);
            status != errSecSuccess) {
            return status;
        }
        SecRequirementRef requirement;
        if (requirementText != nullptr) {
            EXPECT_EQ(SecRequirementCreateWithString(requirementText, kSecCSDefaultFlags, &requirement), errSecSuccess);
        }
        return signing->SecCodeCheckValidity(guest, kSecCSDefaultFlags, requirement);
    };
    ASSERT_EQ(guestValidity(nullptr), errSecSuccess);
    ASSERT_EQ(guestValidity(requirement), errSecSuccess);

    // One byte of the last section header: same size and inode, and the
    // program still starts.
    {
        std::fstream bytes(program, std::ios::in | std::ios::out | std::ios::binary);
        const auto at = static_cast<std::streamoff>(fs::file_size("/bin/sleep") - 8);
        bytes.seekg(at);
        char byte = 0;
        bytes.read(&byte, 1);
        byte = static_cast<char>(byte ^ 0x01);
        bytes.seekp(at);
        bytes.write(&byte, 1);
    }
    EXPECT_EQ(guestValidity(nullptr), errSecCSSignatureFailed);
    EXPECT_EQ(guestValidity(requirement), errSecCSSignatureFailed);
    ::unsetenv("LODESTAR_TRUST_ANCHORS");
}

}  // namespace
}  // namespace lodestar
