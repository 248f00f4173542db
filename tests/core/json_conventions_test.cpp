/*
 * Pins down the JSON text the writer produces and what the reader takes or refuses. Writer tests
 * compare exact output for strings, integers, dates and UUIDs. Reader tests parse a value or
 * decode a whole record, mostly a valid document from the builders with one member changed, so
 * that a failure can be traced to that member. The reader is more lenient than the writer in
 * places, such as slashes and the case of UUIDs.
 */
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "core/json_reader.h"
#include "core/json_writer.h"
#include "core/observation_records.h"
#include "tests/support/observation_builders.h"

namespace lodestar {
namespace {

template <typename T>
std::string written(const T& value) {
    // The writer appends to out, which therefore has to outlive it.
    std::string out;
    JsonWriter writer(out);
    writeJson(writer, value);
    return out;
}

TEST(JsonWriter, EscapesSlashesQuotesAndControlCharacters) {
    EXPECT_EQ(written(std::string("/Library/Launch\"Agents\"\\x")), R"("\/Library\/Launch\"Agents\"\\x")");
    EXPECT_EQ(written(std::string("a\nb\tc\x01")), R"("a\nb\tc\u0001")");
}

TEST(JsonWriter, KeepsWellFormedUtf8AndReplacesIllFormedSequences) {
    EXPECT_EQ(written(std::string("caf\xC3\xA9 \xF0\x9F\x98\x80")), "\"caf\xC3\xA9 \xF0\x9F\x98\x80\"");
    // A lone continuation byte, a truncated three-byte sequence and an encoded surrogate.
    EXPECT_EQ(written(std::string("a\x80" "b")), "\"a\xEF\xBF\xBD" "b\"");
    EXPECT_EQ(written(std::string("x\xE2\x82")), "\"x\xEF\xBF\xBD\"");
    // The truncated sequence above yields one replacement, but this yields three: A0 cannot follow
    // ED in well-formed UTF-8, so each byte is replaced separately.
    EXPECT_EQ(written(std::string("\xED\xA0\x80")), "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"");
}

TEST(JsonWriter, WritesIntegersExactly) {
    // This value lies far above 2^53, so a detour through a double would change its digits.
    EXPECT_EQ(written(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");
    EXPECT_EQ(written(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
    EXPECT_EQ(written(std::numeric_limits<std::int32_t>::min()), "-2147483648");
}

TEST(JsonWriter, WritesDatesAsShortestRoundTrippingSeconds) {
    EXPECT_EQ(written(Date{0.0}), "0");
    EXPECT_EQ(written(Date{-1.5}), "-1.5");
    EXPECT_EQ(written(Date{0.1}), "0.1");
    // Dates are written relative to the start of 2001 in UTC, which is Unix time 978307200.
    EXPECT_EQ(written(Date::fromUnixSeconds(978307200.0)), "0");
    const Date odd{787654321.123456789};
    Date back;
    std::string error;
    ASSERT_TRUE(readJson(JsonValue::parse(written(odd)), back, error));
    // Exact equality is intended: the shortest text that round-trips must give back the same
    // double.
    EXPECT_EQ(back, odd);
}

TEST(JsonWriter, WritesUuidsUpperCase) {
    const auto uuid = Uuid::parse("0a1b2c3d-4e5f-4a7b-8c9d-0e1f2a3b4c5d");
    ASSERT_TRUE(uuid);
    EXPECT_EQ(written(*uuid), R"("0A1B2C3D-4E5F-4A7B-8C9D-0E1F2A3B4C5D")");
}

TEST(Uuid, RandomIsVersionFourAndParsesBack) {
    const Uuid a = Uuid::random();
    const Uuid b = Uuid::random();
    EXPECT_NE(a, b);
    const std::string text = a.text();
    // With hyphens counted, index 14 holds the version digit and index 19 the variant digit, which
    // is 8, 9, A or B for random UUIDs.
    EXPECT_EQ(text[14], '4');
    EXPECT_NE(std::string("89AB").find(text[19]), std::string::npos);
    EXPECT_EQ(Uuid::parse(text), a);
    // In turn: empty, without hyphens, a last digit that is not hexadecimal, an underscore for a
    // hyphen, and one digit too many.
    for (const char* bad : {"", "0A1B2C3D4E5F4A7B8C9D0E1F2A3B4C5D", "0A1B2C3D-4E5F-4A7B-8C9D-0E1F2A3B4C5G",
                            "0A1B2C3D-4E5F-4A7B-8C9D_0E1F2A3B4C5D", "0A1B2C3D-4E5F-4A7B-8C9D-0E1F2A3B4C5D0"}) {
        EXPECT_FALSE(Uuid::parse(bad)) << bad;
    }
}

struct IntegerCase {
    const char* json;
    bool fitsUInt32;
    bool fitsInt32;
    bool fitsUInt64;
};

// The value decides, not the spelling: 2.0 and 1e3 are whole numbers and fit, 1.5 does not. Most
// other rows sit on or just past a limit, such as 4294967295 and 4294967296 for 32 unsigned bits.
// Strings and Booleans are not converted.
TEST(JsonReader, IntegersMustFitTheirTypeExactly) {
    const IntegerCase cases[] = {
        {"0", true, true, true},
        {"4294967295", true, false, true},
        {"4294967296", false, false, true},
        {"-1", false, true, false},
        {"-2147483648", false, true, false},
        {"-2147483649", false, false, false},
        {"18446744073709551615", false, false, true},
        {"18446744073709551616", false, false, false},
        {"1.5", false, false, false},
        {"-0.5", false, false, false},
        {"2.0", true, true, true},
        {"1e3", true, true, true},
        {"\"7\"", false, false, false},
        {"true", false, false, false},
    };
    for (const auto& c : cases) {
        const JsonValue json = JsonValue::parse(c.json);
        std::string error;
        std::uint32_t u32 = 0;
        std::int32_t i32 = 0;
        std::uint64_t u64 = 0;
        EXPECT_EQ(readJson(json, u32, error), c.fitsUInt32) << c.json;
        EXPECT_EQ(readJson(json, i32, error), c.fitsInt32) << c.json;
        EXPECT_EQ(readJson(json, u64, error), c.fitsUInt64) << c.json;
    }
    std::string error;
    std::int32_t value = 0;
    // The table checks acceptance alone; these two check that the extreme values also arrive
    // unchanged.
    ASSERT_TRUE(readJson(JsonValue::parse("-2147483648"), value, error));
    EXPECT_EQ(value, std::numeric_limits<std::int32_t>::min());
    std::uint64_t big = 0;
    ASSERT_TRUE(readJson(JsonValue::parse("18446744073709551615"), big, error));
    EXPECT_EQ(big, std::numeric_limits<std::uint64_t>::max());
}

// A valid process document with one member appended. Appending a member the
// document already has replaces it: the later of two equal names wins.
std::string processWith(const std::string& member) {
    std::string base = encodeJson(testing::makeProcess());
    if (member.empty()) return base;
    // Drops the closing brace so that the member can follow a comma, as in {...,"pid":null}.
    base.pop_back();
    return base + "," + member + "}";
}

TEST(JsonReader, DecodeFailuresAndToleratedDeviations) {
    struct Case {
        const char* name;
        std::string document;
        bool decodes;
    };
    std::string withoutPlatformBinary = processWith("");
    // The comma before the member goes with it, to keep the document well formed. If the builder
    // stopped writing this text, find would return npos and replace would throw, so the case
    // cannot pass unnoticed.
    withoutPlatformBinary.replace(withoutPlatformBinary.find(",\"platformBinary\":false"),
                                  std::string(",\"platformBinary\":false").size(), "");
    std::string withoutParentVersion = processWith("");
    // Here the comma after the member is removed instead, as another member follows it.
    withoutParentVersion.replace(withoutParentVersion.find("\"parentPIDVersion\":1,"),
                                 std::string("\"parentPIDVersion\":1,").size(), "");
    // Each failing row breaks one rule. A required member may be neither absent nor null, an
    // optional one may be both, 0 is not taken for false, and 4294967296 is one more than 32 bits
    // hold.
    const Case cases[] = {
        {"valid", processWith(""), true},
        {"missing required member", withoutPlatformBinary, false},
        {"optional member missing", withoutParentVersion, true},
        {"unknown member ignored", processWith("\"favouriteColour\":\"green\""), true},
        {"null required member", processWith("\"pid\":null"), false},
        {"null optional member", processWith("\"parentPIDVersion\":null"), true},
        {"wrong type for string", processWith("\"executable\":17"), false},
        {"wrong type for Boolean", processWith("\"platformBinary\":0"), false},
        {"fraction", processWith("\"pid\":1.5"), false},
        {"negative for unsigned", processWith("\"userID\":-1"), false},
        {"out of range", processWith("\"pidVersion\":4294967296"), false},
        {"not an object", "[1,2,3]", false},
        {"malformed", "{\"pid\":", false},
        {"ill-formed UTF-8 in a string", processWith("\"executable\":\"\xC3\x28\""), false},
        {"lone surrogate escape", processWith("\"executable\":\"\\ud800\""), false},
        {"empty input", "", false},
    };
    for (const auto& c : cases) {
        const auto decoded = decodeJson<ObservedProcess>(c.document);
        EXPECT_EQ(decoded.ok(), c.decodes) << c.name << ": " << decoded.error();
        if (!c.decodes) {
            // A refusal must also say why, since callers report this text.
            EXPECT_FALSE(decoded.error().empty()) << c.name;
        }
    }
}

TEST(JsonReader, NullAndMissingOptionalsReadAsAbsent) {
    const auto viaNull = decodeJson<ObservedProcess>(processWith("\"parentPIDVersion\":null"));
    ASSERT_TRUE(viaNull.ok());
    // The builder's document has 1 here, so an empty optional shows that the later null replaced
    // it.
    EXPECT_FALSE(viaNull.value().parentPIDVersion.has_value());
}

TEST(JsonReader, EnumerationsMatchCaseExactly) {
    std::string event = encodeJson(testing::makeExecEvent());
    const auto ok = decodeJson<ObservationEvent>(event);
    ASSERT_TRUE(ok.ok()) << ok.error();
    for (const char* wrong : {"Execution", "EXECUTION", "execution ", "exec"}) {
        std::string changed = event;
        // The 11 characters are the word execution and its two quotes. The replacements differ in
        // case, by a trailing space or by being cut short, and none may match.
        changed.replace(changed.find("\"execution\""), 11, std::string("\"") + wrong + "\"");
        EXPECT_FALSE(decodeJson<ObservationEvent>(changed).ok()) << wrong;
    }
}

// The writer escapes slashes and writes UUIDs in upper case; other producers need not, so the
// reader takes both forms.
TEST(JsonReader, AcceptsUnescapedSlashesAndLowerCaseUuids) {
    std::string document = processWith("\"executable\":\"/bin/sh\"");
    const auto decoded = decodeJson<ObservedProcess>(document);
    ASSERT_TRUE(decoded.ok());
    EXPECT_EQ(decoded.value().executable, "/bin/sh");
    Uuid uuid;
    std::string error;
    EXPECT_TRUE(readJson(JsonValue("0a1b2c3d-4e5f-4a7b-8c9d-0e1f2a3b4c5d"), uuid, error));
    EXPECT_FALSE(readJson(JsonValue("not-a-uuid"), uuid, error));
}

}  // namespace
}  // namespace lodestar
