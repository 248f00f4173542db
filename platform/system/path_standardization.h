#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace lodestar {

// What standardisation asks of the file system and the user database.
struct PathEnvironment {
    // Home directory of the named user; the empty name means the current user.
    std::function<std::optional<std::string>(std::string_view userName)> homeDirectory;
    // Whether something exists at the path.
    std::function<bool(const std::string& path)> exists;
};

// The machine's own file system and user database.
const PathEnvironment& systemPathEnvironment();

// Normalises a path: an initial ~ or ~user is expanded; "//" and "/./" reduce
// to "/"; a trailing "/" is removed; ".." is resolved in an absolute path
// (lexically); a leading "/private" is removed when the shortened path exists.
std::string stringByStandardizingPath(std::string_view path,
                                      const PathEnvironment& environment = systemPathEnvironment());

// An absolute path with no empty, "." or ".." component after its leading
// "/" (so neither "/" alone, a trailing "/" nor "//"): one pass, no
// allocation, for tests that run on every file event.
bool isCanonicalAbsolutePath(std::string_view path);

// Whether path is folder itself or lies below it, by bytes ("/a/bc" is not
// inside "/a/b"; everything absolute is inside "/").
bool isSameOrInside(std::string_view path, std::string_view folder);

}  // namespace lodestar
