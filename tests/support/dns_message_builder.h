#pragma once

// Builds DNS messages in wire format for tests, fuzz seeds and benchmarks:
// a response to one question with A, AAAA and CNAME answers, or the query
// asking it, names compressed the way resolvers do (each suffix seen
// before becomes a pointer to its first place).
#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/content_filter/linux/host_names/dns_answer_parser.h"

namespace lodestar::testing {

class DnsMessageBuilder {
public:
    DnsMessageBuilder& id(std::uint16_t value) { id_ = value; return *this; }
    DnsMessageBuilder& flags(std::uint16_t value) { flags_ = value; return *this; }
    DnsMessageBuilder& compress(bool value) { compress_ = value; return *this; }
    // A standard query with recursion desired, rather than its response.
    DnsMessageBuilder& asQuery() { flags_ = 0x0100; return *this; }
    DnsMessageBuilder& question(std::string name, std::uint16_t type = 1, std::uint16_t questionClass = 1) {
        question_ = std::move(name);
        questionType_ = type;
        questionClass_ = questionClass;
        return *this;
    }
    // bytes() then writes a question count of 0 and goes straight from the header to the answers.
    DnsMessageBuilder& noQuestion() { question_.reset(); return *this; }
    DnsMessageBuilder& a(std::string owner, std::uint32_t ttl, std::array<std::uint8_t, 4> address) {
        answers_.push_back({1, 1, std::move(owner), ttl, {}, std::vector<std::uint8_t>(address.begin(), address.end())});
        return *this;
    }
    DnsMessageBuilder& aaaa(std::string owner, std::uint32_t ttl, std::array<std::uint8_t, 16> address) {
        // 28 is the AAAA type, and the 1 after it is class IN.
        answers_.push_back({28, 1, std::move(owner), ttl, {}, std::vector<std::uint8_t>(address.begin(), address.end())});
        return *this;
    }
    DnsMessageBuilder& cname(std::string owner, std::uint32_t ttl, std::string target) {
        // The target stays a name instead of raw data, because its compressed form depends on
        // where in the message it lands.
        answers_.push_back({5, 1, std::move(owner), ttl, std::move(target), {}});
        return *this;
    }
    // Any other record, with raw data.
    DnsMessageBuilder& record(std::string owner, std::uint16_t type, std::uint16_t recordClass, std::uint32_t ttl,
                              std::vector<std::uint8_t> data) {
        // Use cname() for type 5: bytes() encodes that type from target and not from data.
        answers_.push_back({type, recordClass, std::move(owner), ttl, {}, std::move(data)});
        return *this;
    }

    // The answer a parser should find in what bytes() gives (class IN
    // records of the three types, names lowercased).
    DnsAnswer expected() const {
        DnsAnswer answer;
        answer.id = id_;
        if (question_) {
            answer.question = lowered(*question_);
            answer.questionType = questionType_;
            answer.questionClass = questionClass_;
        }
        for (const Answer& entry : answers_) {
            // Other classes and types are still written by bytes() but left out here; the records
            // kept stay in message order.
            if (entry.recordClass != 1 || (entry.type != 1 && entry.type != 5 && entry.type != 28)) continue;
            DnsRecord record;
            record.type = static_cast<DnsRecordType>(entry.type);
            record.owner = lowered(entry.owner);
            // A TTL with its top bit set counts as zero: 0x80000001 gives 0, 0x7FFFFFFF stays.
            // bytes() writes the value unchanged.
            record.ttl = entry.ttl & 0x8000'0000u ? 0 : entry.ttl;
            record.target = lowered(entry.target);
            // An A record fills the first four bytes, an AAAA record sixteen, and a CNAME copies
            // nothing. Data given to record() for these types must fit in address.
            std::copy(entry.data.begin(), entry.data.end(), record.address.begin());
            answer.records.push_back(record);
        }
        return answer;
    }

    // The query a parser should find in what bytes() gives, when it holds one.
    DnsQuery expectedQuery() const {
        return DnsQuery{id_, question_ ? lowered(*question_) : std::string(), questionType_, questionClass_};
    }

    std::vector<std::uint8_t> bytes() const {
        std::vector<std::uint8_t> out;
        std::map<std::string, std::size_t> places;
        put16(out, id_);
        put16(out, flags_);
        put16(out, question_ ? 1 : 0);
        put16(out, static_cast<std::uint16_t>(answers_.size()));
        // No authority and no additional records.
        put16(out, 0);
        put16(out, 0);
        if (question_) {
            putName(out, places, *question_);
            put16(out, questionType_);
            put16(out, questionClass_);
        }
        for (const Answer& entry : answers_) {
            putName(out, places, entry.owner);
            put16(out, entry.type);
            put16(out, entry.recordClass);
            // The 32-bit TTL goes out high half first: 300 becomes 00 00 01 2C.
            put16(out, static_cast<std::uint16_t>(entry.ttl >> 16));
            put16(out, static_cast<std::uint16_t>(entry.ttl));
            if (entry.type == 5) {
                // The data length is known only once the target has been compressed, so two zero
                // bytes hold its place and are filled in afterwards. With example.com already in
                // the message, target cdn.example.com takes 4 bytes for cdn and 2 for the pointer,
                // so the length is 6. The subtracted 2 is the length field itself.
                const std::size_t lengthAt = out.size();
                put16(out, 0);
                putName(out, places, entry.target);
                const std::size_t length = out.size() - lengthAt - 2;
                out[lengthAt] = static_cast<std::uint8_t>(length >> 8);
                out[lengthAt + 1] = static_cast<std::uint8_t>(length);
            } else {
                put16(out, static_cast<std::uint16_t>(entry.data.size()));
                out.insert(out.end(), entry.data.begin(), entry.data.end());
            }
        }
        return out;
    }

    // The same message with the two-byte length TCP puts before it.
    std::vector<std::uint8_t> framed() const {
        std::vector<std::uint8_t> out = bytes();
        // Taken before the insertion, as the prefix does not count itself: 300 bytes are announced
        // as 01 2C. The message must stay within 65535 bytes.
        const std::size_t size = out.size();
        out.insert(out.begin(), {static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size)});
        return out;
    }

private:
    // The setters fill this by position, so the field order must match their brace lists. A CNAME
    // uses target, the other types use data.
    struct Answer {
        std::uint16_t type;
        std::uint16_t recordClass;
        std::string owner;
        std::uint32_t ttl;
        std::string target;
        std::vector<std::uint8_t> data;
    };

    // Changes ASCII letters only, whatever the locale, as DNS ignores case for those alone.
    static std::string lowered(std::string text) {
        for (char& c : text) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        return text;
    }
    // Network byte order, high byte first: 0x8180 becomes 81 80.
    static void put16(std::vector<std::uint8_t>& out, std::uint16_t value) {
        out.push_back(static_cast<std::uint8_t>(value >> 8));
        out.push_back(static_cast<std::uint8_t>(value));
    }
    void putName(std::vector<std::uint8_t>& out, std::map<std::string, std::size_t>& places,
                 std::string_view name) const {
        while (!name.empty()) {
            // Lowercased so that names differing only in case share a place; the label itself is
            // written as spelled.
            const std::string key = lowered(std::string(name));
            if (compress_) {
                if (const auto found = places.find(key); found != places.end()) {
                    // The two top bits mark a pointer, which also ends the name, so no zero byte
                    // follows.
                    put16(out, static_cast<std::uint16_t>(0xC000 | found->second));
                    return;
                }
                // A pointer has 14 bits for its offset, so suffixes beyond that reach are not
                // recorded. Names there can still point back to earlier places.
                if (out.size() < 0x3FFF) places.emplace(key, out.size());
            }
            const std::size_t dot = name.find('.');
            const std::string_view label = name.substr(0, dot);
            // Labels need 1 to 63 bytes: a zero length would end the name, and 64 or more would
            // set the bits kept for pointers.
            out.push_back(static_cast<std::uint8_t>(label.size()));
            out.insert(out.end(), label.begin(), label.end());
            name = dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
        }
        // The root label ends a name written out in full; an empty name is this byte alone.
        out.push_back(0);
    }

    std::uint16_t id_ = 0x1234;
    std::uint16_t flags_ = 0x8180;  // response, recursion desired and available, no error
    bool compress_ = true;
    std::optional<std::string> question_ = std::string("www.example.com");
    std::uint16_t questionType_ = 1;
    std::uint16_t questionClass_ = 1;
    std::vector<Answer> answers_;
};

}  // namespace lodestar::testing
