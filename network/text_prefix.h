#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace lodestar {

// The first `limit` characters of text, counted as Unicode scalars (an
// ill-formed byte sequence counts as one), never splitting a sequence.
std::string prefixOfCharacters(std::string_view text, std::size_t limit);

}  // namespace lodestar
