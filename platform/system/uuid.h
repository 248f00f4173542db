#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lodestar {

struct Uuid {
    std::array<std::uint8_t, 16> bytes{};

    // A new version-4 (random) UUID from the operating system's random source.
    static Uuid random();
    // Canonical 8-4-4-4-12 text in either letter case; anything else yields nothing.
    static std::optional<Uuid> parse(std::string_view text);

    static constexpr std::size_t textLength = 36;
    // Upper-case canonical text.
    std::string text() const;
    // Writes the 36 upper-case characters to out without allocating.
    void writeText(char* out) const;

    friend bool operator==(const Uuid&, const Uuid&) = default;
};

}  // namespace lodestar
