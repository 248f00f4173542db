#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/code_signing/code_signature.h"
#include "platform/code_signing/linux/dpkg_package_source.h"
#include "platform/code_signing/acting_program.h"
#include "platform/code_signing/code_signing.h"
#include "platform/system/linux/process_info.h"
#include "platform/code_signing/requirement.h"
#include "platform/code_signing/signature_format.h"
#include "tests/support/child_process.h"

namespace lodestar {
namespace {

namespace fs = std::filesystem;

// Identities made by scripts/make-dev-identity.sh at build time: "team"
// (LDSTRDEV01) and "other" (OTHERTEAM1) are trusted through the anchors
// directory the suite sets up; "stranger" has the same team identifier as
// "team" but its own, untrusted anchor.
const fs::path identities = LODESTAR_TEST_IDENTITIES;
const std::string tool = LODESTAR_SIGN_TOOL;
constexpr const char* appIdentifier = "com.lanternworks.lodestar";
constexpr const char* team = "LDSTRDEV01";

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

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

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

struct ToolRun {
    int exitCode = -1;
    std::string out;
    std::string err;
};

// The shell reports the exit code in a file, so no wait-status decoding is needed.
ToolRun runTool(const fs::path& scratch, const std::string& arguments) {
    const fs::path out = scratch / "tool.out", err = scratch / "tool.err", code = scratch / "tool.rc";
    const std::string command = quoted(tool) + " " + arguments + " >" + quoted(out) + " 2>" + quoted(err) +
                                "; echo $? >" + quoted(code);
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    ToolRun run;
    run.exitCode = std::stoi(readFile(code));
    run.out = readFile(out);
    run.err = readFile(err);
    return run;
}

std::string signArguments(const std::string& identity, bool withChain) {
    const fs::path dir = identities / identity;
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
    if (created != errSecSuccess) return created;
    SecRequirementRef requirement;
    if (requirementText) {
        EXPECT_EQ(SecRequirementCreateWithString(*requirementText, kSecCSDefaultFlags, &requirement), errSecSuccess);
    }
    return signing->SecStaticCodeCheckValidity(code, kSecCSDefaultFlags, requirement);
}

std::string genericRequirement(const std::string& identifier, const std::string& unit) {
    return "anchor apple generic and identifier \"" + identifier + "\" and certificate leaf[subject.OU] = \"" + unit + "\"";
}

std::string platformRequirement(const std::string& identifier) {
    return "anchor apple and identifier \"" + identifier + "\"";
}

class CodeSigningTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        scratch_ = uniqueTemporaryDirectory();
        // Both trusted anchors in one directory: the directory form of the
        // setting. A file that is not *.pem is ignored.
        const fs::path anchors = scratch_ / "anchors";
        fs::create_directories(anchors);
        fs::copy_file(identities / "team" / "anchors.pem", anchors / "team.pem");
        fs::copy_file(identities / "other" / "anchors.pem", anchors / "other.pem");
        writeFile(anchors / "README", "not a certificate");
        anchorsSetting_ = anchors.string();
        ::setenv("LODESTAR_TRUST_ANCHORS", anchorsSetting_.c_str(), 1);

        // A runnable program that is no installed package's file (a copy of
        // one would be that package's program): sleep with a byte appended.
        original_ = scratch_ / "original";
        writeFile(original_, readFile("/bin/sleep") + std::string(1, '\0'));
        fs::permissions(original_, fs::perms::owner_all);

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
        make("otherIdentifier", std::string(" --identifier ") + appIdentifier + ".helper" + signArguments("team", true));
        make("otherTeam", id + signArguments("other", true));
        make("stranger", id + signArguments("stranger", true));
        make("platform", id + signArguments("platform", false));
        make("adHoc", id + " --adhoc");
        make("unsigned", "");
        make("tampered", id + signArguments("team", true));
        // One byte of the content, well before the signature.
        std::string bytes = readFile(files_["tampered"]);
        bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x01);
        writeFile(files_["tampered"], bytes);
    }

    static void TearDownTestSuite() {
        std::error_code ignored;
        fs::remove_all(scratch_, ignored);
    }

    void SetUp() override { ::setenv("LODESTAR_TRUST_ANCHORS", anchorsSetting_.c_str(), 1); }

    static fs::path file(const std::string& name) { return files_.at(name); }

    static inline fs::path scratch_;
    static inline fs::path original_;
    static inline std::string anchorsSetting_;
    static inline std::map<std::string, fs::path> files_;
};

TEST_F(CodeSigningTest, ValidityAndRequirementsByWhoSignedWhat) {
    struct Row {
        std::string file;
        std::optional<std::string> requirement;
        OSStatus expected;
    };
    const std::string rightGeneric = genericRequirement(appIdentifier, team);
    const std::string rightPlatform = platformRequirement(appIdentifier);
    const std::vector<Row> table = {
        {"team", std::nullopt, errSecSuccess},
        {"team", rightGeneric, errSecSuccess},
        {"team", genericRequirement(std::string(appIdentifier) + ".helper", team), errSecCSReqFailed},
        {"team", genericRequirement(appIdentifier, "OTHERTEAM1"), errSecCSReqFailed},
        {"team", genericRequirement(appIdentifier, "LDSTRDEV0"), errSecCSReqFailed},
        {"team", rightPlatform, errSecCSReqFailed},
        // The intermediate is not in the trust store; without it no chain.
        {"teamWithoutChain", std::nullopt, errSecSuccess},
        {"teamWithoutChain", rightGeneric, errSecCSReqFailed},
        {"otherIdentifier", std::nullopt, errSecSuccess},
        {"otherIdentifier", rightGeneric, errSecCSReqFailed},
        {"otherTeam", rightGeneric, errSecCSReqFailed},
        {"otherTeam", genericRequirement(appIdentifier, "OTHERTEAM1"), errSecSuccess},
        // Right identifier and OU, but its anchor is not trusted.
        {"stranger", std::nullopt, errSecSuccess},
        {"stranger", rightGeneric, errSecCSReqFailed},
        {"platform", std::nullopt, errSecSuccess},
        {"platform", rightPlatform, errSecSuccess},
        {"platform", platformRequirement("com.lanternworks.lodestar.helper"), errSecCSReqFailed},
        {"platform", rightGeneric, errSecCSReqFailed},
        {"adHoc", std::nullopt, errSecSuccess},
        {"adHoc", rightGeneric, errSecCSReqFailed},
        {"adHoc", rightPlatform, errSecCSReqFailed},
        {"unsigned", std::nullopt, errSecCSUnsigned},
        {"unsigned", rightGeneric, errSecCSUnsigned},
        {"tampered", std::nullopt, errSecCSSignatureFailed},
        {"tampered", rightGeneric, errSecCSSignatureFailed},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.file + " / " + row.requirement.value_or("no requirement"));
        EXPECT_EQ(checkFile(file(row.file), row.requirement), row.expected);
    }
}

TEST_F(CodeSigningTest, SigningInformationReportsIdentifierTeamAndCdhash) {
    auto signing = systemCodeSigning();
    struct Row {
        std::string file;
        std::optional<std::string> identifier;
        std::optional<std::string> team;
    };
    const std::vector<Row> table = {
        {"team", appIdentifier, team},
        {"otherTeam", appIdentifier, "OTHERTEAM1"},
        {"platform", appIdentifier, std::nullopt},
        {"adHoc", appIdentifier, std::nullopt},
        {"unsigned", std::nullopt, std::nullopt},
    };
    std::map<std::string, std::string> cdhashes;
    for (const auto& row : table) {
        SCOPED_TRACE(row.file);
        SecStaticCodeRef code;
        ASSERT_EQ(signing->SecStaticCodeCreateWithPath(file(row.file), kSecCSDefaultFlags, &code), errSecSuccess);
        SecSigningInformation information;
        ASSERT_EQ(signing->SecCodeCopySigningInformation(code, kSecCSSigningInformation, &information), errSecSuccess);
        EXPECT_EQ(information.mainExecutable, file(row.file).string());
        EXPECT_EQ(information.identifier, row.identifier);
        EXPECT_EQ(information.teamIdentifier, row.team);
        EXPECT_EQ(information.cdhash.has_value(), row.identifier.has_value());
        if (information.cdhash) {
            EXPECT_EQ(information.cdhash->size(), 20u);
            cdhashes[row.file] = *information.cdhash;
        }
        // The team is part of the signing information only on request.
        SecSigningInformation basic;
        ASSERT_EQ(signing->SecCodeCopySigningInformation(code, kSecCSDefaultFlags, &basic), errSecSuccess);
        EXPECT_EQ(basic.identifier, row.identifier);
        EXPECT_EQ(basic.teamIdentifier, std::nullopt);
    }
    // The cdhash covers the code directory (content hash, identifier, team)
    // and nothing else: the same content and identifier without a team give
    // the same cdhash whoever signed it.
    EXPECT_NE(cdhashes["team"], cdhashes["otherTeam"]);
    EXPECT_NE(cdhashes["team"], cdhashes["platform"]);
    EXPECT_EQ(cdhashes["platform"], cdhashes["adHoc"]);
}

TEST_F(CodeSigningTest, SignedExecutableStillRunsAndTheToolReportsIt) {
    const fs::path copy = scratch_ / "runs";
    fs::copy_file(file("team"), copy);
    EXPECT_EQ(std::system((quoted(copy) + " 0").c_str()), 0);

    const ToolRun display = runTool(scratch_, "display " + quoted(copy));
    EXPECT_EQ(display.exitCode, 0) << display.err;
    EXPECT_NE(display.out.find(std::string("Identifier=") + appIdentifier + "\n"), std::string::npos) << display.out;
    EXPECT_NE(display.out.find(std::string("TeamIdentifier=") + team + "\n"), std::string::npos) << display.out;
    EXPECT_NE(display.out.find("OU=LDSTRDEV01"), std::string::npos) << display.out;

    SecStaticCodeRef code;
    SecSigningInformation information;
    ASSERT_EQ(systemCodeSigning()->SecStaticCodeCreateWithPath(copy, kSecCSDefaultFlags, &code), errSecSuccess);
    ASSERT_EQ(systemCodeSigning()->SecCodeCopySigningInformation(code, kSecCSDefaultFlags, &information), errSecSuccess);
    std::string hex;
    for (const unsigned char c : information.cdhash.value()) {
        static constexpr char digits[] = "0123456789abcdef";
        hex += digits[c >> 4];
        hex += digits[c & 0x0F];
    }
    EXPECT_NE(display.out.find("CDHash=" + hex + "\n"), std::string::npos) << display.out;

    const ToolRun verify = runTool(scratch_, "verify --requirement " + quoted(genericRequirement(appIdentifier, team)) +
                                                 " " + quoted(copy));
    EXPECT_EQ(verify.exitCode, 0) << verify.err;
    const ToolRun refused = runTool(scratch_, "verify --requirement " +
                                                  quoted(genericRequirement(appIdentifier, "OTHERTEAM1")) + " " +
                                                  quoted(copy));
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_NE(refused.err.find("does not satisfy the requirement"), std::string::npos) << refused.err;
}

TEST_F(CodeSigningTest, ToolHelpAndUsageErrors) {
    struct Row {
        std::string arguments;
        int exitCode;
        std::string inOutput;
    };
    const std::vector<Row> table = {
        {"--help", 0, "usage: lodestar-sign"},
        {"sign --help", 0, "--identifier ID"},
        {"verify --help", 0, "--requirement TEXT"},
        {"display --help", 0, "display FILE"},
        {"", 2, "a command is needed"},
        {"frobnicate x", 2, "unknown command"},
        {"sign " + quoted(file("unsigned").string()), 2, "--identifier is required"},
        {"sign --identifier x " + quoted(file("unsigned").string()), 2, "--key and --cert are required"},
        {"sign --identifier x --adhoc --key k " + quoted(file("unsigned").string()), 2, "--adhoc takes no"},
        {"sign --identifier x --key " + quoted(identities / "team" / "platform.key") + " --cert " +
             quoted(identities / "team" / "team.pem") + " " + quoted(file("unsigned").string()),
         1, "does not belong"},
        {"verify --bogus " + quoted(file("team").string()), 2, "unknown option --bogus"},
        {"verify", 2, "exactly one FILE"},
        {"verify " + quoted(file("unsigned").string()), 1, "not signed"},
        {"verify " + quoted(file("tampered").string()), 1, "invalid"},
        {"verify --requirement 'anchor apple' " + quoted(file("team").string()), 1, "does not compile"},
        {"verify " + quoted((scratch_ / "missing").string()), 1, "no such file"},
        {"display " + quoted(file("unsigned").string()), 1, "not signed"},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.arguments);
        const ToolRun run = runTool(scratch_, row.arguments);
        EXPECT_EQ(run.exitCode, row.exitCode) << run.out << run.err;
        EXPECT_NE((run.out + run.err).find(row.inOutput), std::string::npos) << run.out << run.err;
    }
}

TEST_F(CodeSigningTest, ResigningReplacesTheSignatureAndKeepsTheContent) {
    const fs::path path = scratch_ / "resigned";
    fs::copy_file(file("team"), path);
    const std::string original = readFile(original_);
    const auto contentOf = [&] {
        const std::string bytes = readFile(path);
        const auto located = locateSignature(MemoryByteSource(
            std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())));
        EXPECT_EQ(located.status, LocatedSignature::Status::signed_);
        return bytes.substr(0, static_cast<std::size_t>(located.contentLength));
    };

    ASSERT_EQ(runTool(scratch_, std::string("sign --identifier resigned --adhoc ") + quoted(path)).exitCode, 0);
    EXPECT_EQ(contentOf(), original);
    EXPECT_EQ(checkFile(path, std::nullopt), errSecSuccess);
    EXPECT_EQ(checkFile(path, genericRequirement(appIdentifier, team)), errSecCSReqFailed);

    ASSERT_EQ(runTool(scratch_, std::string("sign --identifier ") + appIdentifier + signArguments("team", true) + " " +
                                    quoted(path))
                  .exitCode,
              0);
    EXPECT_EQ(contentOf(), original);
    EXPECT_EQ(checkFile(path, genericRequirement(appIdentifier, team)), errSecSuccess);
}

TEST_F(CodeSigningTest, TrustAnchorsAreReadFromTheSettingOnEveryCheck) {
    const std::string requirement = genericRequirement(appIdentifier, team);
    struct Row {
        std::string setting;
        OSStatus expected;
    };
    writeFile(scratch_ / "garbage.pem", "-----BEGIN CERTIFICATE-----\nnot base64 at all\n-----END CERTIFICATE-----\n");
    writeFile(scratch_ / "empty.pem", "");
    const std::vector<Row> table = {
        {(identities / "team" / "anchors.pem").string(), errSecSuccess},  // a single file
        {(identities / "other" / "anchors.pem").string(), errSecCSReqFailed},
        {(identities / "stranger" / "anchors.pem").string(), errSecCSReqFailed},
        {(scratch_ / "no-such-anchors").string(), errSecCSReqFailed},  // nothing trusted
        {(scratch_ / "garbage.pem").string(), errSecCSInternalError},
        {(scratch_ / "empty.pem").string(), errSecCSInternalError},
        {anchorsSetting_, errSecSuccess},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.setting);
        ::setenv("LODESTAR_TRUST_ANCHORS", row.setting.c_str(), 1);
        EXPECT_EQ(checkFile(file("team"), requirement), row.expected);
        // Validity alone never consults the anchors.
        EXPECT_EQ(checkFile(file("team"), std::nullopt), errSecSuccess);
    }
}

TEST_F(CodeSigningTest, StaticCodeForMissingOrNonRegularPathsIsRefused) {
    auto signing = systemCodeSigning();
    SecStaticCodeRef code;
    EXPECT_EQ(signing->SecStaticCodeCreateWithPath((scratch_ / "missing").string(), kSecCSDefaultFlags, &code),
              errSecCSNoSuchCode);
    EXPECT_EQ(signing->SecStaticCodeCreateWithPath(scratch_.string(), kSecCSDefaultFlags, &code), errSecCSNoSuchCode);
    EXPECT_EQ(code, nullptr);
}

// Damaged signatures, checked in memory on a small content so every cut
// can be tried.
class DamagedSignatureTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::string error;
        identity_ = loadSigningIdentity((identities / "team" / "team.key").string(),
                                        (identities / "team" / "team.pem").string(),
                                        (identities / "team" / "developer-ca.pem").string(), &error);
        ASSERT_TRUE(identity_) << error;
        ::setenv("LODESTAR_TRUST_ANCHORS", (identities / "team" / "anchors.pem").c_str(), 1);
    }

    // Freed here, not at exit, where OpenSSL may already have cleaned up.
    static void TearDownTestSuite() { identity_.reset(); }

    static Bytes content(char fill) { return Bytes(4096, static_cast<std::uint8_t>(fill)); }

    static Bytes signedFile(const Bytes& body, const std::string& identifier, bool adHoc) {
        std::string error;
        const auto blob = makeSignatureBlob(sha256(body), body.size(), identifier, adHoc ? nullptr : &*identity_, &error);
        EXPECT_TRUE(blob) << error;
        Bytes file = body;
        const Bytes trailer = makeSignatureTrailer(*blob);
        file.insert(file.end(), trailer.begin(), trailer.end());
        return file;
    }

    static OSStatus check(const Bytes& file, bool withRequirement) {
        const auto requirement = SecRequirement::parse(genericRequirement(appIdentifier, team));
        return checkSignature(MemoryByteSource(file), withRequirement ? &*requirement : nullptr);
    }

    static inline std::optional<SigningIdentity> identity_;
};

TEST_F(DamagedSignatureTest, IntactFilesPass) {
    EXPECT_EQ(check(signedFile(content('a'), appIdentifier, false), true), errSecSuccess);
    EXPECT_EQ(check(signedFile(content('a'), appIdentifier, true), false), errSecSuccess);
}

TEST_F(DamagedSignatureTest, EveryTruncationIsRefusedWithoutCrashing) {
    for (const bool adHoc : {false, true}) {
        const Bytes body = content('b');
        const Bytes file = signedFile(body, appIdentifier, adHoc);
        const std::size_t signatureSize = file.size() - body.size();
        for (std::size_t cut = 1; cut <= signatureSize; ++cut) {
            SCOPED_TRACE(std::to_string(cut) + (adHoc ? " ad hoc" : " CMS"));
            // The end cut off: the trailer is gone, the file reads as unsigned.
            const Bytes shortened(file.begin(), file.end() - static_cast<std::ptrdiff_t>(cut));
            const OSStatus status = check(shortened, false);
            EXPECT_TRUE(status == errSecCSUnsigned || status == errSecCSBadObjectFormat) << status;
            // Bytes missing from the blob while the trailer stays: malformed.
            if (cut <= signatureSize - signatureTrailerSize) {
                Bytes holed = file;
                const auto trailerStart = holed.end() - static_cast<std::ptrdiff_t>(signatureTrailerSize);
                holed.erase(trailerStart - static_cast<std::ptrdiff_t>(cut), trailerStart);
                EXPECT_EQ(check(holed, false), errSecCSBadObjectFormat);
            }
        }
    }
}

TEST_F(DamagedSignatureTest, MalformedBlobsAndForeignSignaturesAreRefused) {
    const Bytes body = content('c');
    const Bytes good = signedFile(body, appIdentifier, false);
    const auto withTrailer = [&](const Bytes& blob) {
        Bytes file = body;
        const Bytes trailer = makeSignatureTrailer(blob);
        file.insert(file.end(), trailer.begin(), trailer.end());
        return file;
    };
    const auto withLength = [&](std::uint32_t length) {
        Bytes file = good;
        const std::size_t at = file.size() - signatureTrailerSize;
        for (int i = 0; i < 4; ++i) file[at + i] = static_cast<std::uint8_t>(length >> (24 - 8 * i));
        return file;
    };
    const auto blobOf = [&](const Bytes& file) {
        const auto located = locateSignature(MemoryByteSource(file));
        EXPECT_TRUE(located.blob);
        return located.blob.value_or(SignatureBlob{});
    };

    SignatureBlob garbageCms = blobOf(good);
    std::fill(garbageCms.cms.begin(), garbageCms.cms.end(), 0xA5);
    // A real signature, but over another file's code directory.
    SignatureBlob foreignCms = blobOf(good);
    foreignCms.cms = blobOf(signedFile(content('d'), appIdentifier, false)).cms;
    // A code directory claiming another team than its signer's OU.
    SignatureBlob claimedTeam = blobOf(good);
    {
        auto directory = decodeCodeDirectory(claimedTeam.codeDirectory).value();
        directory.teamIdentifier = "OTHERTEAM1";
        claimedTeam.codeDirectory = encodeCodeDirectory(directory).value();
    }

    struct Row {
        std::string name;
        Bytes file;
        OSStatus expected;
    };
    const std::vector<Row> table = {
        {"length beyond the file", withLength(static_cast<std::uint32_t>(good.size())), errSecCSBadObjectFormat},
        {"length beyond the limit", withLength(0xFFFFFFFF), errSecCSBadObjectFormat},
        {"empty blob", withLength(0), errSecCSBadObjectFormat},
        {"garbage blob", withTrailer(Bytes(300, 0x5A)), errSecCSBadObjectFormat},
        {"garbage CMS", withTrailer(encodeSignatureBlob(garbageCms).value()), errSecCSBadObjectFormat},
        {"foreign CMS", withTrailer(encodeSignatureBlob(foreignCms).value()), errSecCSSignatureFailed},
        {"claimed team", withTrailer(encodeSignatureBlob(claimedTeam).value()), errSecCSSignatureFailed},
        {"trailer alone", Bytes(makeSignatureTrailer(Bytes{})), errSecCSBadObjectFormat},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(check(row.file, false), row.expected);
        EXPECT_EQ(check(row.file, true), row.expected);
    }
}

// Content inserted before an untouched signature (or cut from the end of
// the content) moves the signature from where its signer put it: refused
// from the signature alone, without a byte of the content read.
TEST_F(DamagedSignatureTest, AMovedSignatureIsRefusedWithoutReadingTheContent) {
    class CountingSource final : public ByteSource {
    public:
        explicit CountingSource(const Bytes& bytes) : inner_(bytes) {}
        std::uint64_t size() const override { return inner_.size(); }
        bool readAt(std::uint64_t offset, std::span<std::uint8_t> out) const override {
            bytesRead += out.size();
            return inner_.readAt(offset, out);
        }
        mutable std::uint64_t bytesRead = 0;

    private:
        MemoryByteSource inner_;
    };
    const Bytes body = content('e');
    const Bytes good = signedFile(body, appIdentifier, false);
    const std::size_t signatureSize = good.size() - body.size();
    const auto requirement = SecRequirement::parse(genericRequirement(appIdentifier, team));
    for (const std::ptrdiff_t moved : {1 << 20, 1, -1, -4096}) {
        SCOPED_TRACE(moved);
        Bytes file = good;
        const auto signatureStart = file.begin() + static_cast<std::ptrdiff_t>(body.size());
        if (moved > 0) {
            file.insert(signatureStart, static_cast<std::size_t>(moved), 0x90);
        } else {
            file.erase(signatureStart + moved, signatureStart);
        }
        const CountingSource source(file);
        EXPECT_EQ(checkSignature(source, &*requirement), errSecCSSignatureFailed);
        EXPECT_LE(source.bytesRead, signatureSize);
    }
    const CountingSource intact(good);
    EXPECT_EQ(checkSignature(intact, &*requirement), errSecSuccess);
    EXPECT_GE(intact.bytesRead, good.size());
}

// Installed packages as signed code, on this machine's own database: a copy
// of a packaged program is that program, with its package's identity and
// origin's team, valid and satisfying the requirement made for it; a
// sibling of the same package does not satisfy it, and a changed copy is
// no one's code.
TEST_F(CodeSigningTest, AnInstalledPackagesProgramIsSignedCodeWhereverItsCopyLies) {
    DpkgPackageSource packages;
    if (packages.problem() || !packages.recordedAt("/bin/sleep")) {
        GTEST_SKIP() << "no usable package database with coreutils here";
    }
    const auto codeSigning = makeCodeSigning(std::make_shared<DpkgPackageSource>());
    const fs::path copy = scratch_ / "packaged-copy";
    const fs::path changed = scratch_ / "packaged-changed";
    const std::string bytes = readFile("/bin/sleep");
    writeFile(copy, bytes);
    std::string altered = bytes;
    altered[altered.size() / 2] = static_cast<char>(altered[altered.size() / 2] ^ 0x01);
    writeFile(changed, altered);

    const auto informationOf = [&](const fs::path& path) {
        SecStaticCodeRef code;
        SecSigningInformation information;
        EXPECT_EQ(codeSigning->SecStaticCodeCreateWithPath(path.string(), kSecCSDefaultFlags, &code), errSecSuccess);
        EXPECT_EQ(codeSigning->SecCodeCopySigningInformation(code, kSecCSSigningInformation, &information),
                  errSecSuccess);
        return information;
    };
    const SecSigningInformation installed = informationOf("/bin/sleep");
    const SecSigningInformation copied = informationOf(copy);
    ASSERT_TRUE(installed.identifier);
    EXPECT_TRUE(installed.identifier->starts_with("coreutils:") && installed.identifier->ends_with("/sleep"))
        << *installed.identifier;
    EXPECT_EQ(copied.identifier, installed.identifier);
    EXPECT_EQ(copied.teamIdentifier, installed.teamIdentifier);
    EXPECT_EQ(copied.cdhash, installed.cdhash);
    ASSERT_TRUE(installed.teamIdentifier);
    EXPECT_EQ(installed.teamIdentifier->size(), 10u);
    EXPECT_EQ(informationOf(changed).identifier, std::nullopt);

    const auto check = [&](const fs::path& path, const std::optional<std::string>& requirementText) {
        SecStaticCodeRef code;
        EXPECT_EQ(codeSigning->SecStaticCodeCreateWithPath(path.string(), kSecCSDefaultFlags, &code), errSecSuccess);
        SecRequirementRef requirement;
        if (requirementText) {
            EXPECT_EQ(SecRequirementCreateWithString(*requirementText, kSecCSDefaultFlags, &requirement),
                      errSecSuccess);
        }
        return codeSigning->SecStaticCodeCheckValidity(code, kSecCSDefaultFlags, requirement);
    };
    const std::string forSleep = genericRequirement(*installed.identifier, *installed.teamIdentifier);
    EXPECT_EQ(check(copy, std::nullopt), errSecSuccess);
    EXPECT_EQ(check(copy, forSleep), errSecSuccess);
    EXPECT_EQ(check("/bin/sleep", forSleep), errSecSuccess);
    EXPECT_EQ(check("/bin/true", forSleep), errSecCSReqFailed);  // a sibling in the same package
    EXPECT_EQ(check(changed, std::nullopt), errSecCSUnsigned);
    EXPECT_EQ(check(changed, forSleep), errSecCSUnsigned);
    EXPECT_EQ(check(copy, genericRequirement(*installed.identifier, "OTHERTEAM1")), errSecCSReqFailed);

    // Off, packages are no one's code.
    const auto certificatesOnly = makeCodeSigning(nullptr);
    SecStaticCodeRef code;
    ASSERT_EQ(certificatesOnly->SecStaticCodeCreateWithPath(copy.string(), kSecCSDefaultFlags, &code), errSecSuccess);
    EXPECT_EQ(certificatesOnly->SecStaticCodeCheckValidity(code, kSecCSDefaultFlags, nullptr), errSecCSUnsigned);
}

TEST(SignatureFormat, BlobsRoundTripAndRefuseInconsistentShapes) {
    const CodeDirectory directory{sha256(Bytes{1, 2, 3}), 3, "com.example.tool", "ABCDE12345"};
    const Bytes encoded = encodeCodeDirectory(directory).value();
    EXPECT_EQ(decodeCodeDirectory(encoded), directory);
    const SignatureBlob blob{SignatureKind::cms, encoded, Bytes{0x30, 0x00}};
    EXPECT_EQ(decodeSignatureBlob(encodeSignatureBlob(blob).value()), blob);

    Bytes trailing = encoded;
    trailing.push_back(0);
    EXPECT_EQ(decodeCodeDirectory(trailing), std::nullopt);
    for (std::size_t length = 0; length < encoded.size(); ++length) {
        EXPECT_EQ(decodeCodeDirectory(std::span(encoded.data(), length)), std::nullopt) << length;
    }
    EXPECT_EQ(encodeCodeDirectory(CodeDirectory{{}, 0, "", std::nullopt}), std::nullopt);
    EXPECT_EQ(encodeCodeDirectory(CodeDirectory{{}, 0, std::string(maximumIdentifierLength + 1, 'a'), std::nullopt}),
              std::nullopt);
    // Ad hoc means no CMS and no team; CMS means a CMS.
    EXPECT_EQ(encodeSignatureBlob(SignatureBlob{SignatureKind::adHoc, encoded, {}}), std::nullopt);
    EXPECT_EQ(encodeSignatureBlob(SignatureBlob{SignatureKind::cms, encoded, {}}), std::nullopt);
}

TEST(ProcessInfo, AuditTokenOfThisProcessNamesItAndUnknownPidsHaveNone) {
    SecCodeRef self;
    ASSERT_EQ(systemCodeSigning()->SecCodeCopySelf(kSecCSDefaultFlags, &self), errSecSuccess);
    // The pid is taken from /proc/self, which names this process.
    const std::string selfLink = fs::read_symlink("/proc/self").string();
    const std::int32_t pid = std::stoi(selfLink);

    const auto token = auditTokenForProcess(pid);
    ASSERT_TRUE(token);
    EXPECT_EQ(audit_token_to_pid(*token), pid);
    EXPECT_EQ(audit_token_to_pidversion(*token), processPidVersion(pid));
    // The process's uids as the kernel lists them, in token order.
    std::istringstream status(readFile("/proc/self/status"));
    std::string line;
    while (std::getline(status, line)) {
        std::istringstream fields(line);
        std::string name;
        std::uint32_t real = 0, effective = 0;
        fields >> name >> real >> effective;
        if (name == "Uid:") {
            EXPECT_EQ(token->val[3], real);
            EXPECT_EQ(audit_token_to_euid(*token), effective);
        }
        if (name == "Gid:") {
            EXPECT_EQ(token->val[4], real);
            EXPECT_EQ(token->val[2], effective);
        }
    }
    for (const std::int32_t missing : {0, -1, 0x7FFFFFF0}) {
        EXPECT_EQ(auditTokenForProcess(missing), std::nullopt) << missing;
        EXPECT_EQ(processPidVersion(missing), std::nullopt) << missing;
    }
}

TEST(ProcessInfo, GuestLookupByAuditTokenChecksThePidVersion) {
    auto signing = systemCodeSigning();
    const std::int32_t pid = std::stoi(fs::read_symlink("/proc/self").string());
    const auto token = auditTokenForProcess(pid).value();

    SecCodeRef guest;
    ASSERT_EQ(signing->SecCodeCopyGuestWithAttributes(nullptr, {token}, kSecCSDefaultFlags, &guest), errSecSuccess);
    SecStaticCodeRef staticCode;
    ASSERT_EQ(signing->SecCodeCopyStaticCode(guest, kSecCSDefaultFlags, &staticCode), errSecSuccess);
    SecSigningInformation information;
    ASSERT_EQ(signing->SecCodeCopySigningInformation(staticCode, kSecCSSigningInformation, &information), errSecSuccess);
    EXPECT_EQ(information.mainExecutable, fs::read_symlink("/proc/self/exe").string());
    // The test program is not signed.
    EXPECT_EQ(information.identifier, std::nullopt);
    EXPECT_EQ(signing->SecCodeCheckValidity(guest, kSecCSDefaultFlags, nullptr), errSecCSUnsigned);

    SecCodeRef self;
    ASSERT_EQ(signing->SecCodeCopySelf(kSecCSDefaultFlags, &self), errSecSuccess);
    SecStaticCodeRef selfStatic;
    ASSERT_EQ(signing->SecCodeCopyStaticCode(self, kSecCSDefaultFlags, &selfStatic), errSecSuccess);
    SecSigningInformation selfInformation;
    ASSERT_EQ(signing->SecCodeCopySigningInformation(selfStatic, kSecCSDefaultFlags, &selfInformation), errSecSuccess);
    EXPECT_EQ(selfInformation.mainExecutable, information.mainExecutable);

    // The same pid with another pid version is another (earlier or later)
    // process: never this one.
    for (const std::uint32_t delta : {1u, 0x80000000u, 0xFFFFFFFFu}) {
        audit_token_t stale = token;
        stale.val[7] += delta;
        SecCodeRef refused;
        EXPECT_EQ(signing->SecCodeCopyGuestWithAttributes(nullptr, {stale}, kSecCSDefaultFlags, &refused),
                  errSecCSNoSuchCode);
        EXPECT_EQ(refused, nullptr);
    }
    audit_token_t missing = token;
    missing.val[5] = 0x7FFFFFF0;
    SecCodeRef refused;
    EXPECT_EQ(signing->SecCodeCopyGuestWithAttributes(nullptr, {missing}, kSecCSDefaultFlags, &refused),
              errSecCSNoSuchCode);
}

// A signed child process: found by its token, checked against the
// requirement, and still checked against the file it was started from after
// that path is replaced.
TEST_F(CodeSigningTest, SignedPeerProcessSatisfiesTheRequirementThroughItsOwnExecutable) {
    const fs::path program = scratch_ / "peer";
    fs::copy_file(file("team"), program);
    const fs::path pidFile = scratch_ / "peer.pid";
    ASSERT_EQ(std::system((quoted(program) + " 60 >/dev/null 2>&1 & echo $! >" + quoted(pidFile)).c_str()), 0);
    const std::int32_t pid = std::stoi(readFile(pidFile));
    struct Reaper {
        std::int32_t pid;
        ~Reaper() { [[maybe_unused]] int ignored = std::system(("kill " + std::to_string(pid) + " 2>/dev/null").c_str()); }
    } reaper{pid};

    auto signing = systemCodeSigning();
    SecCodeRef guest;
    // The shell forks before it executes the program; wait (bounded) until
    // the child runs the signed copy. This only synchronises; no time is judged.
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const auto token = auditTokenForProcess(pid);
        ASSERT_TRUE(token);
        guest.reset();
        SecStaticCodeRef code;
        SecSigningInformation information;
        if (signing->SecCodeCopyGuestWithAttributes(nullptr, {*token}, kSecCSDefaultFlags, &guest) == errSecSuccess &&
            signing->SecCodeCopyStaticCode(guest, kSecCSDefaultFlags, &code) == errSecSuccess &&
            signing->SecCodeCopySigningInformation(code, kSecCSDefaultFlags, &information) == errSecSuccess &&
            information.mainExecutable == program.string()) {
            break;
        }
        guest.reset();
        [[maybe_unused]] const int slept = std::system("sleep 0.01");
    }
    ASSERT_NE(guest, nullptr) << "the child never ran the signed program";

    SecRequirementRef requirement;
    ASSERT_EQ(SecRequirementCreateWithString(genericRequirement(appIdentifier, team), kSecCSDefaultFlags, &requirement),
              errSecSuccess);
    EXPECT_EQ(signing->SecCodeCheckValidity(guest, kSecCSDefaultFlags, requirement), errSecSuccess);

    fs::copy_file(original_, scratch_ / "replacement");
    fs::rename(scratch_ / "replacement", program);
    EXPECT_EQ(checkFile(program, std::nullopt), errSecCSUnsigned);
    EXPECT_EQ(signing->SecCodeCheckValidity(guest, kSecCSDefaultFlags, requirement), errSecSuccess);
}

// A guest as looked up by its token, with its signing information.
struct LookedUpGuest {
    OSStatus status = errSecCSInternalError;
    SecCodeRef guest;
    SecSigningInformation information;
};

LookedUpGuest lookUpGuest(const audit_token_t& token) {
    auto signing = systemCodeSigning();
    LookedUpGuest result;
    result.status = signing->SecCodeCopyGuestWithAttributes(nullptr, {token}, kSecCSDefaultFlags, &result.guest);
    if (result.status != errSecSuccess) return result;
    SecStaticCodeRef code;
    result.status = signing->SecCodeCopyStaticCode(result.guest, kSecCSDefaultFlags, &code);
    if (result.status != errSecSuccess) return result;
    result.status = signing->SecCodeCopySigningInformation(code, kSecCSSigningInformation, &result.information);
    return result;
}

OSStatus guestValidity(const SecCodeRef& guest, const std::optional<std::string>& requirementText) {
    SecRequirementRef requirement;
    if (requirementText) {
        EXPECT_EQ(SecRequirementCreateWithString(*requirementText, kSecCSDefaultFlags, &requirement), errSecSuccess);
    }
    return systemCodeSigning()->SecCodeCheckValidity(guest, kSecCSDefaultFlags, requirement);
}

// Waits (bounded) until the process runs program. This only synchronises
// with fork and exec; no time is judged.
bool waitUntilRunning(pid_t pid, const fs::path& program) {
    for (int attempt = 0; attempt < 1000; ++attempt) {
        std::error_code error;
        if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error) == program) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// A process looked up before (and so remembered) is confirmed again on every
// lookup: after an exec under the same pid and start time it is the new program.
TEST_F(CodeSigningTest, AGuestThatExecsAnotherProgramIsFoundAsThatProgram) {
    const fs::path shell = scratch_ / "shell";
    fs::copy_file("/bin/sh", shell);
    const std::string shellIdentifier = std::string(appIdentifier) + ".shell";
    const ToolRun signing =
        runTool(scratch_, "sign --identifier " + shellIdentifier + signArguments("team", true) + " " + quoted(shell));
    ASSERT_EQ(signing.exitCode, 0) << signing.err;
    const fs::path trigger = scratch_ / "exec-now";
    const fs::path helper = file("otherIdentifier");
    testing::ChildProcess child(shell.string(),
                                {"-c", "while [ ! -e \"$0\" ]; do sleep 0.01; done; exec \"$1\" 60", trigger.string(),
                                 helper.string()},
                                {}, scratch_.string());
    ASSERT_TRUE(waitUntilRunning(child.pid(), shell));
    const audit_token_t token = auditTokenForProcess(child.pid()).value();
    for (int lookup = 0; lookup < 2; ++lookup) {
        SCOPED_TRACE(lookup);
        const LookedUpGuest before = lookUpGuest(token);
        ASSERT_EQ(before.status, errSecSuccess);
        EXPECT_EQ(before.information.mainExecutable, shell.string());
        EXPECT_EQ(before.information.identifier, shellIdentifier);
        EXPECT_EQ(guestValidity(before.guest, genericRequirement(shellIdentifier, team)), errSecSuccess);
    }

    writeFile(trigger, "");
    ASSERT_TRUE(waitUntilRunning(child.pid(), helper));
    // The same process: the token still names it.
    ASSERT_EQ(auditTokenForProcess(child.pid()), token);
    const LookedUpGuest after = lookUpGuest(token);
    ASSERT_EQ(after.status, errSecSuccess);
    EXPECT_EQ(after.information.mainExecutable, helper.string());
    EXPECT_EQ(after.information.identifier, std::string(appIdentifier) + ".helper");
    EXPECT_EQ(guestValidity(after.guest, genericRequirement(std::string(appIdentifier) + ".helper", team)),
              errSecSuccess);
    EXPECT_EQ(guestValidity(after.guest, genericRequirement(shellIdentifier, team)), errSecCSReqFailed);
}

ActingProgram actingProgramOf(const audit_token_t& token, const fs::path& program) {
    struct stat info {};
    EXPECT_EQ(::stat(program.c_str(), &info), 0);
    return ActingProgram{audit_token_to_pid(token), audit_token_to_pidversion(token),
                         static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
                         info.st_ctim.tv_sec, info.st_ctim.tv_nsec, program.string()};
}

// Bound to the program a process ran when it acted, a lookup answers for
// that program even after the process ran another one or exited, as long as
// the file is still there; a binding for another process changes nothing.
TEST_F(CodeSigningTest, AnActingProgramAnswersForTheFileThatRanThenWhateverRunsNow) {
    const fs::path trigger = scratch_ / "acting-exec-now";
    const fs::path acted = scratch_ / "acting-team";
    fs::copy_file(file("team"), acted);
    const fs::path later = file("otherIdentifier");
    const fs::path shell = scratch_ / "acting-shell";
    fs::copy_file("/bin/sh", shell);
    auto child = std::make_unique<testing::ChildProcess>(
        shell.string(), std::vector<std::string>{"-c", "while [ ! -e \"$0\" ]; do sleep 0.01; done; exec \"$1\" 60",
                                                 trigger.string(), later.string()},
        std::vector<std::string>{}, scratch_.string());
    ASSERT_TRUE(waitUntilRunning(child->pid(), shell));
    const audit_token_t token = auditTokenForProcess(child->pid()).value();
    const ActingProgram program = actingProgramOf(token, acted);
    writeFile(trigger, "");
    ASSERT_TRUE(waitUntilRunning(child->pid(), later));

    const auto expectActed = [&](const char* when) {
        SCOPED_TRACE(when);
        const ActingProgramScope scope(&program);
        const LookedUpGuest guest = lookUpGuest(token);
        ASSERT_EQ(guest.status, errSecSuccess);
        EXPECT_EQ(guest.information.mainExecutable, acted.string());
        EXPECT_EQ(guest.information.identifier, appIdentifier);
        EXPECT_EQ(guestValidity(guest.guest, genericRequirement(appIdentifier, team)), errSecSuccess);
    };
    expectActed("running another program");
    {
        ActingProgram someoneElse = program;
        someoneElse.pidVersion += 1;
        const ActingProgramScope scope(&someoneElse);
        EXPECT_EQ(lookUpGuest(token).information.mainExecutable, later.string());
    }
    child.reset();  // killed and reaped
    expectActed("exited");
    EXPECT_EQ(lookUpGuest(token).status, errSecCSNoSuchCode) << "without the binding, an exited process has no code";

    // Touching the file's metadata does not make it another program (an
    // app could otherwise shed its identity at will); another file put at
    // its path is not the file that ran, which was kept once reached.
    fs::permissions(acted, fs::perms::owner_write, fs::perm_options::remove);
    expectActed("its metadata changed");
    fs::copy_file(later, scratch_ / "replacement");
    fs::rename(scratch_ / "replacement", acted);
    expectActed("replaced at its path");
}

class FixedRunners final : public ProgramRunners {
public:
    std::vector<std::int32_t> pids;
    std::vector<std::int32_t> processesRunning(const ActingProgram&) const override { return pids; }
};

// An actor that is gone, of a program whose path now leads nowhere and
// that was never reached before, is reached through another process the
// kernel says runs the very file; with none, the scope is told that the
// program's code could not be reached.
TEST_F(CodeSigningTest, AGoneActorIsReachedThroughAnotherRunnerOfItsFileOrTheScopeIsTold) {
    const fs::path folder = scratch_ / "runners";
    fs::create_directory(folder);
    fs::copy_file(file("team"), folder / "app");
    auto actor = std::make_unique<testing::ChildProcess>((folder / "app").string(), std::vector<std::string>{"60"},
                                                         std::vector<std::string>{}, scratch_.string());
    testing::ChildProcess sibling((folder / "app").string(), {"60"}, {}, scratch_.string());
    ASSERT_TRUE(waitUntilRunning(actor->pid(), folder / "app"));
    ASSERT_TRUE(waitUntilRunning(sibling.pid(), folder / "app"));
    const audit_token_t token = auditTokenForProcess(actor->pid()).value();
    const ActingProgram program = actingProgramOf(token, folder / "app");
    actor.reset();
    fs::rename(folder, scratch_ / "runners-moved");

    FixedRunners none;
    {
        const ActingProgramScope scope(&program, &none);
        EXPECT_EQ(lookUpGuest(token).status, errSecCSNoSuchCode);
        EXPECT_FALSE(scope.reached());
    }
    FixedRunners runners;
    runners.pids = {::getpid(), sibling.pid()};  // this test runs another file
    const ActingProgramScope scope(&program, &runners);
    const LookedUpGuest guest = lookUpGuest(token);
    ASSERT_EQ(guest.status, errSecSuccess);
    EXPECT_EQ(guest.information.identifier, appIdentifier);
    EXPECT_EQ(guestValidity(guest.guest, genericRequirement(appIdentifier, team)), errSecSuccess);
    EXPECT_TRUE(scope.reached());
}

// A remembered guest that has exited is gone, and a later process given its
// pid (root can choose the next pid) is never taken for it.
TEST_F(CodeSigningTest, AnExitedGuestIsNotFoundEvenWhenItsPidIsHandedOutAgain) {
    auto child = std::make_unique<testing::ChildProcess>(file("team").string(), std::vector<std::string>{"60"},
                                                         std::vector<std::string>{}, scratch_.string());
    const pid_t pid = child->pid();
    ASSERT_TRUE(waitUntilRunning(pid, file("team")));
    const audit_token_t token = auditTokenForProcess(pid).value();
    ASSERT_EQ(lookUpGuest(token).status, errSecSuccess);
    const LookedUpGuest remembered = lookUpGuest(token);
    ASSERT_EQ(remembered.status, errSecSuccess);
    EXPECT_EQ(guestValidity(remembered.guest, std::nullopt), errSecSuccess);

    child.reset();  // killed and reaped
    EXPECT_EQ(lookUpGuest(token).status, errSecCSNoSuchCode);
    EXPECT_EQ(guestValidity(remembered.guest, std::nullopt), errSecCSNoSuchCode);

    if (!std::ofstream("/proc/sys/kernel/ns_last_pid")) GTEST_SKIP() << "choosing the next pid needs root";
    // Start times are counted in clock ticks; a successor in the same tick
    // would carry the same pid version, which no token can tell apart.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    std::unique_ptr<testing::ChildProcess> successor;
    // Other processes on the machine may take the pid first; try again then.
    for (int attempt = 0; attempt < 100 && !successor; ++attempt) {
        std::ofstream("/proc/sys/kernel/ns_last_pid") << pid - 1;
        auto candidate = std::make_unique<testing::ChildProcess>(
            file("otherTeam").string(), std::vector<std::string>{"60"}, std::vector<std::string>{}, scratch_.string());
        if (candidate->pid() == pid) successor = std::move(candidate);
    }
    if (!successor) GTEST_SKIP() << "the pid was not handed out again";
    ASSERT_TRUE(waitUntilRunning(pid, file("otherTeam")));
    const audit_token_t successorToken = auditTokenForProcess(pid).value();
    ASSERT_NE(audit_token_to_pidversion(successorToken), audit_token_to_pidversion(token));

    EXPECT_EQ(lookUpGuest(token).status, errSecCSNoSuchCode);
    EXPECT_EQ(guestValidity(remembered.guest, std::nullopt), errSecCSNoSuchCode);
    const LookedUpGuest found = lookUpGuest(successorToken);
    ASSERT_EQ(found.status, errSecSuccess);
    EXPECT_EQ(found.information.mainExecutable, file("otherTeam").string());
    EXPECT_EQ(found.information.teamIdentifier, "OTHERTEAM1");
}

}  // namespace
}  // namespace lodestar
