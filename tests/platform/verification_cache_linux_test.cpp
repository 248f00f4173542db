// This machine's code signing remembers verification outcomes per file; a
// changed file or changed trust anchors must never be judged by them.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/code_signing/code_signing.h"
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
    {
        std::ofstream replaced(anchors, std::ios::trunc);
        std::ifstream other(identities / "other" / "anchors.pem");
        replaced << other.rdbuf();
    }
    EXPECT_EQ(check(kept, nullptr), errSecSuccess);
    EXPECT_EQ(check(kept, requirement), errSecCSReqFailed);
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
