#include "core/utf8.h"

#include <cstdint>
#include <cstring>

namespace lodestar {

Utf8Sequence scanUtf8Sequence(const unsigned char* bytes, std::size_t size) {
    const unsigned char lead = bytes[0];
    if (lead < 0x80) return {1, true};
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;       // no overlong forms
        if (lead == 0xED) high = 0x9F;      // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;       // no overlong forms
        if (lead == 0xF4) high = 0x8F;      // nothing above U+10FFFF
    } else {
        return {1, false};
    }
    for (std::size_t i = 1; i < length; ++i) {
        if (i >= size) return {i, false};
        const unsigned char next = bytes[i];
        const unsigned char lo = i == 1 ? low : 0x80;
        const unsigned char hi = i == 1 ? high : 0xBF;
        if (next < lo || next > hi) return {i, false};
    }
    return {length, true};
}

namespace {

// The end of the ASCII run starting at i. Paths and identifiers are almost
// always ASCII, so whole words are tested while they can be.
std::size_t asciiRunEnd(const unsigned char* data, std::size_t i, std::size_t size) {
    constexpr std::uint64_t highBits = 0x8080'8080'8080'8080;
    for (; i + sizeof(std::uint64_t) <= size; i += sizeof(std::uint64_t)) {
        std::uint64_t word;
        std::memcpy(&word, data + i, sizeof word);
        if ((word & highBits) != 0) break;
    }
    while (i < size && data[i] < 0x80) ++i;
    return i;
}

// Where the first ill-formed sequence at or after i starts; size if none.
std::size_t wellFormedEnd(const unsigned char* data, std::size_t i, std::size_t size) {
    while (i < size) {
        if (data[i] < 0x80) {
            i = asciiRunEnd(data, i, size);
            continue;
        }
        const Utf8Sequence sequence = scanUtf8Sequence(data + i, size - i);
        if (!sequence.wellFormed) return i;
        i += sequence.length;
    }
    return size;
}

}  // namespace

void appendSanitizedUtf8(std::string& out, std::string_view bytes) {
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t size = bytes.size();
    std::size_t i = 0;
    while (true) {
        const std::size_t end = wellFormedEnd(data, i, size);
        out.append(bytes.substr(i, end - i));
        if (end == size) return;
        out.append(replacementCharacter);
        i = end + scanUtf8Sequence(data + end, size - end).length;
    }
}

void assignSanitizedUtf8(std::string& out, std::string_view bytes) {
    // Well-formed text, nearly all there is, is copied in one step.
    if (wellFormedEnd(reinterpret_cast<const unsigned char*>(bytes.data()), 0, bytes.size()) == bytes.size()) {
        out.assign(bytes.data(), bytes.size());
        return;
    }
    out.clear();
    appendSanitizedUtf8(out, bytes);
}

}  // namespace lodestar
