#include "network/text_prefix.h"

#include "core/utf8.h"

namespace lodestar {

std::string prefixOfCharacters(std::string_view text, std::size_t limit) {
    // Every character is at least one byte, so short texts need no scan.
    if (text.size() <= limit) return std::string(text);
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t offset = 0;
    for (std::size_t count = 0; count < limit && offset < text.size(); ++count) {
        offset += scanUtf8Sequence(bytes + offset, text.size() - offset).length;
    }
    return std::string(text.substr(0, offset));
}

}  // namespace lodestar
