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

}  // namespace
}  // namespace lodestar
