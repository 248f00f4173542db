#include "core/json_writer.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "core/utf8.h"

namespace lodestar {

namespace {

// 0: copied as is; 1: escaped; 2: start of a multi-byte sequence to check.
constexpr std::array<std::uint8_t, 256> byteClasses = [] {
    std::array<std::uint8_t, 256> classes{};
    for (int c = 0; c < 0x20; ++c) classes[c] = 1;
    classes['"'] = 1;
    classes['\\'] = 1;
    classes['/'] = 1;
    for (int c = 0x80; c < 0x100; ++c) classes[c] = 2;
    return classes;
}();

constexpr char hexDigits[] = "0123456789abcdef";

}  // namespace

void JsonWriter::grow(std::size_t n) {
    // Doubling keeps the zero-filling of resize amortised to a byte or two per byte written.
    out_.resize(std::max(out_.size() * 2, std::max<std::size_t>(length_ + n, 256)));
}

void JsonWriter::value(std::string_view text) { writeEscaped(text); }

void JsonWriter::value(bool flag) {
    char* o = beginValue(5);
    if (flag) {
        std::memcpy(o, "true", 4);
        o += 4;
    } else {
        std::memcpy(o, "false", 5);
        o += 5;
    }
    commit(o);
}

void JsonWriter::value(std::uint64_t number) {
    char* o = beginValue(20);
    commit(std::to_chars(o, o + 20, number).ptr);
}

void JsonWriter::value(std::int64_t number) {
    char* o = beginValue(20);
    commit(std::to_chars(o, o + 20, number).ptr);
}

void JsonWriter::value(Date date) {
    // Shortest text that reads back as the same double. JSON has no form for
    // NaN or infinity, and no clock produces them; 0 keeps the document valid.
    const double seconds = std::isfinite(date.secondsSinceReferenceDate) ? date.secondsSinceReferenceDate : 0.0;
    constexpr std::size_t longest = 32;
    char* o = beginValue(longest);
    commit(std::to_chars(o, o + longest, seconds).ptr);
}

void JsonWriter::value(const Uuid& uuid) {
    char* o = beginValue(Uuid::textLength + 2);
    *o++ = '"';
    uuid.writeText(o);
    o += Uuid::textLength;
    *o++ = '"';
    commit(o);
}

void JsonWriter::writeEscaped(std::string_view text) {
    const auto* data = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    // Room for the worst case: every byte a six-character \u escape.
    char* o = beginValue(6 * size + 2);
    *o++ = '"';
    std::size_t i = 0;
    while (i < size) {
        const unsigned char c = data[i];
        const std::uint8_t byteClass = byteClasses[c];
        if (byteClass == 0) {
            *o++ = static_cast<char>(c);
            ++i;
            continue;
        }
        if (byteClass == 2) {
            const Utf8Sequence sequence = scanUtf8Sequence(data + i, size - i);
            if (sequence.wellFormed) {
                std::memcpy(o, data + i, sequence.length);
                o += sequence.length;
            } else {
                std::memcpy(o, replacementCharacter.data(), replacementCharacter.size());
                o += replacementCharacter.size();
            }
            i += sequence.length;
            continue;
        }
        *o++ = '\\';
        switch (c) {
            case '"': *o++ = '"'; break;
            case '\\': *o++ = '\\'; break;
            case '/': *o++ = '/'; break;
            case '\b': *o++ = 'b'; break;
            case '\f': *o++ = 'f'; break;
            case '\n': *o++ = 'n'; break;
            case '\r': *o++ = 'r'; break;
            case '\t': *o++ = 't'; break;
            default:
                *o++ = 'u';
                *o++ = '0';
                *o++ = '0';
                *o++ = hexDigits[c >> 4];
                *o++ = hexDigits[c & 0x0F];
        }
        ++i;
    }
    *o++ = '"';
    commit(o);
}

}  // namespace lodestar
