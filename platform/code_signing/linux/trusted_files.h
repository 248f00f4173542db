#pragma once

// The package database's files, read only when root owns them and nobody
// else may write them: a whole file, a folder's own rights, a file line by
// line (LZ4 frames decompressed on the way), and the fields of its lines.

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace lodestar {

// The largest database file read (status, a file list, an archive index
// once decompressed); the biggest archive index of a distribution is a few
// tens of MiB.
inline constexpr std::size_t maximumTrustedFileBytes = 256u << 20;

// A whole file, when it is a regular file owned by root and writable by no
// one else (checked on the descriptor read, so a swap after the check
// changes nothing); the reason otherwise. A symbolic link is not followed
// unless asked (os-release is one).
std::optional<std::string> readTrusted(const std::filesystem::path& path, std::string* reason, bool followLink = false);

// A folder owned by root and writable by nobody else; the reason otherwise.
bool trustedFolder(const std::filesystem::path& path, std::string* reason);

// Calls line(text) for every line of a trusted file read in pieces (and
// decompressed on the way when it is an LZ4 frame), without holding the
// whole text: an archive index is the largest file read, some 100 MiB
// uncompressed. False when the file is not trusted or not read to its end.
bool forEachLineOfFile(const std::filesystem::path& path, bool lz4,
                       const std::function<void(std::string_view)>& line);

// Calls line(text) for every line of a text, without its newline.
template <typename Line>
void forEachLine(std::string_view text, Line line) {
    while (!text.empty()) {
        const std::size_t end = std::min(text.find('\n'), text.size());
        line(text.substr(0, end));
        text.remove_prefix(std::min(end + 1, text.size()));
    }
}

// The value of "Name: value" when the line is that field.
std::optional<std::string_view> fieldValue(std::string_view line, std::string_view name);

}  // namespace lodestar
