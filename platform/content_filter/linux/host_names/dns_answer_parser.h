#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace lodestar {

// The record types the host-name cache learns from.
enum class DnsRecordType : std::uint16_t { a = 1, cname = 5, aaaa = 28 };

// One answer-section record. Names are lowercased, without the trailing dot.
struct DnsRecord {
    DnsRecordType type = DnsRecordType::a;
    std::string owner;
    std::uint32_t ttl = 0;  // seconds; a value with the top bit set reads as 0
    std::string target;     // cname: the canonical name; empty otherwise
    std::array<std::uint8_t, 16> address{};  // a: the first 4 bytes; aaaa: all 16; zero otherwise

    friend bool operator==(const DnsRecord&, const DnsRecord&) = default;
};

// What one DNS response says about names and addresses, and which query it
// claims to answer: an answer counts only for a query this host sent.
struct DnsAnswer {
    std::string question;  // the first question's name; empty when the message has none
    std::vector<DnsRecord> records;  // A, AAAA and CNAME of class IN, in message order
    std::uint16_t id = 0;             // the transaction id
    std::uint16_t questionType = 0;   // of the first question; 0 when the message has none
    std::uint16_t questionClass = 0;  // likewise

    friend bool operator==(const DnsAnswer&, const DnsAnswer&) = default;
};

// A standard query with exactly one question, as this host sends it: what
// its answer must repeat. The name is lowercased, without the trailing dot
// (resolvers that vary the case of a query get it back as sent).
struct DnsQuery {
    std::uint16_t id = 0;
    std::string name;
    std::uint16_t type = 0;
    std::uint16_t questionClass = 0;

    friend bool operator==(const DnsQuery&, const DnsQuery&) = default;
    friend auto operator<=>(const DnsQuery&, const DnsQuery&) = default;
};

// Why a message gave no answer, or no query. Counted by the listener, never fatal.
enum class DnsParseFailure {
    none,
    truncated,         // a header, question or record runs past the end
    notResponse,       // QR is 0, or the opcode is not a standard query
    notQuery,          // parsing a query: QR is 1, or the opcode is not a standard query
    noQuestion,        // parsing a query: it asks nothing
    errorResponse,     // RCODE is not 0
    badName,           // a label over 63, a name over 255, a bad or forward pointer, a reserved label type,
                       // or a character that cannot be shown unambiguously
    badRecord,         // RDLENGTH does not fit the type (A not 4, AAAA not 16, CNAME not exactly its name)
    tooManyQuestions,  // more than one question
};

struct DnsParseResult {
    DnsParseFailure failure = DnsParseFailure::none;
    DnsAnswer answer;  // empty unless failure is none

    friend bool operator==(const DnsParseResult&, const DnsParseResult&) = default;
};

struct DnsQueryParseResult {
    DnsParseFailure failure = DnsParseFailure::none;
    DnsQuery query;  // empty unless failure is none

    friend bool operator==(const DnsQueryParseResult&, const DnsQueryParseResult&) = default;
};

// Most records kept from one message; later ones are not read. A resolver's
// answer holds a handful; the bound keeps the work per message small.
inline constexpr std::size_t dnsMaxAnswerRecords = 64;
// Most compression pointers followed in one name.
inline constexpr int dnsMaxPointerJumps = 64;

// Parses one DNS message as a UDP datagram carries it. Every byte is
// treated as hostile: nothing is read outside message, and each
// compression pointer must lead before the place the previous one led to
// (so no loop can form), at most dnsMaxPointerJumps times per name.
DnsParseResult parseDnsAnswer(std::span<const std::uint8_t> message);

// The same for one message as TCP carries it: a two-byte big-endian length
// followed by at least that many bytes; what follows the message is not read.
DnsParseResult parseDnsAnswerFromStream(std::span<const std::uint8_t> framed);

// Parses one DNS query as a UDP datagram carries it, with the same care:
// the header and the single question only; any records after the question
// (an EDNS option, say) are not read. RCODE is not looked at.
DnsQueryParseResult parseDnsQuery(std::span<const std::uint8_t> message);

}  // namespace lodestar
