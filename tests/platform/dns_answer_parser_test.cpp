#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "platform/content_filter/linux/dns_answer_parser.h"
#include "tests/support/dns_message_builder.h"

namespace lodestar {
namespace {

using testing::DnsMessageBuilder;
using Bytes = std::vector<std::uint8_t>;

// Concatenates byte runs and text; text is copied as its bytes.
struct Piece {
    Bytes bytes;
    Piece(std::initializer_list<int> values) {
        for (const int value : values) bytes.push_back(static_cast<std::uint8_t>(value));
    }
    Piece(const char* text) : bytes(text, text + std::char_traits<char>::length(text)) {}
    Piece(std::string text) : bytes(text.begin(), text.end()) {}
};
Bytes message(std::initializer_list<Piece> pieces) {
    Bytes out;
    for (const Piece& piece : pieces) out.insert(out.end(), piece.bytes.begin(), piece.bytes.end());
    return out;
}
// A response header: id, flags, one question (or qd), an answers, no others.
Piece header(int flags, int answers, int questions = 1) {
    return {0x12, 0x34, flags >> 8, flags & 0xFF, 0, questions, 0, answers, 0, 0, 0, 0};
}
constexpr int response = 0x8180;
// "example.com" at offset 12 as the question, type A class IN: 17 bytes.
const Piece exampleQuestion = {7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 3, 'c', 'o', 'm', 0, 0, 1, 0, 1};
// An A record for the question's name (pointer to offset 12), TTL 60, rdlength and data as given.
Piece aRecordHead(int rdlength) { return {0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 60, rdlength >> 8, rdlength & 0xFF}; }

DnsRecord aRecord(std::string owner, std::uint32_t ttl, std::array<std::uint8_t, 4> bytes) {
    DnsRecord record{DnsRecordType::a, std::move(owner), ttl, {}, {}};
    std::copy(bytes.begin(), bytes.end(), record.address.begin());
    return record;
}

TEST(DnsAnswerParser, ReadsWellFormedResponses) {
    const std::array<std::uint8_t, 16> v6{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01};
    const std::string longest = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') +
                                "." + std::string(61, 'd');  // 255 bytes on the wire
    struct Case {
        const char* what;
        DnsMessageBuilder builder;
    };
    const std::vector<Case> cases = {
        {"one address, compressed", DnsMessageBuilder().a("www.example.com", 300, {93, 184, 216, 34})},
        {"a chain to two families, uncompressed",
         DnsMessageBuilder()
             .compress(false)
             .cname("www.example.com", 120, "edge.cdn.example.net")
             .cname("edge.cdn.example.net", 30, "e1.cdn.example.net")
             .a("e1.cdn.example.net", 20, {10, 0, 0, 1})
             .aaaa("e1.cdn.example.net", 20, v6)},
        {"upper case is lowered", DnsMessageBuilder().question("WWW.Example.COM").a("WWW.Example.COM", 5, {1, 2, 3, 4})},
        {"other types and classes are skipped",
         DnsMessageBuilder()
             .record("www.example.com", 16, 1, 60, {3, 'a', 'b', 'c'})
             .record("www.example.com", 1, 3, 60, {1, 2, 3, 4})
             .a("www.example.com", 60, {5, 6, 7, 8})},
        {"a TTL with the top bit set is zero", DnsMessageBuilder().a("www.example.com", 0x8000'0001u, {1, 1, 1, 1})},
        {"no question and no answer", DnsMessageBuilder().noQuestion()},
        {"an answer the question did not lead to", DnsMessageBuilder().a("other.example.org", 9, {9, 9, 9, 9})},
        {"the longest name", DnsMessageBuilder().question(longest).a(longest, 1, {1, 2, 3, 4})},
        {"a name with service labels", DnsMessageBuilder().question("_sip._udp.example.com").a("_sip._udp.example.com", 1, {1, 2, 3, 4})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(parseDnsAnswer(c.builder.bytes()), (DnsParseResult{DnsParseFailure::none, c.builder.expected()}));
        EXPECT_EQ(parseDnsAnswerFromStream(c.builder.framed()),
                  (DnsParseResult{DnsParseFailure::none, c.builder.expected()}));
    }
}

TEST(DnsAnswerParser, TheExpectedFormOfAChainIsWhatTheWireSays) {
    // Guards the builder the other tests trust: its expected answer spelled out.
    const DnsMessageBuilder builder =
        DnsMessageBuilder().cname("WWW.example.com", 120, "e1.cdn.example.net").a("e1.cdn.example.net", 20, {10, 0, 0, 1});
    const DnsAnswer expected{
        "www.example.com",
        {DnsRecord{DnsRecordType::cname, "www.example.com", 120, "e1.cdn.example.net", {}},
         aRecord("e1.cdn.example.net", 20, {10, 0, 0, 1})}};
    EXPECT_EQ(parseDnsAnswer(builder.bytes()).answer, expected);
}

TEST(DnsAnswerParser, RefusesMalformedAndUnwantedMessages) {
    const std::string label64(64, 'x');
    std::string overlong;  // four labels of 63: 257 bytes on the wire
    for (int i = 0; i < 4; ++i) overlong += std::string(1, 63) + std::string(63, 'y');
    struct Case {
        const char* what;
        Bytes bytes;
        DnsParseFailure failure;
    };
    const std::vector<Case> cases = {
        {"empty", {}, DnsParseFailure::truncated},
        {"header cut short", message({{0x12, 0x34, 0x81, 0x80, 0, 1, 0}}), DnsParseFailure::truncated},
        {"a query", message({header(0x0100, 1), exampleQuestion, aRecordHead(4), {1, 2, 3, 4}}),
         DnsParseFailure::notResponse},
        {"an inverse-query opcode", message({header(0x8980, 0), exampleQuestion}), DnsParseFailure::notResponse},
        {"no such name", message({header(0x8183, 0), exampleQuestion}), DnsParseFailure::errorResponse},
        {"server failure", message({header(0x8182, 1), exampleQuestion, aRecordHead(4), {1, 2, 3, 4}}),
         DnsParseFailure::errorResponse},
        {"two questions", message({header(response, 0, 2), exampleQuestion, exampleQuestion}),
         DnsParseFailure::tooManyQuestions},
        {"a pointer to itself", message({header(response, 0), {0xC0, 12, 0, 1, 0, 1}}), DnsParseFailure::badName},
        {"a pointer back into its own name", message({header(response, 0), {1, 'a', 0xC0, 12, 0, 1, 0, 1}}),
         DnsParseFailure::badName},
        {"a pointer back to a later label of its own name",
         message({header(response, 1), exampleQuestion, {1, 'b', 1, 'c', 0xC0, 31, 0, 1, 0, 1, 0, 0, 0, 1, 0, 4, 1, 2, 3, 4}}),
         DnsParseFailure::badName},
        {"a pointer beyond the end", message({header(response, 0), {0xC0, 0xFF, 0, 1, 0, 1}}),
         DnsParseFailure::badName},
        {"a pointer cut in half", message({header(response, 0), {1, 'a', 0xC0}}), DnsParseFailure::truncated},
        {"a label of 64", message({header(response, 0), {64}, label64, {0, 0, 1, 0, 1}}), DnsParseFailure::badName},
        {"the reserved 0x80 label type", message({header(response, 0), {0x81, 'a', 0, 0, 1, 0, 1}}),
         DnsParseFailure::badName},
        {"a name over 255 bytes", message({header(response, 0), overlong, {0, 0, 1, 0, 1}}), DnsParseFailure::badName},
        {"a label running past the end", message({header(response, 0), {9, 'a', 'b'}}), DnsParseFailure::truncated},
        {"a name without its end", message({header(response, 0), {1, 'a'}}), DnsParseFailure::truncated},
        {"a dot inside a label", message({header(response, 0), {3, 'a', '.', 'b', 0, 0, 1, 0, 1}}),
         DnsParseFailure::badName},
        {"a control character in a label", message({header(response, 0), {3, 'a', '\n', 'b', 0, 0, 1, 0, 1}}),
         DnsParseFailure::badName},
        {"a question without type and class", message({header(response, 0), {1, 'a', 0, 0, 1}}),
         DnsParseFailure::truncated},
        {"a missing answer", message({header(response, 2), exampleQuestion, aRecordHead(4), {1, 2, 3, 4}}),
         DnsParseFailure::truncated},
        {"a record cut in its fixed fields", message({header(response, 1), exampleQuestion, {0xC0, 12, 0, 1, 0, 1, 0}}),
         DnsParseFailure::truncated},
        {"RDLENGTH past the end", message({header(response, 1), exampleQuestion, aRecordHead(4), {1, 2, 3}}),
         DnsParseFailure::truncated},
        {"an A record of 5 bytes", message({header(response, 1), exampleQuestion, aRecordHead(5), {1, 2, 3, 4, 5}}),
         DnsParseFailure::badRecord},
        {"an AAAA record of 4 bytes",
         message({header(response, 1), exampleQuestion, {0xC0, 12, 0, 28, 0, 1, 0, 0, 0, 60, 0, 4, 1, 2, 3, 4}}),
         DnsParseFailure::badRecord},
        {"a CNAME longer than its name",
         message({header(response, 1), exampleQuestion, {0xC0, 12, 0, 5, 0, 1, 0, 0, 0, 60, 0, 5, 1, 'a', 0, 0, 0}}),
         DnsParseFailure::badRecord},
        {"a CNAME shorter than its name",
         message({header(response, 1), exampleQuestion, {0xC0, 12, 0, 5, 0, 1, 0, 0, 0, 60, 0, 2, 1, 'a', 0}}),
         DnsParseFailure::badRecord},
        {"a CNAME pointing forward",
         message({header(response, 1), exampleQuestion, {0xC0, 12, 0, 5, 0, 1, 0, 0, 0, 60, 0, 2, 0xC0, 43, 0}}),
         DnsParseFailure::badName},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(parseDnsAnswer(c.bytes), (DnsParseResult{c.failure, {}}));
    }
}

TEST(DnsAnswerParser, AFrameMustHoldTheWholeMessage) {
    const Bytes framed = DnsMessageBuilder().a("www.example.com", 60, {1, 2, 3, 4}).framed();
    EXPECT_EQ(parseDnsAnswerFromStream(Bytes(framed.begin(), framed.end() - 1)).failure, DnsParseFailure::truncated);
    EXPECT_EQ(parseDnsAnswerFromStream(Bytes{0}).failure, DnsParseFailure::truncated);
}

TEST(DnsAnswerParser, KeepsAtMostTheBoundOfRecords) {
    DnsMessageBuilder builder;
    for (std::size_t i = 0; i < dnsMaxAnswerRecords + 5; ++i) {
        builder.a("www.example.com", 60, {10, 0, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)});
    }
    DnsAnswer expected = builder.expected();
    expected.records.resize(dnsMaxAnswerRecords);
    EXPECT_EQ(parseDnsAnswer(builder.bytes()), (DnsParseResult{DnsParseFailure::none, expected}));
}

}  // namespace
}  // namespace lodestar
