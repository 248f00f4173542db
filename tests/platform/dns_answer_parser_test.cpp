#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "platform/content_filter/linux/host_names/dns_answer_parser.h"
#include "tests/support/dns_message_builder.h"

namespace lodestar {
namespace {

using testing::DnsMessageBuilder;
using Bytes = std::vector<std::uint8_t>;

// Concatenates byte runs and text; text is copied as its bytes.
struct Piece {
    Bytes bytes;
    // Takes int so that characters, small numbers and shifted flags can stand in one list without
    // narrowing errors. Each value keeps only its low 8 bits.
    Piece(std::initializer_list<int> values) {
        for (const int value : values) bytes.push_back(static_cast<std::uint8_t>(value));
    }
    // Stops at the first zero byte, so a run that contains one has to be given as a list or a
    // std::string. The constructors are not explicit, which lets message take bare braces and
    // text.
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
    // The counts are written into the low byte of their fields, so they must stay below 256. Flags
    // of 0x8180 become the bytes 0x81, 0x80.
    return {0x12, 0x34, flags >> 8, flags & 0xFF, 0, questions, 0, answers, 0, 0, 0, 0};
}
// The top bit marks a response, and the low four bits, the response code, are zero for no error.
constexpr int response = 0x8180;
// "example.com" at offset 12 as the question, type A class IN: 17 bytes.
const Piece exampleQuestion = {7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 3, 'c', 'o', 'm', 0, 0, 1, 0, 1};
// An A record for the question's name (pointer to offset 12), TTL 60, rdlength and data as given.
Piece aRecordHead(int rdlength) { return {0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 60, rdlength >> 8, rdlength & 0xFF}; }

// An IPv4 address fills the first four bytes of the record's address and the rest stay zero, so
// two records compare equal only if the parser leaves the rest zero too.
DnsRecord aRecord(std::string owner, std::uint32_t ttl, std::array<std::uint8_t, 4> bytes) {
    DnsRecord record{DnsRecordType::a, std::move(owner), ttl, {}, {}};
    std::copy(bytes.begin(), bytes.end(), record.address.begin());
    return record;
}

TEST(DnsAnswerParser, ReadsWellFormedResponses) {
    const std::array<std::uint8_t, 16> v6{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01};
    // Three labels of 63 take 64 bytes each with their length byte, the last takes 62, and the
    // closing zero makes 3 * 64 + 62 + 1 = 255, the longest name DNS allows.
    const std::string longest = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') +
                                "." + std::string(61, 'd');  // 255 bytes on the wire
    struct Case {
        const char* what;
        DnsMessageBuilder builder;
    };
    // The expected answers come from the same builder, whose expected() has to follow the parser's
    // rules: names in lower case, a TTL of 0 for 0x80000001, and no record for skipped types and
    // classes.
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
        {"another id, question type and class",
         DnsMessageBuilder().id(0xFFFF).question("www.example.com", 28, 3).a("www.example.com", 9, {9, 9, 9, 9})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each message is read twice, once bare as in a datagram and once behind the length prefix
        // used on a stream, and both must give the same answer.
        EXPECT_EQ(parseDnsAnswer(c.builder.bytes()), (DnsParseResult{DnsParseFailure::none, c.builder.expected()}));
        EXPECT_EQ(parseDnsAnswerFromStream(c.builder.framed()),
                  (DnsParseResult{DnsParseFailure::none, c.builder.expected()}));
    }
}

TEST(DnsAnswerParser, TheExpectedFormOfAChainIsWhatTheWireSays) {
    // Guards the builder the other tests trust: its expected answer spelled out.
    const DnsMessageBuilder builder =
        DnsMessageBuilder().cname("WWW.example.com", 120, "e1.cdn.example.net").a("e1.cdn.example.net", 20, {10, 0, 0, 1});
    // The last three values are the id, question type and question class that the builder uses
    // when a test does not set them.
    const DnsAnswer expected{
        "www.example.com",
        {DnsRecord{DnsRecordType::cname, "www.example.com", 120, "e1.cdn.example.net", {}},
         aRecord("e1.cdn.example.net", 20, {10, 0, 0, 1})},
        0x1234,
        1,
        1};
    EXPECT_EQ(parseDnsAnswer(builder.bytes()).answer, expected);
}

TEST(DnsAnswerParser, ReadsWhichQueryAResponseAnswers) {
    // Spelled out byte by byte, so that a builder and parser agreeing on a
    // wrong field order would still fail.
    const Bytes bytes = message({{0xAB, 0xCD, 0x81, 0x80, 0, 1, 0, 0, 0, 0, 0, 0},
                                 {7, 'E', 'x', 'a', 'm', 'p', 'l', 'e', 3, 'c', 'o', 'm', 0, 0, 28, 0, 3}});
    // Type 28 and class 3 differ from each other and from the usual 1, so a parser that swapped
    // them or assumed a default would be caught.
    EXPECT_EQ(parseDnsAnswer(bytes),
              (DnsParseResult{DnsParseFailure::none, DnsAnswer{"example.com", {}, 0xABCD, 28, 3}}));
    // Without a question the response still parses: the name is empty, type and class are 0, and
    // the id is kept.
    EXPECT_EQ(parseDnsAnswer(DnsMessageBuilder().noQuestion().id(7).bytes()),
              (DnsParseResult{DnsParseFailure::none, DnsAnswer{"", {}, 7, 0, 0}}));
}

// In the flags, 0x0100 lacks the response bit, 0x8980 carries opcode 1 and is refused like a
// query, and the low digits of 0x8183 and 0x8182 are error codes. An error code refuses the
// message even when a good record follows.
TEST(DnsAnswerParser, RefusesMalformedAndUnwantedMessages) {
    const std::string label64(64, 'x');
    std::string overlong;  // four labels of 63: 257 bytes on the wire
    // The length byte 63 is put in as a raw character, so the string is already in wire form: 4 *
    // 64 bytes here, and the zero that follows it in the message makes 257.
    for (int i = 0; i < 4; ++i) overlong += std::string(1, 63) + std::string(63, 'y');
    struct Case {
        const char* what;
        Bytes bytes;
        DnsParseFailure failure;
    };
    // A compression pointer must lead to a place before the name it is part of, not merely before
    // the pointer. In the later-label case the name starts at 29 and its pointer at 33 leads to
    // 31, which would loop through the label 'c' forever. In the forward case the CNAME data
    // starts at 41 and points to 43: a zero byte there would read as a valid empty name, yet it is
    // refused. CNAME data must also match its name exactly: 1, 'a', 0 is 3 bytes, so lengths 5 and
    // 2 both fail.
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
        // The answer must be empty on failure. In the missing-answer case the first record is
        // sound, and it still may not be handed out.
        EXPECT_EQ(parseDnsAnswer(c.bytes), (DnsParseResult{c.failure, {}}));
    }
}

TEST(DnsAnswerParser, AFrameMustHoldTheWholeMessage) {
    const Bytes framed = DnsMessageBuilder().a("www.example.com", 60, {1, 2, 3, 4}).framed();
    // The length prefix now promises one byte more than follows it.
    EXPECT_EQ(parseDnsAnswerFromStream(Bytes(framed.begin(), framed.end() - 1)).failure, DnsParseFailure::truncated);
    // A single byte is only half of the length prefix.
    EXPECT_EQ(parseDnsAnswerFromStream(Bytes{0}).failure, DnsParseFailure::truncated);
}

// Too many records are no failure: the first dnsMaxAnswerRecords are kept and the others dropped.
TEST(DnsAnswerParser, KeepsAtMostTheBoundOfRecords) {
    DnsMessageBuilder builder;
    for (std::size_t i = 0; i < dnsMaxAnswerRecords + 5; ++i) {
        // The index is spread over the last two address bytes, so the records differ and the check
        // shows which were kept. Index 300 would give 10.0.1.44.
        builder.a("www.example.com", 60, {10, 0, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)});
    }
    DnsAnswer expected = builder.expected();
    expected.records.resize(dnsMaxAnswerRecords);
    EXPECT_EQ(parseDnsAnswer(builder.bytes()), (DnsParseResult{DnsParseFailure::none, expected}));
}

// A query header: id 0xABCD, flags, questions, no answers, additional as given.
Piece queryHeader(int flags, int questions, int additional = 0) {
    // The additional count is the last byte of the header, and it lets a case announce a record
    // after the question.
    return {0xAB, 0xCD, flags >> 8, flags & 0xFF, 0, questions, 0, 0, 0, 0, 0, additional};
}
// The top bit is clear, which makes this a query, and the opcode bits are zero for a standard one.
constexpr int query = 0x0100;

// The parser reads the header and the one question, then stops. What follows may be an EDNS
// record, answers or a record cut short, and the result is the same. The response code, which has
// no meaning in a query, is ignored as well.
TEST(DnsQueryParser, ReadsStandardQueries) {
    struct Case {
        const char* what;
        Bytes bytes;
        DnsQuery expected;
    };
    const std::vector<Case> cases = {
        {"spelled out", message({queryHeader(query, 1), exampleQuestion}), DnsQuery{0xABCD, "example.com", 1, 1}},
        {"mixed case is lowered, type and class as asked",
         DnsMessageBuilder().asQuery().id(0).question("wWw.ExAmPlE.CoM", 28, 3).bytes(),
         DnsQuery{0, "www.example.com", 28, 3}},
        {"the root", DnsMessageBuilder().asQuery().id(0xFFFF).question("", 2).bytes(), DnsQuery{0xFFFF, "", 2, 1}},
        {"recursion not desired, an RCODE set", message({queryHeader(0x0005, 1), exampleQuestion}),
         DnsQuery{0xABCD, "example.com", 1, 1}},
        {"an EDNS record after the question is not read",
         message({queryHeader(query, 1, 1), exampleQuestion, {0, 0, 41, 0x10, 0, 0, 0, 0, 0, 0, 0}}),
         DnsQuery{0xABCD, "example.com", 1, 1}},
        {"answers in a query are not read",
         DnsMessageBuilder().asQuery().a("www.example.com", 60, {1, 2, 3, 4}).bytes(),
         DnsQuery{0x1234, "www.example.com", 1, 1}},
        {"a record cut short after the question is not read",
         message({queryHeader(query, 1, 1), exampleQuestion, {0, 0, 41}}), DnsQuery{0xABCD, "example.com", 1, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(parseDnsQuery(c.bytes), (DnsQueryParseResult{DnsParseFailure::none, c.expected}));
    }
    // The builder's own idea of its query agrees.
    const DnsMessageBuilder builder = DnsMessageBuilder().asQuery().id(0x0102).question("Mail.Example.com", 15);
    EXPECT_EQ(parseDnsQuery(builder.bytes()), (DnsQueryParseResult{DnsParseFailure::none, builder.expectedQuery()}));
}

// A query needs exactly one question, whereas parseDnsAnswer accepts a response with none.
TEST(DnsQueryParser, RefusesAnythingButOneStandardQuestion) {
    const std::string label64(64, 'x');
    struct Case {
        const char* what;
        Bytes bytes;
        DnsParseFailure failure;
    };
    // The opcode sits in the four bits below the top one: 0x1000 is opcode 2, 0x2000 is 4 and
    // 0x2800 is 5, and each is refused although a good question follows. The short header has 11
    // of its 12 bytes. 0x7F lies above the printable characters and counts as a control character
    // too.
    const std::vector<Case> cases = {
        {"empty", {}, DnsParseFailure::truncated},
        {"header cut short", message({{0xAB, 0xCD, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0}}), DnsParseFailure::truncated},
        {"a response", DnsMessageBuilder().a("www.example.com", 60, {1, 2, 3, 4}).bytes(), DnsParseFailure::notQuery},
        {"an error response", message({header(0x8183, 0), exampleQuestion}), DnsParseFailure::notQuery},
        {"a status request", message({queryHeader(0x1000, 1), exampleQuestion}), DnsParseFailure::notQuery},
        {"a notify", message({queryHeader(0x2000, 1), exampleQuestion}), DnsParseFailure::notQuery},
        {"an update", message({queryHeader(0x2800, 1), exampleQuestion}), DnsParseFailure::notQuery},
        {"no question", message({queryHeader(query, 0)}), DnsParseFailure::noQuestion},
        {"two questions", message({queryHeader(query, 2), exampleQuestion, exampleQuestion}),
         DnsParseFailure::tooManyQuestions},
        {"a question cut in its name", message({queryHeader(query, 1), {7, 'e', 'x', 'a'}}),
         DnsParseFailure::truncated},
        {"a question without type and class", message({queryHeader(query, 1), {1, 'a', 0, 0, 1}}),
         DnsParseFailure::truncated},
        {"a pointer to itself", message({queryHeader(query, 1), {0xC0, 12, 0, 1, 0, 1}}), DnsParseFailure::badName},
        {"a label of 64", message({queryHeader(query, 1), {64}, label64, {0, 0, 1, 0, 1}}), DnsParseFailure::badName},
        {"a control character in a label", message({queryHeader(query, 1), {3, 'a', 0x7F, 'b', 0, 0, 1, 0, 1}}),
         DnsParseFailure::badName},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // As with answers, a refused query gives no partly filled result, even when its name could
        // be read before the message ran out.
        EXPECT_EQ(parseDnsQuery(c.bytes), (DnsQueryParseResult{c.failure, {}}));
    }
}

}  // namespace
}  // namespace lodestar
