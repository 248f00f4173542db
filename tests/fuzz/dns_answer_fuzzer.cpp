// DNS messages as the host receives them from anyone on the path: nothing
// crashes or reads out of bounds, what is accepted is a name a person can
// read unambiguously, an accepted answer or query encodes back to itself,
// no message is both, the framed form parses the same, and the cache takes
// every answer.
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "platform/content_filter/linux/host_names/dns_answer_parser.h"
#include "platform/content_filter/linux/host_names/host_name_cache.h"
#include "platform/system/precondition.h"
#include "tests/support/dns_message_builder.h"

namespace {

using namespace lodestar;

// An empty name passes, since an empty question stands for the root. Otherwise label counts the
// characters since the last dot: "a..b" fails at its second dot, where label is 0, and a 64th
// character in one label fails while 63 pass. The last character is tested up front because the
// loop sees an empty label only when it meets a dot, so it would miss one at the end.
bool isReadableName(const std::string& name) {
    if (name.empty()) return true;
    if (name.size() > 253 || name.front() == '.' || name.back() == '.') return false;
    std::size_t label = 0;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        if (c == '.') {
            if (label == 0) return false;
            label = 0;
            continue;
        }
        // Space, control characters and DEL fall outside the range. Bytes from 0x80 up fail
        // whether char is signed (below 0x21) or unsigned (above 0x7E). The count comes last, so
        // it goes up once for each character that passed the other tests.
        if (c < 0x21 || c > 0x7E || (c >= 'A' && c <= 'Z') || ++label > 63) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    const DnsParseResult result = parseDnsAnswer(input);

    std::vector<std::uint8_t> framed;
    // The length goes in front as two bytes, high byte first, so a size of 300 becomes 0x01 0x2C.
    // Anything above 65535 has no framed form and skips this check. Whole results are compared, so
    // a refused message must be refused alike in both forms.
    if (size <= 0xFFFF) {
        framed = {static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size)};
        framed.insert(framed.end(), input.begin(), input.end());
        precondition(parseDnsAnswerFromStream(framed) == result, "the framed form parses the same");
    }
    const DnsQueryParseResult query = parseDnsQuery(input);
    if (query.failure != DnsParseFailure::none) {
        precondition(query.query == DnsQuery{}, "a refused message gives no query");
    } else {
        // This is what keeps the two kinds apart: an accepted query must be refused as an answer
        // for this very reason, so the run then ends at the refusal check below.
        precondition(result.failure == DnsParseFailure::notResponse, "a query is no answer");
        precondition(isReadableName(query.query.name), "the query's name is readable");
        const DnsQuery& asked = query.query;
        // The rebuilt message is compared by its parse result and not by its bytes, so the input
        // may spell the same query differently. A field added to DnsQuery has to be given to the
        // builder here too, or the comparison no longer holds for it.
        precondition(parseDnsQuery(testing::DnsMessageBuilder()
                                       .asQuery()
                                       .id(asked.id)
                                       .question(asked.name, asked.type, asked.questionClass)
                                       .bytes()) == query,
                     "a query encodes back to itself");
    }
    // Everything below relies on an accepted answer, and a refused one must not carry half-read
    // fields.
    if (result.failure != DnsParseFailure::none) {
        precondition(result.answer == DnsAnswer{}, "a refused message gives no answer");
        return 0;
    }

    const DnsAnswer& answer = result.answer;
    precondition(answer.records.size() <= dnsMaxAnswerRecords, "records are bounded");
    precondition(isReadableName(answer.question), "the question name is readable");
    testing::DnsMessageBuilder builder;
    builder.id(answer.id);
    // No question reads as an empty root question of type and class 0.
    if (answer.question.empty() && answer.questionType == 0 && answer.questionClass == 0) {
        builder.noQuestion();
    } else {
        builder.question(answer.question, answer.questionType, answer.questionClass);
    }
    for (const DnsRecord& record : answer.records) {
        precondition(isReadableName(record.owner) && isReadableName(record.target), "names are readable");
        // There is no default case: a record of another type would be missing from the rebuilt
        // message and show as a mismatch below. Records are added in their parsed order.
        switch (record.type) {
        case DnsRecordType::a:
            // An IPv4 address sits in the first four bytes of the address field that the aaaa case
            // passes whole.
            builder.a(record.owner, record.ttl, {record.address[0], record.address[1], record.address[2], record.address[3]});
            break;
        case DnsRecordType::aaaa:
            builder.aaaa(record.owner, record.ttl, record.address);
            break;
        case DnsRecordType::cname:
            builder.cname(record.owner, record.ttl, record.target);
            break;
        }
    }
    precondition(parseDnsAnswer(builder.bytes()) == result, "an answer encodes back to itself");

    // Clock and cache are static, so entries from earlier inputs stay and the bound is tried
    // against more than one message's records. The clock is not advanced here, so no time passes
    // between inputs.
    static const auto clock = std::make_shared<ManualClock>();
    static HostNameCache cache(clock, HostNameCacheLimits{64, 8, 60, 86400});
    cache.add(answer);
    for (const DnsRecord& record : answer.records) {
        if (record.type == DnsRecordType::cname) continue;
        // The cache may have no name for an address it was just given, and that is accepted; only
        // a name it does return is checked.
        const auto name = cache.nameFor(record.type == DnsRecordType::a ? AF_INET : AF_INET6, record.address.data());
        precondition(!name || (!name->empty() && isReadableName(*name)), "the cache names an address readably");
    }
    // This is the first of the limits the cache was built with, so the two numbers must change
    // together.
    precondition(cache.size() <= 64, "the cache holds its bound");
    return 0;
}
