/*
 * Decides which paths count as startup locations, in stages of rising cost.
 * configureTargetSelection limits what the kernel delivers, isStartupCandidate filters the raw
 * bytes of what arrives, and isStartupFilePath settles the matter on standardised text. The early
 * stages may let through too much, but a path they drop never reaches the final test.
 */
#include "endpoint/startup_locations.h"

#include <cstring>
#include <vector>

#include "core/observation_journal.h"
#include "platform/system/path_standardization.h"

namespace lodestar {

namespace {

constexpr std::string_view homePrefix = "/Users/";
constexpr std::string_view userLaunchAgents = "/Library/LaunchAgents";

bool startsWithAt(std::string_view path, std::size_t offset, std::string_view prefix) {
    return offset <= path.size() && path.substr(offset).starts_with(prefix);
}

// No empty, "." or ".." component after the leading "/". One pass, no
// allocation: this runs on every file event the kernel selection lets through.
bool isCanonical(std::string_view path) {
    const char* const data = path.data();
    const std::size_t n = path.size();
    std::size_t start = 1;
    for (;;) {
        const void* slash = start < n ? std::memchr(data + start, '/', n - start) : nullptr;
        const std::size_t end = slash != nullptr ? static_cast<std::size_t>(static_cast<const char*>(slash) - data) : n;
        const std::size_t length = end - start;
        // Must come before the reads of data[start]: after a trailing slash, or for "/" alone,
        // start equals n, one past the last byte.
        if (length == 0) return false;
        if (data[start] == '.' && (length == 1 || (length == 2 && data[start + 1] == '.'))) return false;
        if (end == n) return true;
        start = end + 1;
    }
}

}  // namespace

bool configureTargetSelection(EndpointSecurity& es, es_client_t* client) {
    // The inversion below turns the mute list into the list of what is delivered, so any target
    // path muted by default would otherwise become selected.
    if (es.es_unmute_all_target_paths(client) != ES_RETURN_SUCCESS) return false;
    for (const char* prefix : startupTargetPrefixes) {
        if (es.es_mute_path_events(client, prefix, ES_MUTE_PATH_TYPE_TARGET_PREFIX, persistenceEventTypes.data(),
                                   persistenceEventTypes.size()) != ES_RETURN_SUCCESS) {
            return false;
        }
    }
    // The inversion covers exec targets too. Muting "/" for exec matches every absolute path, so
    // execs keep arriving from everywhere.
    const es_event_type_t exec[] = {ES_EVENT_TYPE_NOTIFY_EXEC};
    if (es.es_mute_path_events(client, "/", ES_MUTE_PATH_TYPE_TARGET_PREFIX, exec, 1) != ES_RETURN_SUCCESS) {
        return false;
    }
    if (es.es_invert_muting(client, ES_MUTE_INVERSION_TYPE_TARGET_PATH) != ES_RETURN_SUCCESS) return false;
    return es.es_muting_inverted(client, ES_MUTE_INVERSION_TYPE_TARGET_PATH) == ES_MUTE_INVERTED;
}

bool matchesStartupLocation(std::string_view path, std::size_t offset, bool allowExact) {
    const std::size_t n = path.size();
    for (std::string_view location : startupLocations) {
        if (!startsWithAt(path, offset, location)) continue;
        const std::size_t p = offset + location.size();
        if (p == n && allowExact) return true;
        // The slash marks a component boundary: "/Library/LaunchAgentsOld" has the prefix but is a
        // different folder.
        if (p < n && path[p] == '/') return true;
    }
    if (!startsWithAt(path, offset, homePrefix)) return false;
    // For "/Users/ann/Library/LaunchAgents/x.plist" at offset 0, c is 7, i is 10 and p is 31,
    // where the slash before the file name stands.
    const std::size_t c = offset + homePrefix.size();
    const std::size_t i = path.find('/', c);
    if (i == std::string_view::npos || i == c) return false;
    if (!startsWithAt(path, i, userLaunchAgents)) return false;
    const std::size_t p = i + userLaunchAgents.size();
    if (p == n) return allowExact;
    return path[p] == '/';
}

bool isStartupCandidate(std::string_view path, std::optional<std::string_view> name) {
    // Standardising could still move a relative or non-canonical path, or a name with a slash or
    // dots, into a startup location, so these three checks leave the decision to the final test.
    if (path.empty() || path.front() != '/') return true;
    if (!isCanonical(path)) return true;
    if (name && (name->find('/') != std::string_view::npos || *name == "." || *name == "..")) return true;
    // With a name, path is the parent directory, so "/Library/LaunchDaemons" itself qualifies: the
    // new file lands inside it. Without one, it is only the folder.
    const bool allowExact = name.has_value();
    if (matchesStartupLocation(path, 0, allowExact)) return true;
    for (std::string_view root : alternateRoots) {
        if (path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/') {
            if (matchesStartupLocation(path, root.size(), allowExact)) return true;
            const std::string_view remainder = path.substr(root.size());
            for (std::string_view other : alternateRoots) {
                // One root can follow another: "/private/var/automount/tmp/a" leaves
                // "/var/automount/tmp/a" after "/private". Such paths pass without a closer look,
                // at the cost of one full test.
                if (remainder.starts_with(other)) return true;
            }
        }
    }
    return false;
}

bool isStartupFilePath(std::string_view text) {
    const std::string standardized = stringByStandardizingPath(text);
    if (isSystemStartupPath(standardized)) return true;
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    // Five pieces are enough: "/Users/ann/Library/LaunchAgents/x.plist" gives exactly five, while
    // the folder itself gives four and fails. The pieces are views into standardized, which must
    // outlive them.
    while (start <= standardized.size() && pieces.size() < 5) {
        std::size_t end = standardized.find('/', start);
        if (end == std::string::npos) end = standardized.size();
        if (end > start) pieces.push_back(std::string_view(standardized).substr(start, end - start));
        start = end + 1;
    }
    return pieces.size() >= 5 && pieces[0] == "Users" && pieces[2] == "Library" && pieces[3] == "LaunchAgents";
}

}  // namespace lodestar
