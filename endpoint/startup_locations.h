#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/observation_journal.h"
#include "platform/endpoint_security/endpoint_security.h"
#include "platform/endpoint_security/startup_location_table.h"

namespace lodestar {

// Where programs are started by themselves: the system folders. Each
// user's own launch agents (/Users/<name>/Library/LaunchAgents) count too.
inline constexpr std::array<std::string_view, 3> startupLocations = {
    "/Library/LaunchAgents",
    "/Library/LaunchDaemons",
    "/Library/StartupItems",
};

// Roots under which the same folders appear again.
inline constexpr std::array<std::string_view, 3> alternateRoots = {
    "/private/var/automount",
    "/var/automount",
    "/private",
};

// The kernel delivers file events only for targets under these: the three
// locations and /Users/ under "", /private, /var/automount and
// /private/var/automount, in that order.
inline constexpr std::array<const char*, 16> startupTargetPrefixes = {
    "/Library/LaunchAgents",
    "/Library/LaunchDaemons",
    "/Library/StartupItems",
    "/Users/",
    "/private/Library/LaunchAgents",
    "/private/Library/LaunchDaemons",
    "/private/Library/StartupItems",
    "/private/Users/",
    "/var/automount/Library/LaunchAgents",
    "/var/automount/Library/LaunchDaemons",
    "/var/automount/Library/StartupItems",
    "/var/automount/Users/",
    "/private/var/automount/Library/LaunchAgents",
    "/private/var/automount/Library/LaunchDaemons",
    "/private/var/automount/Library/StartupItems",
    "/private/var/automount/Users/",
};

// What the diagnostics say is selected.
inline constexpr const char* targetSelectionDescription =
    "Kernel target selection: startup locations and all /Users; global process lifecycle";

// The notifications the observer subscribes to, in subscription order.
inline constexpr std::array<es_event_type_t, 7> subscribedEventTypes = {
    ES_EVENT_TYPE_NOTIFY_EXEC,   ES_EVENT_TYPE_NOTIFY_FORK,  ES_EVENT_TYPE_NOTIFY_EXIT,
    ES_EVENT_TYPE_NOTIFY_CREATE, ES_EVENT_TYPE_NOTIFY_CLOSE, ES_EVENT_TYPE_NOTIFY_RENAME,
    ES_EVENT_TYPE_NOTIFY_UNLINK,
};
inline constexpr std::array<std::string_view, 7> eventTypeNames = {
    "EXEC", "FORK", "EXIT", "CREATE", "CLOSE", "RENAME", "UNLINK",
};
// The file events, selected by target path.
inline constexpr std::array<es_event_type_t, 4> persistenceEventTypes = {
    ES_EVENT_TYPE_NOTIFY_CREATE,
    ES_EVENT_TYPE_NOTIFY_CLOSE,
    ES_EVENT_TYPE_NOTIFY_RENAME,
    ES_EVENT_TYPE_NOTIFY_UNLINK,
};

// Installs the kernel selection on a fresh client: file events only under
// startupTargetPrefixes, exec events everywhere. False at the first failing
// call; the caller deletes the client.
bool configureTargetSelection(EndpointSecurity& endpointSecurity, es_client_t* client);
// The same with the target prefixes of the table in force.
bool configureTargetSelection(EndpointSecurity& endpointSecurity, es_client_t* client,
                              const StartupLocationTable& locations);

// Cheap byte-level prefilter on a raw path (name present: path is a
// directory and name a new file in it). False only for paths that are
// certainly canonical and certainly outside the startup locations.
// Allocates nothing.
bool isStartupCandidate(std::string_view path, std::optional<std::string_view> name);

// Whether the bytes of path from offset on lie in a startup location
// (exactly the location itself only when allowExact).
bool matchesStartupLocation(std::string_view path, std::size_t offset, bool allowExact);

// The final test on text: the standardised path lies inside a startup
// location. (isSystemStartupPath, its test for the system folders alone,
// lives with the journal's visibility rule, which uses it too.)
bool isStartupFilePath(std::string_view text);

// The tables above and their tests as a table, for whatever takes one.
class DesignStartupLocations final : public StartupLocationTable {
public:
    std::vector<std::string> targetPrefixes() const override;
    bool isStartupCandidate(std::string_view path, std::optional<std::string_view> name) const override;
    bool isStartupFilePath(std::string_view text) const override;
    bool isSystemStartupPath(std::string_view text) const override;
    std::string selectionDescription() const override;
};
const std::shared_ptr<const StartupLocationTable>& designStartupLocations();

// The table in force with a kernel event client: its platform's own, or
// the observer's when the platform has none.
std::shared_ptr<const StartupLocationTable> startupLocationsOf(const EndpointSecurity& endpointSecurity);

}  // namespace lodestar
