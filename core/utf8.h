#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace lodestar {

// U+FFFD REPLACEMENT CHARACTER in UTF-8.
inline constexpr std::string_view replacementCharacter = "\xEF\xBF\xBD";

// Length of the sequence at the start of bytes (at least 1 when size > 0) and
// whether it is one well-formed character. An ill-formed sequence is its
// maximal subpart, so each one is replaced by exactly one U+FFFD.
struct Utf8Sequence {
    std::size_t length;
    bool wellFormed;
};
Utf8Sequence scanUtf8Sequence(const unsigned char* bytes, std::size_t size);

// Appends bytes to out with every ill-formed sequence replaced by U+FFFD.
void appendSanitizedUtf8(std::string& out, std::string_view bytes);
// The same replacing out's content, in the storage out already has.
void assignSanitizedUtf8(std::string& out, std::string_view bytes);

}  // namespace lodestar
