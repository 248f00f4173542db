/*
 * Prepares signed sample files for the code-signing tests and wraps the signing tool and the
 * validity check. The suite setup creates a scratch directory, points LODESTAR_TRUST_ANCHORS at
 * the anchors in it, and then derives the samples from one base program, recording their paths by
 * name in a static map. Tests of a suite share those files, so a test that alters one affects the
 * tests after it. The environment setting is renewed before each test, and the directory is
 * removed when the suite ends.
 */
#include "tests/support/code_signing_fixture.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>

namespace lodestar::testing {

namespace fs = std::filesystem;

// A single quote cannot be escaped inside single quotes, so each one closes the string, adds an
// escaped quote and reopens it: it's becomes 'it'\''s'.
std::string quoted(const std::string& text) {
    std::string out = "'";
    for (const char c : text) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out.push_back(c);
        }
    }
    return out + "'";
}

// A file that cannot be opened reads as an empty string, with no error reported.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A failed assertion returns from this function only; the caller carries on.
void writeFile(const fs::path& path, std::string_view content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    ASSERT_TRUE(out.good()) << path;
}

fs::path uniqueTemporaryDirectory() {
    std::random_device random;
    const fs::path path = fs::temp_directory_path() / ("lodestar-signing-" + std::to_string(random()) + std::to_string(random()));
    fs::create_directories(path);
    return path;
}

// The shell reports the exit code in a file, so no wait-status decoding is needed.
ToolRun runTool(const fs::path& scratch, const std::string& arguments) {
    const fs::path out = scratch / "tool.out", err = scratch / "tool.err", code = scratch / "tool.rc";
    const std::string command = quoted(signTool) + " " + arguments + " >" + quoted(out) + " 2>" + quoted(err) +
                                "; echo $? >" + quoted(code);
    // The shell's status is that of the final echo, so this holds even when the tool fails; the
    // tool's own result arrives in exitCode.
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    ToolRun run;
    // stoi stops at the newline echo adds, but throws if the file is empty.
    run.exitCode = std::stoi(readFile(code));
    run.out = readFile(out);
    run.err = readFile(err);
    return run;
}

std::string signArguments(const std::string& identity, bool withChain) {
    const fs::path dir = identities / identity;
    // The platform key and certificate lie in the team's directory under their own names, and no
    // chain is passed for them even if withChain is set.
    const bool platform = identity == "platform";
    const fs::path base = platform ? identities / "team" : dir;
    std::string arguments = " --key " + quoted(base / (platform ? "platform.key" : "team.key")) + " --cert " +
                            quoted(base / (platform ? "platform.pem" : "team.pem"));
    if (withChain && !platform) arguments += " --chain " + quoted(dir / "developer-ca.pem");
    return arguments;
}

OSStatus checkFile(const fs::path& path, const std::optional<std::string>& requirementText) {
    auto signing = systemCodeSigning();
    SecStaticCodeRef code;
    const OSStatus created = signing->SecStaticCodeCreateWithPath(path, kSecCSDefaultFlags, &code);
    // A file that cannot be opened as code yields the creation error, so callers see one status
    // for either stage.
    if (created != errSecSuccess) return created;
    SecRequirementRef requirement;
    if (requirementText) {
        EXPECT_EQ(SecRequirementCreateWithString(*requirementText, kSecCSDefaultFlags, &requirement), errSecSuccess);
    }
    return signing->SecStaticCodeCheckValidity(code, kSecCSDefaultFlags, requirement);
}

std::string genericRequirement(const std::string& identifier, const std::string& unit) {
    // Both values are inserted unescaped, so neither may contain a double quote.
    return "anchor apple generic and identifier \"" + identifier + "\" and certificate leaf[subject.OU] = \"" + unit + "\"";
}

std::string platformRequirement(const std::string& identifier) {
    return "anchor apple and identifier \"" + identifier + "\"";
}

void CodeSigningTest::SetUpTestSuite() {
    scratch_ = uniqueTemporaryDirectory();
    // Both trusted anchors in one directory: the directory form of the
    // setting. A file that is not *.pem is ignored.
    const fs::path anchors = scratch_ / "anchors";
    fs::create_directories(anchors);
    fs::copy_file(identities / "team" / "anchors.pem", anchors / "team.pem");
    fs::copy_file(identities / "other" / "anchors.pem", anchors / "other.pem");
    writeFile(anchors / "README", "not a certificate");
    // Kept as a member so that SetUp can set the same value again.
    anchorsSetting_ = anchors.string();
    ::setenv("LODESTAR_TRUST_ANCHORS", anchorsSetting_.c_str(), 1);

    // A runnable program that is no installed package's file (a copy of
    // one would be that package's program): sleep with a byte appended.
    original_ = scratch_ / "original";
    writeFile(original_, readFile("/bin/sleep") + std::string(1, '\0'));
    fs::permissions(original_, fs::perms::owner_all);

    // Signs the copy in place, leaving the base program unsigned for the next sample; empty
    // arguments skip signing. A signing failure is reported, yet the path is still recorded.
    const auto make = [](const std::string& name, const std::string& signArgs) {
        const fs::path path = scratch_ / name;
        fs::copy_file(original_, path);
        if (!signArgs.empty()) {
            const ToolRun run = runTool(scratch_, "sign " + signArgs + " " + quoted(path));
            EXPECT_EQ(run.exitCode, 0) << name << ": " << run.err;
        }
        files_[name] = path;
    };
    const std::string id = std::string(" --identifier ") + appIdentifier;
    make("team", id + signArguments("team", true));
    make("teamWithoutChain", id + signArguments("team", false));
    // The suffix extends the identifier to com.lanternworks.lodestar.helper; the space that begins
    // signArguments' result ends it there.
    make("otherIdentifier", std::string(" --identifier ") + appIdentifier + ".helper" + signArguments("team", true));
    make("otherTeam", id + signArguments("other", true));
    make("stranger", id + signArguments("stranger", true));
    make("platform", id + signArguments("platform", false));
    make("adHoc", id + " --adhoc");
    make("unsigned", "");
    // Signed first and altered afterwards, so the signature covers the earlier content.
    make("tampered", id + signArguments("team", true));
    // One byte of the content, well before the signature.
    std::string bytes = readFile(files_["tampered"]);
    // Flipping the lowest bit always changes the byte and keeps the file size.
    bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x01);
    writeFile(files_["tampered"], bytes);
}

void CodeSigningTest::TearDownTestSuite() {
    std::error_code ignored;
    // The error code overload keeps a failed removal from throwing during teardown.
    fs::remove_all(scratch_, ignored);
}

// Undoes whatever an earlier test did to the variable, which is shared by the whole process.
void CodeSigningTest::SetUp() { ::setenv("LODESTAR_TRUST_ANCHORS", anchorsSetting_.c_str(), 1); }

}  // namespace lodestar::testing
