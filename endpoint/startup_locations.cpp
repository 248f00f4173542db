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

}  // namespace

bool configureTargetSelection(EndpointSecurity& es, es_client_t* client) {
    return configureTargetSelection(es, client, *designStartupLocations());
}

bool configureTargetSelection(EndpointSecurity& es, es_client_t* client, const StartupLocationTable& locations) {
    if (es.es_unmute_all_target_paths(client) != ES_RETURN_SUCCESS) return false;
    for (const std::string& prefix : locations.targetPrefixes()) {
        if (es.es_mute_path_events(client, prefix.c_str(), ES_MUTE_PATH_TYPE_TARGET_PREFIX,
                                   persistenceEventTypes.data(), persistenceEventTypes.size()) != ES_RETURN_SUCCESS) {
            return false;
        }
    }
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
    if (path.empty() || path.front() != '/') return true;
    if (!isCanonicalAbsolutePath(path)) return true;
    if (name && (name->find('/') != std::string_view::npos || *name == "." || *name == "..")) return true;
    const bool allowExact = name.has_value();
    if (matchesStartupLocation(path, 0, allowExact)) return true;
    for (std::string_view root : alternateRoots) {
        if (path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/') {
            if (matchesStartupLocation(path, root.size(), allowExact)) return true;
            const std::string_view remainder = path.substr(root.size());
            for (std::string_view other : alternateRoots) {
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

std::vector<std::string> DesignStartupLocations::targetPrefixes() const {
    return {startupTargetPrefixes.begin(), startupTargetPrefixes.end()};
}

bool DesignStartupLocations::isStartupCandidate(std::string_view path, std::optional<std::string_view> name) const {
    return lodestar::isStartupCandidate(path, name);
}

bool DesignStartupLocations::isStartupFilePath(std::string_view text) const {
    return lodestar::isStartupFilePath(text);
}

bool DesignStartupLocations::isSystemStartupPath(std::string_view text) const {
    return lodestar::isSystemStartupPath(text);
}

std::string DesignStartupLocations::selectionDescription() const {
    return targetSelectionDescription;
}

const std::shared_ptr<const StartupLocationTable>& designStartupLocations() {
    static const std::shared_ptr<const StartupLocationTable> table = std::make_shared<DesignStartupLocations>();
    return table;
}

std::shared_ptr<const StartupLocationTable> startupLocationsOf(const EndpointSecurity& endpointSecurity) {
    if (auto own = endpointSecurity.startupLocations()) return own;
    return designStartupLocations();
}

}  // namespace lodestar
