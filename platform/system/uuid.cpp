/*
 * Makes, reads and prints 16-byte identifiers. Random bytes come from the kernel, with
 * std::random_device as the fallback, and then have their version and variant bits set. Parsing
 * and printing walk the 36 text positions alike, sharing one hyphen test, so printed text parses
 * back to the same bytes.
 */
#include "platform/system/uuid.h"

#include <sys/random.h>

#include <cerrno>
#include <random>

namespace lodestar {

namespace {

constexpr char hexDigits[] = "0123456789ABCDEF";
// Positions of the hyphens in the canonical text.
constexpr bool isHyphenPosition(std::size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

Uuid Uuid::random() {
    Uuid uuid;
    // One call to the kernel's random source; a new flow makes one of these,
    // and opening a random device each time cost more than the rest.
    std::size_t filled = 0;
    // A short read or an interrupted call (EINTR) goes round again for the remaining bytes;
    // another error leaves the loop with filled below 16.
    while (filled < uuid.bytes.size()) {
        const ssize_t got = ::getrandom(uuid.bytes.data() + filled, uuid.bytes.size() - filled, 0);
        if (got > 0) {
            filled += static_cast<std::size_t>(got);
        } else if (got < 0 && errno != EINTR) {
            break;
        }
    }
    if (filled < uuid.bytes.size()) {
        std::random_device source;
        // Overwrites all 16 bytes, including those the kernel already gave, four from each 32-bit
        // word.
        for (std::size_t i = 0; i < uuid.bytes.size(); i += 4) {
            const std::uint32_t word = source();
            for (std::size_t j = 0; j < 4; ++j) uuid.bytes[i + j] = static_cast<std::uint8_t>(word >> (8 * j));
        }
    }
    uuid.bytes[6] = static_cast<std::uint8_t>((uuid.bytes[6] & 0x0F) | 0x40);  // version 4
    uuid.bytes[8] = static_cast<std::uint8_t>((uuid.bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    return uuid;
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
    if (text.size() != textLength) return std::nullopt;
    Uuid uuid;
    std::size_t byte = 0;
    for (std::size_t i = 0; i < textLength;) {
        if (isHyphenPosition(i)) {
            if (text[i] != '-') return std::nullopt;
            ++i;
            continue;
        }
        const int high = hexValue(text[i]);
        // i + 1 stays in range and off a hyphen, because each group between hyphens has an even
        // length.
        const int low = hexValue(text[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        // For example, '7' and 'f' give 7 << 4 | 15, which is 0x7F.
        uuid.bytes[byte++] = static_cast<std::uint8_t>(high << 4 | low);
        i += 2;
    }
    return uuid;
}

// Adds no terminating null; out must have room for textLength characters.
void Uuid::writeText(char* out) const {
    std::size_t byte = 0;
    for (std::size_t i = 0; i < textLength;) {
        if (isHyphenPosition(i)) {
            out[i++] = '-';
            continue;
        }
        out[i] = hexDigits[bytes[byte] >> 4];
        out[i + 1] = hexDigits[bytes[byte] & 0x0F];
        ++byte;
        i += 2;
    }
}

std::string Uuid::text() const {
    std::string result(textLength, '\0');
    writeText(result.data());
    return result;
}

}  // namespace lodestar
