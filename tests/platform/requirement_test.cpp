/*
 * Tests the compiler for code signing requirements, which takes text in exactly two forms: "anchor
 * apple" with an identifier, and "anchor apple generic" with an identifier and an organizational
 * unit. One table checks the parsed values and the text given back, another that anything else is
 * refused with a null result. The last tests turn compiled requirements into bytes, which must be
 * equal for equal requirements and different otherwise.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/code_signing/code_signing.h"
#include "platform/code_signing/requirement.h"

namespace lodestar {
namespace {

struct AcceptedRequirement {
    std::string text;
    SecRequirement::Anchor anchor;
    std::string identifier;
    // Holds nullopt for the "anchor apple" form, which has no certificate clause.
    std::optional<std::string> organizationalUnit;
};

TEST(SecRequirementCreateWithString, CompilesBothFormsWithTheirValuesAndEscapes) {
    // Raw strings hand the backslashes to the compiler as written, while the expected values are
    // ordinary literals. The identifier written as \\\" is thus two characters, a backslash and a
    // quote. Bytes beyond ASCII, as in the UTF-8 row, come through unchanged.
    const std::vector<AcceptedRequirement> table = {
        {R"(anchor apple generic and identifier "com.lanternworks.lodestar" and certificate leaf[subject.OU] = "ABCDE12345")",
         SecRequirement::Anchor::vendorIssued, "com.lanternworks.lodestar", "ABCDE12345"},
        {R"(anchor apple and identifier "com.lanternworks.lodestar")", SecRequirement::Anchor::platform,
         "com.lanternworks.lodestar", std::nullopt},
        {R"(anchor apple and identifier "a\"b")", SecRequirement::Anchor::platform, "a\"b", std::nullopt},
        {R"(anchor apple and identifier "a\\b")", SecRequirement::Anchor::platform, "a\\b", std::nullopt},
        {R"(anchor apple and identifier "\\\"")", SecRequirement::Anchor::platform, "\\\"", std::nullopt},
        {R"(anchor apple generic and identifier "x and identifier \"y\"" and certificate leaf[subject.OU] = "T \\ U")",
         SecRequirement::Anchor::vendorIssued, "x and identifier \"y\"", "T \\ U"},
        {"anchor apple and identifier \"caf\xC3\xA9\"", SecRequirement::Anchor::platform, "caf\xC3\xA9", std::nullopt},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.text);
        SecRequirementRef requirement;
        ASSERT_EQ(SecRequirementCreateWithString(row.text, kSecCSDefaultFlags, &requirement), errSecSuccess);
        ASSERT_NE(requirement, nullptr);
        EXPECT_EQ(requirement->anchor(), row.anchor);
        EXPECT_EQ(requirement->identifier(), row.identifier);
        EXPECT_EQ(requirement->leafOrganizationalUnit(), row.organizationalUnit);
        // The canonical text is the one that was compiled, escapes included.
        EXPECT_EQ(requirement->text(), row.text);
    }
}

TEST(SecRequirementCreateWithString, RefusesEverythingOutsideTheTwoForms) {
    // Valid as it stands, so the rows that pad it with a space or newline can fail only for that
    // padding.
    const std::string generic = R"(anchor apple generic and identifier "id" and certificate leaf[subject.OU] = "T")";
    // The row with an embedded NUL passes its length, 33: 28 characters up to the opening quote,
    // then 5 for the quotes, i, NUL and d. Without it the string would stop at the NUL and test an
    // unclosed quote instead. The last row is one character over the limit of 1024.
    const std::vector<std::string> refused = {
        "",
        " " + generic,
        generic + " ",
        generic + "\n",
        R"(anchor apple generic  and identifier "id" and certificate leaf[subject.OU] = "T")",
        R"(anchor	apple and identifier "id")",
        R"(anchor apple and identifier  "id")",
        R"(anchor apple generic and identifier "id" and certificate leaf[subject.OU]="T")",
        R"(Anchor apple and identifier "id")",
        R"(anchor apple and Identifier "id")",
        R"(anchor apple and identifier id)",
        R"(anchor apple and identifier 'id')",
        // Other clauses, other order, missing or extra clauses.
        R"(identifier "id" and anchor apple)",
        R"(anchor apple generic and certificate leaf[subject.OU] = "T" and identifier "id")",
        R"(anchor apple generic and identifier "id")",
        R"(anchor apple and identifier "id" and certificate leaf[subject.OU] = "T")",
        R"(anchor apple generic and identifier "id" and certificate leaf[subject.O] = "T")",
        R"(anchor apple generic and identifier "id" and certificate leaf[subject.CN] = "T")",
        R"(anchor apple generic and identifier "id" and certificate 1[subject.OU] = "T")",
        R"(anchor apple and identifier "id" or anchor apple)",
        R"(anchor apple and identifier "id" and identifier "id")",
        R"(anchor apple)",
        R"(anchor trusted and identifier "id")",
        R"(anchor apple and cdhash H"0011")",
        R"((anchor apple and identifier "id"))",
        // Quotes and escapes.
        R"(anchor apple and identifier "id)",
        R"(anchor apple and identifier ")",
        R"(anchor apple and identifier "id\")",
        R"(anchor apple and identifier "id\n")",
        R"(anchor apple and identifier "id\x41")",
        R"(anchor apple and identifier "id\)",
        R"(anchor apple and identifier "")",
        R"(anchor apple generic and identifier "id" and certificate leaf[subject.OU] = "")",
        R"(anchor apple and identifier "id"x)",
        R"(anchor apple and identifier "id""")",
        "anchor apple and identifier \"i\nd\"",
        "anchor apple and identifier \"i\td\"",
        std::string("anchor apple and identifier \"i\0d\"", 33),
        "anchor apple and identifier \"" + std::string(1025, 'a') + "\"",
    };
    for (const auto& text : refused) {
        SCOPED_TRACE(text);
        // Made anew for each row, so the null check below can't be met or spoiled by an earlier
        // row's result.
        SecRequirementRef requirement;
        EXPECT_EQ(SecRequirementCreateWithString(text, kSecCSDefaultFlags, &requirement), errSecCSReqInvalid);
        EXPECT_EQ(requirement, nullptr);
    }
}

// Together with the 1025-character row among the refusals, this fixes the limit at exactly 1024.
TEST(SecRequirementCreateWithString, AcceptsQuotedValuesUpToTheirLimit) {
    const std::string longest(1024, 'a');
    SecRequirementRef requirement;
    ASSERT_EQ(SecRequirementCreateWithString("anchor apple and identifier \"" + longest + "\"", kSecCSDefaultFlags,
                                             &requirement),
              errSecSuccess);
    // Comparing the whole value shows that a value at the limit isn't cut short.
    EXPECT_EQ(requirement->identifier(), longest);
}

// Uses EXPECT because ASSERT can't be used in a function that returns a value. After a failed
// compile it therefore goes on to the copy, and the caller may get an empty string along with the
// recorded failure.
std::string canonicalBytes(const std::string& text) {
    SecRequirementRef requirement;
    EXPECT_EQ(SecRequirementCreateWithString(text, kSecCSDefaultFlags, &requirement), errSecSuccess) << text;
    std::string data;
    EXPECT_EQ(SecRequirementCopyData(requirement, kSecCSDefaultFlags, &data), errSecSuccess);
    return data;
}

TEST(SecRequirementCopyData, EqualRequirementsGiveIdenticalBytesAndDifferentOnesDiffer) {
    // The values go in without escaping, so they must hold no quotes or backslashes.
    const auto generic = [](const std::string& identifier, const std::string& team) {
        return "anchor apple generic and identifier \"" + identifier + "\" and certificate leaf[subject.OU] = \"" + team + "\"";
    };
    const std::string reference = canonicalBytes(generic("com.lanternworks.lodestar", "ABCDE12345"));
    // Two empty results would also be equal, so the comparison below proves something only once
    // this holds.
    EXPECT_FALSE(reference.empty());
    EXPECT_EQ(canonicalBytes(generic("com.lanternworks.lodestar", "ABCDE12345")), reference);

    // The third row moves ABCDE1234 from the unit into the identifier. Joined, both values read
    // the same as in the reference, so the bytes must also keep where one ends and the next
    // begins. The last row has those characters too, under the other anchor and with no unit.
    const std::vector<std::string> different = {
        generic("com.lanternworks.lodestar", "ABCDE12346"),
        generic("com.lanternworks.lodestar.x", "ABCDE12345"),
        generic("com.lanternworks.lodestarABCDE1234", "5"),  // same characters, other split
        R"(anchor apple and identifier "com.lanternworks.lodestar")",
        R"(anchor apple and identifier "com.lanternworks.lodestarABCDE12345")",
    };
    std::vector<std::string> seen = {reference};
    for (const auto& text : different) {
        SCOPED_TRACE(text);
        const std::string bytes = canonicalBytes(text);
        // Each encoding is compared with all earlier ones, not just the reference: six encodings,
        // 15 pairs.
        for (const auto& other : seen) EXPECT_NE(bytes, other);
        seen.push_back(bytes);
    }
}

TEST(SecRequirementCopyData, RefusesAMissingRequirement) {
    // The marker text would reveal a call that clears or fills the output before it refuses.
    std::string data = "untouched";
    EXPECT_EQ(SecRequirementCopyData(nullptr, kSecCSDefaultFlags, &data), errSecCSReqInvalid);
    EXPECT_EQ(data, "untouched");
}

}  // namespace
}  // namespace lodestar
