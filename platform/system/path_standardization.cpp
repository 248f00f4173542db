#include "platform/system/path_standardization.h"

#include <cstring>
#include <vector>

namespace lodestar {

namespace {

constexpr std::string_view privatePrefix = "/private";

std::string expandTilde(std::string_view path, const PathEnvironment& environment) {
    if (path.empty() || path.front() != '~') return std::string(path);
    const std::size_t slash = path.find('/');
    // "~ann/x" gives "ann"; "~/x" and "~" give an empty name, which asks for the current user's
    // home.
    const std::string_view user = path.substr(1, slash == std::string_view::npos ? path.npos : slash - 1);
    const std::optional<std::string> home = environment.homeDirectory ? environment.homeDirectory(user) : std::nullopt;
    if (!home || home->empty()) return std::string(path);  // an unknown user keeps the ~ as written
    std::string expanded = *home;
    if (slash != std::string_view::npos) expanded.append(path.substr(slash));
    return expanded;
}

std::string normalise(std::string_view path) {
    const bool absolute = !path.empty() && path.front() == '/';
    std::vector<std::string_view> components;
    std::size_t position = 0;
    while (position <= path.size()) {
        std::size_t end = path.find('/', position);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view component = path.substr(position, end - position);
        position = end + 1;
        if (component.empty() || component == ".") continue;
        // "/a/../../b" becomes "/b", as ".." at the root has nothing to remove. A relative path
        // keeps its "..", so "a/../b" stays as it is.
        if (component == ".." && absolute) {
            if (!components.empty()) components.pop_back();
            continue;
        }
        components.push_back(component);
    }
    std::string result;
    result.reserve(path.size());
    if (absolute) result.push_back('/');
    for (std::size_t i = 0; i < components.size(); ++i) {
        if (i > 0) result.push_back('/');
        result.append(components[i]);
    }
    return result;
}

}  // namespace

std::string stringByStandardizingPath(std::string_view path, const PathEnvironment& environment) {
    std::string result = normalise(expandTilde(path, environment));
    // "/private/tmp" can become "/tmp", while "/private" itself and "/privateer" fail the size or
    // slash test and stay whole.
    if (result.size() > privatePrefix.size() && result.compare(0, privatePrefix.size(), privatePrefix) == 0 &&
        result[privatePrefix.size()] == '/') {
        std::string shortened = result.substr(privatePrefix.size());
        if (environment.exists && environment.exists(shortened)) return shortened;
    }
    return result;
}

bool isCanonicalAbsolutePath(std::string_view path) {
    if (path.empty() || path.front() != '/') return false;
    const char* const data = path.data();
    const std::size_t n = path.size();
    std::size_t start = 1;
    for (;;) {
        const void* slash = start < n ? std::memchr(data + start, '/', n - start) : nullptr;
        const std::size_t end = slash != nullptr ? static_cast<std::size_t>(static_cast<const char*>(slash) - data) : n;
        const std::size_t length = end - start;
        if (length == 0) return false;
        if (data[start] == '.' && (length == 1 || (length == 2 && data[start + 1] == '.'))) return false;
        if (end == n) return true;
        start = end + 1;
    }
}

bool isSameOrInside(std::string_view path, std::string_view folder) {
    if (!path.starts_with(folder)) return false;
    return path.size() == folder.size() || folder == "/" || path[folder.size()] == '/';
}

}  // namespace lodestar
