#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lodestar {

// Text as the console prints it: control characters (below 0x20, and 0x7F)
// and the backslash escaped as \n, \t, \r, \\ or \xNN, so that no field can
// start a line of its own.
std::string escapedText(std::string_view text);
inline std::string escapedText(const std::string& text) { return escapedText(std::string_view(text)); }
inline std::string escapedText(const char* text) { return escapedText(std::string_view(text)); }
// An absent field prints as "-".
std::string escapedText(const std::optional<std::string>& text);

// A-Z as a-z, every other byte as it is: names and hosts compared without
// letter case, whatever the locale.
constexpr char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// A wait status as a shell would describe it: "exit 3", "killed by signal 9"
// (with " (core dumped)"), "stopped by signal 19".
std::string waitStatusText(std::int32_t status);

// Of the names that carry `marker`, the one whose text after it is the
// largest dotted-decimal version, compared number by number (1.10 after
// 1.9, 1.0 after 1); names with any other text there are skipped. Equal
// versions written differently ("01" and "1") go to the larger name, so the
// choice never depends on the order given.
std::optional<std::string> newestByVersion(const std::vector<std::string>& names, std::string_view marker);

}  // namespace lodestar
