#include "platform/content_filter/linux/host_names/dns_answer_parser.h"

#include <algorithm>

namespace lodestar {
namespace {

constexpr std::size_t headerSize = 12;
constexpr std::size_t recordFixedSize = 10;  // type, class, TTL, RDLENGTH
constexpr std::size_t maxWireNameSize = 255;
constexpr std::uint16_t classInternet = 1;
constexpr std::uint16_t flagResponse = 0x8000;

std::uint16_t read16(std::span<const std::uint8_t> bytes, std::size_t at) {
    return static_cast<std::uint16_t>(bytes[at] << 8 | bytes[at + 1]);
}

std::uint32_t read32(std::span<const std::uint8_t> bytes, std::size_t at) {
    return static_cast<std::uint32_t>(bytes[at]) << 24 | static_cast<std::uint32_t>(bytes[at + 1]) << 16 |
           static_cast<std::uint32_t>(bytes[at + 2]) << 8 | static_cast<std::uint32_t>(bytes[at + 3]);
}

// Reads the name at `at` into out (lowercased, dot-separated) and sets next
// to the offset just past the name where it sits in the message. Each
// pointer must point before the place the previous one led to (or the
// name's start), so every jump goes further back and a loop cannot form.
// Only printable ASCII other than the dot is kept: a name shown to a person
// must not hide a label boundary or a control character.
DnsParseFailure readName(std::span<const std::uint8_t> message, std::size_t at, std::string& out, std::size_t& next) {
    // Text is at most 253 bytes: a wire name of 255 less its first length and the root.
    char text[maxWireNameSize];
    std::size_t textSize = 0;
    std::size_t position = at;
    std::size_t limit = at;
    std::size_t wireSize = 1;  // the root label
    int jumps = 0;
    bool jumped = false;
    for (;;) {
        if (position >= message.size()) return DnsParseFailure::truncated;
        const std::uint8_t length = message[position];
        if ((length & 0xC0) == 0xC0) {
            if (position + 1 >= message.size()) return DnsParseFailure::truncated;
            const std::size_t target = static_cast<std::size_t>(length & 0x3F) << 8 | message[position + 1];
            if (!jumped) next = position + 2;
            jumped = true;
            if (target >= limit || ++jumps > dnsMaxPointerJumps) return DnsParseFailure::badName;
            position = target;
            limit = target;
            continue;
        }
        if ((length & 0xC0) != 0) return DnsParseFailure::badName;  // the reserved 0x40 and 0x80 label types
        if (length == 0) {
            if (!jumped) next = position + 1;
            out.assign(text, textSize);
            return DnsParseFailure::none;
        }
        if (message.size() - position - 1 < length) return DnsParseFailure::truncated;
        wireSize += 1 + static_cast<std::size_t>(length);
        if (wireSize > maxWireNameSize) return DnsParseFailure::badName;
        if (textSize != 0) text[textSize++] = '.';
        for (std::size_t i = 1; i <= length; ++i) {
            const std::uint8_t c = message[position + i];
            if (c < 0x21 || c > 0x7E || c == '.') return DnsParseFailure::badName;
            text[textSize++] = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        }
        position += 1 + static_cast<std::size_t>(length);
    }
}

// Reads the question at position (just past the header) and moves position
// past it.
DnsParseFailure readQuestion(std::span<const std::uint8_t> message, std::size_t& position, std::string& name,
                             std::uint16_t& type, std::uint16_t& questionClass) {
    if (const DnsParseFailure failure = readName(message, position, name, position); failure != DnsParseFailure::none) {
        return failure;
    }
    if (message.size() - position < 4) return DnsParseFailure::truncated;
    type = read16(message, position);
    questionClass = read16(message, position + 2);
    position += 4;
    return DnsParseFailure::none;
}

bool isStandardOpcode(std::uint16_t flags) { return ((flags >> 11) & 0xF) == 0; }

DnsParseResult failed(DnsParseFailure failure) { return DnsParseResult{failure, {}}; }

}  // namespace

DnsParseResult parseDnsAnswer(std::span<const std::uint8_t> message) {
    if (message.size() < headerSize) return failed(DnsParseFailure::truncated);
    const std::uint16_t flags = read16(message, 2);
    if ((flags & flagResponse) == 0 || !isStandardOpcode(flags)) return failed(DnsParseFailure::notResponse);
    if ((flags & 0xF) != 0) return failed(DnsParseFailure::errorResponse);
    const std::uint16_t questions = read16(message, 4);
    const std::uint16_t answers = read16(message, 6);
    if (questions > 1) return failed(DnsParseFailure::tooManyQuestions);

    DnsParseResult result;
    result.answer.id = read16(message, 0);
    std::size_t position = headerSize;
    std::string name;
    if (questions == 1) {
        if (const DnsParseFailure failure =
                readQuestion(message, position, name, result.answer.questionType, result.answer.questionClass);
            failure != DnsParseFailure::none) {
            return failed(failure);
        }
        result.answer.question = name;
    }

    std::string target;
    result.answer.records.reserve(std::min<std::size_t>(answers, dnsMaxAnswerRecords));
    for (std::uint16_t index = 0; index < answers; ++index) {
        if (result.answer.records.size() == dnsMaxAnswerRecords) break;
        if (const DnsParseFailure failure = readName(message, position, name, position);
            failure != DnsParseFailure::none) {
            return failed(failure);
        }
        if (message.size() - position < recordFixedSize) return failed(DnsParseFailure::truncated);
        const std::uint16_t type = read16(message, position);
        const std::uint16_t recordClass = read16(message, position + 2);
        std::uint32_t ttl = read32(message, position + 4);
        const std::size_t dataSize = read16(message, position + 8);
        const std::size_t data = position + recordFixedSize;
        if (message.size() - data < dataSize) return failed(DnsParseFailure::truncated);
        position = data + dataSize;
        if (recordClass != classInternet) continue;
        // A TTL with the top bit set means zero.
        if (ttl & 0x8000'0000u) ttl = 0;

        DnsRecord record;
        switch (type) {
        case static_cast<std::uint16_t>(DnsRecordType::a):
            if (dataSize != 4) return failed(DnsParseFailure::badRecord);
            std::copy_n(message.begin() + static_cast<std::ptrdiff_t>(data), 4, record.address.begin());
            break;
        case static_cast<std::uint16_t>(DnsRecordType::aaaa):
            if (dataSize != 16) return failed(DnsParseFailure::badRecord);
            std::copy_n(message.begin() + static_cast<std::ptrdiff_t>(data), 16, record.address.begin());
            break;
        case static_cast<std::uint16_t>(DnsRecordType::cname): {
            // The target may point back into the message but must end exactly
            // where RDLENGTH says the record ends.
            std::size_t end = 0;
            const DnsParseFailure failure = readName(message.first(data + dataSize), data, target, end);
            if (failure == DnsParseFailure::truncated || (failure == DnsParseFailure::none && end != data + dataSize)) {
                return failed(DnsParseFailure::badRecord);
            }
            if (failure != DnsParseFailure::none) return failed(failure);
            record.target = std::move(target);
            break;
        }
        default:
            continue;
        }
        record.type = static_cast<DnsRecordType>(type);
        record.owner = std::move(name);
        record.ttl = ttl;
        result.answer.records.push_back(std::move(record));
    }
    return result;
}

DnsParseResult parseDnsAnswerFromStream(std::span<const std::uint8_t> framed) {
    if (framed.size() < 2) return failed(DnsParseFailure::truncated);
    const std::size_t length = read16(framed, 0);
    if (framed.size() - 2 < length) return failed(DnsParseFailure::truncated);
    return parseDnsAnswer(framed.subspan(2, length));
}

DnsQueryParseResult parseDnsQuery(std::span<const std::uint8_t> message) {
    const auto refused = [](DnsParseFailure failure) { return DnsQueryParseResult{failure, {}}; };
    if (message.size() < headerSize) return refused(DnsParseFailure::truncated);
    const std::uint16_t flags = read16(message, 2);
    if ((flags & flagResponse) != 0 || !isStandardOpcode(flags)) return refused(DnsParseFailure::notQuery);
    const std::uint16_t questions = read16(message, 4);
    if (questions == 0) return refused(DnsParseFailure::noQuestion);
    if (questions > 1) return refused(DnsParseFailure::tooManyQuestions);

    DnsQueryParseResult result;
    result.query.id = read16(message, 0);
    std::size_t position = headerSize;
    if (const DnsParseFailure failure =
            readQuestion(message, position, result.query.name, result.query.type, result.query.questionClass);
        failure != DnsParseFailure::none) {
        return refused(failure);
    }
    return result;
}

}  // namespace lodestar
