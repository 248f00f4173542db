#pragma once

// What the code-signing tests share: the identities the build made, the
// signing tool run as a user would, and a suite of files signed by each
// identity (and unsigned, ad hoc, tampered) with the anchors set up.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "platform/code_signing/code_signing.h"

namespace lodestar::testing {

// Identities made by scripts/make-dev-identity.sh at build time: "team"
// (LDSTRDEV01) and "other" (OTHERTEAM1) are trusted through the anchors
// directory the suite sets up; "stranger" has the same team identifier as
// "team" but its own, untrusted anchor.
inline const std::filesystem::path identities = LODESTAR_TEST_IDENTITIES;
inline const std::string signTool = LODESTAR_SIGN_TOOL;
inline constexpr const char* appIdentifier = "com.lanternworks.lodestar";
inline constexpr const char* team = "LDSTRDEV01";

// For a shell command line.
std::string quoted(const std::string& text);
std::string readFile(const std::filesystem::path& path);
void writeFile(const std::filesystem::path& path, std::string_view content);
std::filesystem::path uniqueTemporaryDirectory();

struct ToolRun {
    int exitCode = -1;
    std::string out;
    std::string err;
};
// The signing tool with these arguments; its output kept under scratch.
ToolRun runTool(const std::filesystem::path& scratch, const std::string& arguments);
// The tool's key and certificate arguments for an identity (with its chain).
std::string signArguments(const std::string& identity, bool withChain);

// The file's validity, against the requirement when one is given.
OSStatus checkFile(const std::filesystem::path& path, const std::optional<std::string>& requirementText);
std::string genericRequirement(const std::string& identifier, const std::string& unit);
std::string platformRequirement(const std::string& identifier);

class CodeSigningTest : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override;

    static std::filesystem::path file(const std::string& name) { return files_.at(name); }

    static inline std::filesystem::path scratch_;
    static inline std::filesystem::path original_;
    static inline std::string anchorsSetting_;
    static inline std::map<std::string, std::filesystem::path> files_;
};

}  // namespace lodestar::testing
