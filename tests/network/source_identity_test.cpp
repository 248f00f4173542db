/*
 * Drives resolveSource and makeSubjectRequirement with a fake code signing service whose every
 * answer a test can set. A token goes through guest lookup, static code, signing information and
 * validity, and the tests compare the resulting record after each of these fails or succeeds. The
 * fake also keeps the requirement bytes and code pointers it was given, so a test can tell what
 * was checked as well as what came out. Expected requirements are compiled from text and compared
 * as bytes.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "network/source_identity.h"
#include "platform/code_signing/code_signing_objects.h"
#include "platform/content_filter/simulated/socket_flow_builder.h"
#include "tests/support/network_runtime.h"

namespace lodestar {
namespace {

using testing::tokenOf;

// Code signing that answers each step as scripted and records the
// requirements checked against the running code.
class ScriptedCodeSigning final : public CodeSigning {
public:
    // One scripted status per step. All start as success, so a test sets only the step it wants to
    // fail.
    OSStatus guest = errSecSuccess;
    OSStatus staticCode = errSecSuccess;
    OSStatus information = errSecSuccess;
    SecSigningInformation signing{"/Applications/Mail.app/Contents/MacOS/Mail", "com.example.mail", "ABCDE12345", {}, {}};
    OSStatus validity = errSecSuccess;
    OSStatus requirementValidity = errSecSuccess;
    std::vector<std::string> requirementsChecked;
    // Filled on every validity check, with or without a requirement, whereas requirementsChecked
    // grows only when a requirement is evaluated.
    std::vector<const SecCode*> codesChecked;
    // Address of the guest made last, kept for comparison only. It owns nothing and may outlive
    // the object, so it must not be dereferenced, and a second lookup overwrites it.
    const SecCode* guestMade = nullptr;

    struct Code final : SecCode {};
    struct StaticCode final : SecStaticCode {};

    // Fails, as does creation from a path below, so a resolver that took either route instead of
    // the token's guest would get an error.
    OSStatus SecCodeCopySelf(SecCSFlags, SecCodeRef*) override { return errSecCSUnimplemented; }
    OSStatus SecCodeCopyGuestWithAttributes(const SecCodeRef&, const SecGuestAttributes&, SecCSFlags,
                                            SecCodeRef* out) override {
        if (guest != errSecSuccess) return guest;
        auto code = std::make_shared<Code>();
        guestMade = code.get();
        *out = code;
        return errSecSuccess;
    }
    OSStatus SecCodeCopyStaticCode(const SecCodeRef&, SecCSFlags, SecStaticCodeRef* out) override {
        if (staticCode != errSecSuccess) return staticCode;
        *out = std::make_shared<StaticCode>();
        return errSecSuccess;
    }
    OSStatus SecStaticCodeCreateWithPath(const std::string&, SecCSFlags, SecStaticCodeRef*) override {
        return errSecCSUnimplemented;
    }
    OSStatus SecCodeCopySigningInformation(const SecStaticCodeRef&, SecCSFlags flags,
                                           SecSigningInformation* out) override {
        // Returns before writing, so a failed step leaves the caller's output untouched.
        if (information != errSecSuccess) return information;
        *out = signing;
        // The team is handed out only when the caller asks for signing information. A resolver
        // that dropped the flag would lose "ABCDE12345" and fail the tests that expect it.
        if ((flags & kSecCSSigningInformation) == 0) out->teamIdentifier.reset();
        return errSecSuccess;
    }
    OSStatus SecCodeCheckValidity(const SecCodeRef& code, SecCSFlags, const SecRequirementRef& requirement) override {
        codesChecked.push_back(code.get());
        // As real code signing: a requirement is only met by valid code.
        if (!requirement || validity != errSecSuccess) return validity;
        std::string data;
        SecRequirementCopyData(requirement, kSecCSDefaultFlags, &data);
        // Recorded before the scripted answer is returned, so a refused requirement can be
        // inspected too.
        requirementsChecked.push_back(data);
        return requirementValidity;
    }
    // Checking the file on disk instead of the process fails the test at once, whatever the caller
    // does with the returned error.
    OSStatus SecStaticCodeCheckValidity(const SecStaticCodeRef&, SecCSFlags, const SecRequirementRef&) override {
        ADD_FAILURE() << "validity is checked on the running code";
        return errSecCSInternalError;
    }
};

// Compiles the text and returns its binary form, so comparisons do not depend on how the
// requirement was spelled. It uses EXPECT because ASSERT cannot be used in a function that returns
// a value.
std::string requirementData(std::string_view text) {
    SecRequirementRef requirement;
    EXPECT_EQ(SecRequirementCreateWithString(text, kSecCSDefaultFlags, &requirement), errSecSuccess) << text;
    std::string data;
    SecRequirementCopyData(requirement, kSecCSDefaultFlags, &data);
    return data;
}

// GoogleTest builds a new fixture for each test, so scripted statuses, recorded checks and
// registered subjects do not carry over.
class SourceIdentityTest : public ::testing::Test {
protected:
    ScriptedCodeSigning signing;
    NetworkPolicyEngine engine{policySubjectLimit, policyRuleLimit};
    const std::string token = tokenOf(812, 501, 31);

    std::optional<NetworkSource> resolve(NetworkPolicyEngine* withEngine) {
        return resolveSource(signing, token, withEngine);
    }
    // What the token alone yields: its pid 812, user 501 and pid version 31, which must match the
    // tokenOf call above. All other fields keep their defaults.
    NetworkSource bare() const {
        NetworkSource source;
        source.userID = 501;
        source.pid = 812;
        source.pidVersion = 31;
        return source;
    }
};

TEST_F(SourceIdentityTest, UnusableTokensGiveNoRecord) {
    const std::vector<std::pair<const char*, std::optional<std::string>>> cases = {
        {"absent", std::nullopt},
        {"31 bytes", token.substr(0, 31)},
        {"33 bytes", token + "x"},
        {"pid 0", tokenOf(0)},
        {"negative pid", tokenOf(-5)},
    };
    // Every signing step is still scripted to succeed here, so a missing record can only come from
    // the token.
    for (const auto& [name, bytes] : cases) EXPECT_EQ(resolveSource(signing, bytes, &engine), std::nullopt) << name;
}

TEST_F(SourceIdentityTest, EachFailedStepDegradesTheRecord) {
    signing.guest = errSecCSNoSuchCode;
    EXPECT_EQ(resolve(&engine), bare()) << "the process has exited";

    // Each stage first restores the step that failed before, so exactly one step fails at a time.
    signing.guest = errSecSuccess;
    signing.staticCode = errSecCSInternalError;
    EXPECT_EQ(resolve(&engine), bare());

    signing.staticCode = errSecSuccess;
    signing.information = errSecCSBadObjectFormat;
    EXPECT_EQ(resolve(&engine), bare());

    signing.information = errSecSuccess;
    signing.validity = errSecCSSignatureFailed;
    // The whole record is compared, so signatureVerified and policySubjectID must also still have
    // their defaults.
    NetworkSource unverified = bare();
    unverified.executable = signing.signing.mainExecutable;
    unverified.signingID = "com.example.mail";
    unverified.teamID = "ABCDE12345";
    EXPECT_EQ(resolve(&engine), unverified) << "fields are read, but an invalid signature makes no subject";
}

TEST_F(SourceIdentityTest, AVerifiedSourceAppBecomesASubjectUnderTheRequirementNamingIt) {
    const auto source = resolve(&engine);
    ASSERT_TRUE(source.has_value());
    EXPECT_TRUE(source->signatureVerified);
    ASSERT_TRUE(source->policySubjectID.has_value());
    const std::string expected = requirementData(
        "anchor apple generic and identifier \"com.example.mail\" and certificate leaf[subject.OU] = \"ABCDE12345\"");
    EXPECT_EQ(signing.requirementsChecked, std::vector<std::string>{expected});
    // The loop would pass on an empty list, but the requirement found just above shows that at
    // least one check was recorded.
    for (const SecCode* code : signing.codesChecked) EXPECT_EQ(code, signing.guestMade) << "the running code";

    // The same identity again is the same subject, registered under the same requirement bytes.
    NetworkSource registered = *source;
    // The resolved record already carries the subject's id. It is cleared so that the engine has
    // to find the subject from the identity and requirement bytes.
    registered.policySubjectID.reset();
    EXPECT_EQ(engine.registerSubject(registered, expected)->id, *source->policySubjectID);
}

TEST_F(SourceIdentityTest, NoSubjectWithoutAnEngineOrWhenTheRequirementIsNotMet) {
    auto source = resolve(nullptr);
    ASSERT_TRUE(source.has_value());
    EXPECT_TRUE(source->signatureVerified);
    EXPECT_EQ(source->policySubjectID, std::nullopt) << "socket processes are resolved without an engine";
    // A plain validity check leaves no entry here, so an empty list means no requirement was
    // evaluated at all.
    EXPECT_TRUE(signing.requirementsChecked.empty());

    // Valid, no team, not the platform's own code: it cannot satisfy "anchor apple".
    signing.signing.teamIdentifier.reset();
    // Only the answer to the requirement changes. Plain validity still succeeds, which is why the
    // signature counts as verified although no subject is made.
    signing.requirementValidity = errSecCSReqFailed;
    source = resolve(&engine);
    EXPECT_TRUE(source->signatureVerified);
    EXPECT_EQ(source->policySubjectID, std::nullopt);
    EXPECT_EQ(signing.requirementsChecked.back(), requirementData("anchor apple and identifier \"com.example.mail\""));
}

TEST_F(SourceIdentityTest, LongFieldsAreCutByCharacters) {
    // All three values are ASCII, one byte per character, so size() can be compared with limits
    // counted in characters.
    signing.signing.mainExecutable = "/" + std::string(5000, 'a');
    signing.signing.identifier = std::string(2000, 'i');
    signing.signing.teamIdentifier = std::string(200, 'T');
    const auto source = resolve(&engine);
    EXPECT_EQ(source->executable->size(), sourceExecutableCharacterLimit);
    EXPECT_EQ(source->signingID->size(), sourceSigningIDCharacterLimit);
    EXPECT_EQ(source->teamID->size(), sourceTeamIDCharacterLimit);
    EXPECT_EQ(source->policySubjectID, std::nullopt) << "a 128-character team is no team identifier";
}

struct RequirementCase {
    const char* name;
    std::string signingID;
    std::optional<std::string> teamID;
    std::optional<std::string> text;  // the requirement expected, or none
};

TEST(MakeSubjectRequirement, AcceptsOnlyIdentitiesItCanNameExactly) {
    // The cases sit on both sides of each boundary: 1024 bytes pass and 1025 do not, and a bad
    // team is refused instead of falling back to the form without one. Quotes and backslashes are
    // escaped, so a"b\c becomes a\"b\\c. A \x escape takes in every hex digit that follows, so the
    // text after one must not begin with 0-9 or a-f.
    const std::vector<RequirementCase> cases = {
        {"team", "com.example.mail", "ABCDE12345",
         "anchor apple generic and identifier \"com.example.mail\" and certificate leaf[subject.OU] = \"ABCDE12345\""},
        {"no team", "com.apple.Safari", std::nullopt, "anchor apple and identifier \"com.apple.Safari\""},
        {"quote and backslash", "a\"b\\c", std::nullopt, "anchor apple and identifier \"a\\\"b\\\\c\""},
        {"1024 bytes", std::string(1024, 'x'), std::nullopt,
         "anchor apple and identifier \"" + std::string(1024, 'x') + "\""},
        {"nine-character team", "com.example.mail", "ABCDE1234", std::nullopt},
        {"lower-case team", "com.example.mail", "ABCDe12345", std::nullopt},
        {"empty identifier", "", "ABCDE12345", std::nullopt},
        {"1025 bytes", std::string(1025, 'x'), std::nullopt, std::nullopt},
        {"line feed", "com.example\nmail", "ABCDE12345", std::nullopt},
        {"delete", "com.example\x7Fmail", std::nullopt, std::nullopt},
        {"C1 control", "com.example\xC2\x85mail", std::nullopt, std::nullopt},
        {"zero-width space (format)", "com.example\xE2\x80\x8Bmail", std::nullopt, std::nullopt},
        {"right-to-left override", "com.example\xE2\x80\xAEliam", std::nullopt, std::nullopt},
        {"ill-formed UTF-8", "com.example\xFFmail", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        const SecRequirementRef requirement = makeSubjectRequirement(c.signingID, c.teamID);
        if (!c.text) {
            EXPECT_EQ(requirement, nullptr) << c.name;
            continue;
        }
        // ASSERT stops the test here, since the copy below needs a requirement to read.
        ASSERT_NE(requirement, nullptr) << c.name;
        std::string data;
        ASSERT_EQ(SecRequirementCopyData(requirement, kSecCSDefaultFlags, &data), errSecSuccess);
        EXPECT_EQ(data, requirementData(*c.text)) << c.name;
    }
}

}  // namespace
}  // namespace lodestar
