/*
 * Turns raw values into text for one console line, and picks the newest of several names that end
 * in a version. The escaping functions and waitStatusText each work on one value alone.
 * newestByVersion splits the text after the marker with versionComponents and ranks the result
 * with compareVersions. The components are views into the caller's strings, so no number is ever
 * converted and the strings must stay in place meanwhile.
 */
#include "tools/console_text.h"

#include <algorithm>
#include <compare>
#include <cstdio>

namespace lodestar {

std::string escapedText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // Through an unsigned byte, because where char is signed the bytes from 0x80 up are
        // negative, would pass the "< 0x20" test and would break UTF-8 text into escapes.
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            // Doubled so that a backslash and an "n" in the input stay distinct from an escaped
            // line break.
            case '\\': out += "\\\\"; break;
            default:
                if (byte < 0x20 || byte == 0x7F) {
                    // Room for the backslash, the "x", two digits and the closing zero: 0x1B
                    // becomes \x1B.
                    char hex[5];
                    std::snprintf(hex, sizeof hex, "\\x%02X", byte);
                    out += hex;
                } else {
                    out += c;
                }
        }
    }
    return out;
}

std::string escapedText(const std::optional<std::string>& text) {
    return text ? escapedText(std::string_view(*text)) : std::string("-");
}

std::string waitStatusText(std::int32_t status) {
    // The low seven bits choose the form. 0x0300 has 0 there and gives "exit 3"; 0x137F has 0x7F
    // and gives "stopped by signal 19"; 0x8B has 11 with bit 0x80 set, so it gives "killed by
    // signal 11 (core dumped)". The 0x7F test must come before the signal case, or a stop would
    // read as signal 127.
    const int low = status & 0x7F;
    if (low == 0) return "exit " + std::to_string((status >> 8) & 0xFF);
    if (low == 0x7F) return "stopped by signal " + std::to_string((status >> 8) & 0xFF);
    std::string text = "killed by signal " + std::to_string(low);
    if ((status & 0x80) != 0) text += " (core dumped)";
    return text;
}

namespace {

// The components of a dotted-decimal version without their leading zeros;
// none unless every component is one or more digits. Kept as digits, so no
// length of number overflows.
std::optional<std::vector<std::string_view>> versionComponents(std::string_view text) {
    std::vector<std::string_view> components;
    while (true) {
        const std::size_t dot = text.find('.');
        std::string_view part = text.substr(0, dot);
        if (part.empty() || part.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
        // For "000" the search finds nothing and min picks size - 1, so one "0" remains; "007"
        // becomes "7".
        part.remove_prefix(std::min(part.find_first_not_of('0'), part.size() - 1));
        components.push_back(part);
        if (dot == std::string_view::npos) return components;
        // After a trailing dot the rest is empty, and the next round refuses it: "1." is no
        // version.
        text.remove_prefix(dot + 1);
    }
}

std::strong_ordering compareVersions(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        // Without leading zeros, the longer number is the larger.
        if (const auto order = a[i].size() <=> b[i].size(); order != 0) return order;
        // Only reached with equal lengths, where byte order and numeric order of digits agree.
        if (const auto order = a[i].compare(b[i]) <=> 0; order != 0) return order;
    }
    // All shared components are equal, so the version with more of them is the larger.
    return a.size() <=> b.size();
}

}  // namespace

std::optional<std::string> newestByVersion(const std::vector<std::string>& names, std::string_view marker) {
    std::optional<std::string> newest;
    std::vector<std::string_view> newestVersion;
    for (const std::string& name : names) {
        const std::size_t at = name.find(marker);
        if (at == std::string::npos) continue;
        const auto version = versionComponents(std::string_view(name).substr(at + marker.size()));
        if (!version) continue;
        // The first valid name wins outright, since newestVersion is still empty then.
        const auto order = newest ? compareVersions(*version, newestVersion) : std::strong_ordering::greater;
        if (order > 0 || (order == 0 && name > *newest)) {
            newest = name;
            // Views into the caller's names, which outlive this loop.
            newestVersion = *version;
        }
    }
    return newest;
}

}  // namespace lodestar
