// Files as signed code: who signed what satisfies which requirement, the
// signing information, the signing tool as a user runs it, the trust
// anchors read at every check, installed packages' programs and their
// copies, and the signature's own encoding.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/code_signing/code_signature.h"
#include "platform/code_signing/code_signing.h"
#include "platform/code_signing/linux/dpkg_package_source.h"
#include "platform/code_signing/requirement.h"
#include "platform/code_signing/signature_format.h"
#include "tests/support/code_signing_fixture.h"

namespace lodestar::testing {
namespace {

namespace fs = std::filesystem;

// Each row hands a fixture file and perhaps a requirement to checkFile and compares one status, so
// the table also fixes which outcome wins. A missing or broken signature is reported ahead of the
// requirement: `unsigned` and `tampered` give the same status with rightGeneric as without one.
// errSecCSReqFailed appears only for files whose signature is valid in itself, as with adHoc,
// which passes when no requirement is given.
TEST_F(CodeSigningTest, ValidityAndRequirementsByWhoSignedWhat) {
    struct Row {
        std::string file;
        // Without a value the check asks for validity alone, which does not depend on who signed;
        // with text the signature must also satisfy that requirement.
        std::optional<std::string> requirement;
        OSStatus expected;
    };
    const std::string rightGeneric = genericRequirement(appIdentifier, team);
    const std::string rightPlatform = platformRequirement(appIdentifier);
    // Two near misses on the `team` file show that whole values are compared: the identifier with
    // `.helper` appended and the team LDSTRDEV0, one character short of LDSTRDEV01, both fail.
    // Loosening the comparison to a prefix match in either direction would turn one of these rows
    // into a success.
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
        // A failed EXPECT_EQ does not stop the loop, so this trace is what tells which row a
        // failure belongs to.
        SCOPED_TRACE(row.file + " / " + row.requirement.value_or("no requirement"));
        EXPECT_EQ(checkFile(file(row.file), row.requirement), row.expected);
    }
}

// Queries five files twice, with kSecCSSigningInformation and with the default flags, and keeps
// the cdhashes to compare across signers after the loop. An unsigned file is no error here:
// creating the code and asking for its information both succeed, and the absent identifier is what
// shows that it carries no signature.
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
    // Filled only for rows that report a cdhash, so `unsigned` has no entry. The lookups after the
    // loop use operator[], which yields an empty string for an absent key; the presence check
    // inside the loop is what would report such a gap.
    std::map<std::string, std::string> cdhashes;
    for (const auto& row : table) {
        SCOPED_TRACE(row.file);
        SecStaticCodeRef code;
        // ASSERT rather than EXPECT, because the queries below need a code reference that was
        // really created.
        ASSERT_EQ(signing->SecStaticCodeCreateWithPath(file(row.file), kSecCSDefaultFlags, &code), errSecSuccess);
        SecSigningInformation information;
        ASSERT_EQ(signing->SecCodeCopySigningInformation(code, kSecCSSigningInformation, &information), errSecSuccess);
        EXPECT_EQ(information.mainExecutable, file(row.file).string());
        EXPECT_EQ(information.identifier, row.identifier);
        EXPECT_EQ(information.teamIdentifier, row.team);
        // Identifier and cdhash come together: both are present for a signed file, ad hoc
        // included, and both are absent for `unsigned`.
        EXPECT_EQ(information.cdhash.has_value(), row.identifier.has_value());
        if (information.cdhash) {
            // The value is raw bytes, not text; its 20 bytes become 40 digits where the tool
            // prints it.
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

// Takes a copy of the already signed `team` file, runs it, then holds what the tool prints and
// returns against what the library reports for the same path. The tool and the library must agree
// on identifier, team and cdhash, and on which requirement the copy satisfies.
TEST_F(CodeSigningTest, SignedExecutableStillRunsAndTheToolReportsIt) {
    const fs::path copy = scratch_ / "runs";
    fs::copy_file(file("team"), copy);
    // copy_file carries the permission bits along, so the copy can be executed. std::system
    // returns a wait status, which is 0 only if the shell could start the program and it exited
    // with 0, so a signature that disturbed loading would show here.
    EXPECT_EQ(std::system((quoted(copy) + " 0").c_str()), 0);

    const ToolRun display = runTool(scratch_, "display " + quoted(copy));
    EXPECT_EQ(display.exitCode, 0) << display.err;
    EXPECT_NE(display.out.find(std::string("Identifier=") + appIdentifier + "\n"), std::string::npos) << display.out;
    EXPECT_NE(display.out.find(std::string("TeamIdentifier=") + team + "\n"), std::string::npos) << display.out;
    EXPECT_NE(display.out.find("OU=LDSTRDEV01"), std::string::npos) << display.out;

    SecStaticCodeRef code;
    SecSigningInformation information;
    ASSERT_EQ(systemCodeSigning()->SecStaticCodeCreateWithPath(copy, kSecCSDefaultFlags, &code), errSecSuccess);
    // The default flags are enough, since only the cdhash is needed from the library and that does
    // not wait for the flag that the team does.
    ASSERT_EQ(systemCodeSigning()->SecCodeCopySigningInformation(code, kSecCSDefaultFlags, &information), errSecSuccess);
    std::string hex;
    // The bytes must be taken as unsigned: 0xAF gives indexes 10 and 15, thus "af", while as a
    // signed char it would be negative and the shift would index before the start of digits. High
    // half first, in lower case, is the form the tool prints.
    for (const unsigned char c : information.cdhash.value()) {
        static constexpr char digits[] = "0123456789abcdef";
        hex += digits[c >> 4];
        hex += digits[c & 0x0F];
    }
    // The prefix and the newline enclose the value, so a hash that is longer or cut short in the
    // output does not match.
    EXPECT_NE(display.out.find("CDHash=" + hex + "\n"), std::string::npos) << display.out;

    const ToolRun verify = runTool(scratch_, "verify --requirement " + quoted(genericRequirement(appIdentifier, team)) +
                                                 " " + quoted(copy));
    EXPECT_EQ(verify.exitCode, 0) << verify.err;
    const ToolRun refused = runTool(scratch_, "verify --requirement " +
                                                  quoted(genericRequirement(appIdentifier, "OTHERTEAM1")) + " " +
                                                  quoted(copy));
    // Exit code 1 stands for a file that was examined and refused, as opposed to 2 for a command
    // line the tool could not accept.
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_NE(refused.err.find("does not satisfy the requirement"), std::string::npos) << refused.err;
}

// Fixes the tool's exit codes along with its messages: 0 for help, 2 for a wrong command line, 1
// when the command was understood but could not be carried out or the file was refused. Scripts
// can tell a typing mistake from a failed verification by that difference.
TEST_F(CodeSigningTest, ToolHelpAndUsageErrors) {
    struct Row {
        std::string arguments;
        int exitCode;
        // Searched for in standard output and standard error joined together, so a row does not
        // settle which of the two carries the message.
        std::string inOutput;
    };
    // The sign rows name the fixture's own `unsigned` file and must fail without writing to it,
    // since later rows still expect it to be "not signed". The row pairing platform.key with
    // team.pem is complete as a command line, so it gets past the usage checks and ends with 1,
    // not 2, when the key turns out not to match the certificate.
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

// Signs one file twice over an existing signature, from certificate to ad hoc and back. Signatures
// must not pile up: if a new one were appended behind the old, the located content would include
// the old signature and no longer equal original_.
TEST_F(CodeSigningTest, ResigningReplacesTheSignatureAndKeepsTheContent) {
    const fs::path path = scratch_ / "resigned";
    fs::copy_file(file("team"), path);
    const std::string original = readFile(original_);
    // Reads the file anew on each call, because the tool rewrites it between calls, and returns
    // the bytes in front of the signature. contentLength is meaningful here only for a located
    // signature, hence the status check before the cut.
    const auto contentOf = [&] {
        const std::string bytes = readFile(path);
        const auto located = locateSignature(MemoryByteSource(
            std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())));
        EXPECT_EQ(located.status, LocatedSignature::Status::signed_);
        return bytes.substr(0, static_cast<std::size_t>(located.contentLength));
    };

    // After this step the file is valid but has no signer left, so the requirement it met as a
    // copy of `team` now fails.
    ASSERT_EQ(runTool(scratch_, std::string("sign --identifier resigned --adhoc ") + quoted(path)).exitCode, 0);
    EXPECT_EQ(contentOf(), original);
    EXPECT_EQ(checkFile(path, std::nullopt), errSecSuccess);
    EXPECT_EQ(checkFile(path, genericRequirement(appIdentifier, team)), errSecCSReqFailed);

    // The other direction: the ad hoc signature gives way to a certificate one, and the same
    // requirement is satisfied again.
    ASSERT_EQ(runTool(scratch_, std::string("sign --identifier ") + appIdentifier + signArguments("team", true) + " " +
                                    quoted(path))
                  .exitCode,
              0);
    EXPECT_EQ(contentOf(), original);
    EXPECT_EQ(checkFile(path, genericRequirement(appIdentifier, team)), errSecSuccess);
}

// Changes the environment variable between checks within one process, so a result or anchor set
// kept from an earlier check would show as a wrong row. Success is followed by failure and, in the
// last row, failure by success, which covers both ways of going stale.
TEST_F(CodeSigningTest, TrustAnchorsAreReadFromTheSettingOnEveryCheck) {
    const std::string requirement = genericRequirement(appIdentifier, team);
    struct Row {
        std::string setting;
        OSStatus expected;
    };
    // Two ways for an existing file to yield no certificate: PEM markers around text that does not
    // decode, and no content at all.
    writeFile(scratch_ / "garbage.pem", "-----BEGIN CERTIFICATE-----\nnot base64 at all\n-----END CERTIFICATE-----\n");
    writeFile(scratch_ / "empty.pem", "");
    // A path that does not exist means an empty set of anchors and so errSecCSReqFailed, whereas a
    // file that exists but holds no usable certificate is a configuration error,
    // errSecCSInternalError. The last row also puts the fixture's setting back, since setenv acts
    // on the whole process.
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

// Existence and file type are settled when the code is created, not at the later validity check.
// scratch_ is itself a directory and serves as the non-regular path.
TEST_F(CodeSigningTest, StaticCodeForMissingOrNonRegularPathsIsRefused) {
    auto signing = systemCodeSigning();
    SecStaticCodeRef code;
    EXPECT_EQ(signing->SecStaticCodeCreateWithPath((scratch_ / "missing").string(), kSecCSDefaultFlags, &code),
              errSecCSNoSuchCode);
    EXPECT_EQ(signing->SecStaticCodeCreateWithPath(scratch_.string(), kSecCSDefaultFlags, &code), errSecCSNoSuchCode);
    // Neither refused call may leave anything in the output reference.
    EXPECT_EQ(code, nullptr);
}

// Installed packages as signed code, on this machine's own database: a copy
// of a packaged program is that program, with its package's identity and
// origin's team, valid and satisfying the requirement made for it; a
// sibling of the same package does not satisfy it, and a changed copy is
// no one's code.
TEST_F(CodeSigningTest, AnInstalledPackagesProgramIsSignedCodeWhereverItsCopyLies) {
    // A separate source used only to decide whether the test can run. It needs a readable database
    // that also records /bin/sleep; on a system without dpkg the test is skipped instead of
    // failing.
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
    // Flipping the lowest bit of the middle byte is certain to change the content while the size
    // stays the same, so a match by size alone would be exposed.
    altered[altered.size() / 2] = static_cast<char>(altered[altered.size() / 2] ^ 0x01);
    writeFile(changed, altered);

    // Uses EXPECT although later steps depend on the result, because ASSERT returns without a
    // value and cannot be used in a lambda that returns one. The team is wanted, hence
    // kSecCSSigningInformation.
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
    // Checked before the identifier is dereferenced here and again when forSleep is built.
    ASSERT_TRUE(installed.identifier);
    // The middle of the identifier is left open, because the program may be recorded under /bin or
    // /usr/bin depending on the system's layout.
    EXPECT_TRUE(installed.identifier->starts_with("coreutils:") && installed.identifier->ends_with("/sleep"))
        << *installed.identifier;
    EXPECT_EQ(copied.identifier, installed.identifier);
    EXPECT_EQ(copied.teamIdentifier, installed.teamIdentifier);
    EXPECT_EQ(copied.cdhash, installed.cdhash);
    ASSERT_TRUE(installed.teamIdentifier);
    // Ten characters, the same length as OTHERTEAM1, so a package's team fits wherever a
    // certificate's team does.
    EXPECT_EQ(installed.teamIdentifier->size(), 10u);
    EXPECT_EQ(informationOf(changed).identifier, std::nullopt);

    // Runs a file through creation, optional requirement parsing and the validity check. With no
    // text the requirement reference is passed on as declared, which asks for validity alone.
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
    // Built from the reported identifier and team, so the signing information must be good enough
    // to write a requirement that the same program then satisfies.
    const std::string forSleep = genericRequirement(*installed.identifier, *installed.teamIdentifier);
    EXPECT_EQ(check(copy, std::nullopt), errSecSuccess);
    EXPECT_EQ(check(copy, forSleep), errSecSuccess);
    EXPECT_EQ(check("/bin/sleep", forSleep), errSecSuccess);
    EXPECT_EQ(check("/bin/true", forSleep), errSecCSReqFailed);  // a sibling in the same package
    // The changed copy is unsigned, not damaged: it matches no packaged program and has no
    // embedded signature that could fail, and adding a requirement does not alter that answer.
    EXPECT_EQ(check(changed, std::nullopt), errSecCSUnsigned);
    EXPECT_EQ(check(changed, forSleep), errSecCSUnsigned);
    EXPECT_EQ(check(copy, genericRequirement(*installed.identifier, "OTHERTEAM1")), errSecCSReqFailed);

    // Off, packages are no one's code.
    const auto certificatesOnly = makeCodeSigning(nullptr);
    SecStaticCodeRef code;
    ASSERT_EQ(certificatesOnly->SecStaticCodeCreateWithPath(copy.string(), kSecCSDefaultFlags, &code), errSecSuccess);
    // This is the copy that passed above; without a package source nothing vouches for it, as it
    // carries no signature of its own.
    EXPECT_EQ(certificatesOnly->SecStaticCodeCheckValidity(code, kSecCSDefaultFlags, nullptr), errSecCSUnsigned);
}

// Encoding and decoding must undo each other exactly, and both refuse by returning nullopt: the
// decoder for input of the wrong length, the encoder for values that contradict each other or
// break a limit.
TEST(SignatureFormat, BlobsRoundTripAndRefuseInconsistentShapes) {
    const CodeDirectory directory{sha256(Bytes{1, 2, 3}), 3, "com.example.tool", "ABCDE12345"};
    const Bytes encoded = encodeCodeDirectory(directory).value();
    EXPECT_EQ(decodeCodeDirectory(encoded), directory);
    // 0x30 0x00 is merely an empty DER sequence, no real CMS. The round trip still holds because
    // the encoding carries the CMS as plain bytes; whether it can be parsed matters only when a
    // signature is checked.
    const SignatureBlob blob{SignatureKind::cms, encoded, Bytes{0x30, 0x00}};
    EXPECT_EQ(decodeSignatureBlob(encodeSignatureBlob(blob).value()), blob);

    // The decoder must use up its input, so even a single zero byte after a complete directory is
    // refused.
    Bytes trailing = encoded;
    trailing.push_back(0);
    EXPECT_EQ(decodeCodeDirectory(trailing), std::nullopt);
    // Tries each proper prefix, from no bytes up to one byte short, so a cut inside any field is
    // covered.
    for (std::size_t length = 0; length < encoded.size(); ++length) {
        EXPECT_EQ(decodeCodeDirectory(std::span(encoded.data(), length)), std::nullopt) << length;
    }
    // The identifier must have between 1 and maximumIdentifierLength characters; this and the next
    // case lie just outside those bounds.
    EXPECT_EQ(encodeCodeDirectory(CodeDirectory{{}, 0, "", std::nullopt}), std::nullopt);
    EXPECT_EQ(encodeCodeDirectory(CodeDirectory{{}, 0, std::string(maximumIdentifierLength + 1, 'a'), std::nullopt}),
              std::nullopt);
    // Ad hoc means no CMS and no team; CMS means a CMS.
    EXPECT_EQ(encodeSignatureBlob(SignatureBlob{SignatureKind::adHoc, encoded, {}}), std::nullopt);
    EXPECT_EQ(encodeSignatureBlob(SignatureBlob{SignatureKind::cms, encoded, {}}), std::nullopt);
}

}  // namespace
}  // namespace lodestar::testing
