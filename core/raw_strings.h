#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace lodestar {

// Raw strings of an enumeration whose cases are numbered 0..N-1 in
// declaration order: case to text and back, matched exactly.
template <typename E, std::size_t N>
struct RawStringTable {
    std::array<std::string_view, N> names;

    constexpr std::string_view of(E value) const {
        const auto index = static_cast<std::size_t>(value);
        return index < N ? names[index] : std::string_view{};
    }
    constexpr std::optional<E> parse(std::string_view text) const {
        for (std::size_t i = 0; i < N; ++i) {
            if (names[i] == text) return static_cast<E>(i);
        }
        return std::nullopt;
    }
};

}  // namespace lodestar
