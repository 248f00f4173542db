#pragma once

// A bundle's Info dictionary, read from its property list: text values and
// dictionaries are kept; every other kind of value is kept only as
// "something else", which is all a reader asking for text needs to know.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lodestar {

struct InfoValue {
    enum class Kind { text, dictionary, other };
    Kind kind = Kind::other;
    std::string text;
    // In the file's order.
    std::vector<std::pair<std::string, InfoValue>> entries;

    // The value under key in a dictionary; none for a missing key or a value
    // that is not a dictionary.
    const InfoValue* find(std::string_view key) const;

    friend bool operator==(const InfoValue&, const InfoValue&) = default;
};

// Largest property list read; an Info dictionary is a few KiB.
inline constexpr std::size_t infoDictionaryByteLimit = 1 << 20;
// Deepest nesting kept; deeper values read as "something else".
inline constexpr int infoDictionaryDepthLimit = 16;

// Parses an XML or binary property list whose top level is a dictionary;
// none for anything else.
std::optional<InfoValue> parseInfoDictionary(std::string_view bytes);
// Reads and parses the file; none when it is missing, unreadable, too large
// or not a dictionary.
std::optional<InfoValue> readInfoDictionary(const std::string& path);

// The Info dictionary of the bundle holding the running executable
// (<bundle>/Contents/MacOS/<executable> → <bundle>/Contents/Info.plist).
std::optional<InfoValue> mainBundleInfoDictionary();

}  // namespace lodestar
