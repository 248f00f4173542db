#include "core/utf8.h"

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

void appendSanitizedUtf8(std::string& out, std::string_view bytes) {
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t size = bytes.size();
    std::size_t runStart = 0;
    std::size_t i = 0;
    while (i < size) {
        if (data[i] < 0x80) {
            ++i;
            continue;
        }
        const Utf8Sequence sequence = scanUtf8Sequence(data + i, size - i);
        if (sequence.wellFormed) {
            i += sequence.length;
            continue;
        }
        out.append(bytes.substr(runStart, i - runStart));
        out.append(replacementCharacter);
        i += sequence.length;
        runStart = i;
    }
    out.append(bytes.substr(runStart));
}

}  // namespace lodestar
