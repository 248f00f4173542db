#include "core/json_writer.h"

#include <array>
#include <charconv>
#include <cmath>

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

void JsonWriter::beginObject() {
    separate();
    out_.push_back('{');
    needComma_ = false;
}

void JsonWriter::endObject() {
    out_.push_back('}');
    needComma_ = true;
}

void JsonWriter::beginArray() {
    separate();
    out_.push_back('[');
    needComma_ = false;
}

void JsonWriter::endArray() {
    out_.push_back(']');
    needComma_ = true;
}

void JsonWriter::key(std::string_view name) {
    separate();
    out_.push_back('"');
    out_.append(name);
    out_.append("\":", 2);
    needComma_ = false;
}

void JsonWriter::value(std::string_view text) {
    separate();
    writeEscaped(text);
    needComma_ = true;
}

void JsonWriter::value(bool flag) {
    separate();
    if (flag) {
        out_.append("true", 4);
    } else {
        out_.append("false", 5);
    }
    needComma_ = true;
}

void JsonWriter::value(std::uint64_t number) {
    separate();
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, number);
    out_.append(buffer, result.ptr);
    needComma_ = true;
}

void JsonWriter::value(std::int64_t number) {
    separate();
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, number);
    out_.append(buffer, result.ptr);
    needComma_ = true;
}

void JsonWriter::value(Date date) {
    separate();
    // Shortest text that reads back as the same double. JSON has no form for
    // NaN or infinity, and no clock produces them; 0 keeps the document valid.
    const double seconds = std::isfinite(date.secondsSinceReferenceDate) ? date.secondsSinceReferenceDate : 0.0;
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, seconds);
    out_.append(buffer, result.ptr);
    needComma_ = true;
}

void JsonWriter::value(const Uuid& uuid) {
    separate();
    char buffer[Uuid::textLength + 2];
    buffer[0] = '"';
    uuid.writeText(buffer + 1);
    buffer[Uuid::textLength + 1] = '"';
    out_.append(buffer, sizeof buffer);
    needComma_ = true;
}

void JsonWriter::writeEscaped(std::string_view text) {
    const auto* data = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    out_.push_back('"');
    std::size_t runStart = 0;
    std::size_t i = 0;
    while (i < size) {
        const std::uint8_t byteClass = byteClasses[data[i]];
        if (byteClass == 0) {
            ++i;
            continue;
        }
        if (byteClass == 2) {
            const Utf8Sequence sequence = scanUtf8Sequence(data + i, size - i);
            if (sequence.wellFormed) {
                i += sequence.length;
                continue;
            }
            out_.append(text.data() + runStart, i - runStart);
            out_.append(replacementCharacter);
            i += sequence.length;
            runStart = i;
            continue;
        }
        out_.append(text.data() + runStart, i - runStart);
        const unsigned char c = data[i];
        switch (c) {
            case '"': out_.append("\\\"", 2); break;
            case '\\': out_.append("\\\\", 2); break;
            case '/': out_.append("\\/", 2); break;
            case '\b': out_.append("\\b", 2); break;
            case '\f': out_.append("\\f", 2); break;
            case '\n': out_.append("\\n", 2); break;
            case '\r': out_.append("\\r", 2); break;
            case '\t': out_.append("\\t", 2); break;
            default: {
                const char escape[6] = {'\\', 'u', '0', '0', hexDigits[c >> 4], hexDigits[c & 0x0F]};
                out_.append(escape, 6);
            }
        }
        ++i;
        runStart = i;
    }
    out_.append(text.data() + runStart, size - runStart);
    out_.push_back('"');
}

}  // namespace lodestar
