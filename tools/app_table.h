#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "network/network_records.h"
#include "network/policy_records.h"

namespace lodestar {

// Seconds covered by the "last minute" columns and the activity bar.
inline constexpr std::size_t appActivitySeconds = 60;

// One flow as the Apps view keeps it: only what it shows, every text cut
// to a bound.
struct AppFlow {
    Date timestamp;
    NetworkFlowDirection direction = NetworkFlowDirection::outgoing;
    std::string transport;
    // The host name where the flow carried one, else the address; "?" when neither.
    std::string remoteHost;
    std::string remotePort;
    bool blocked = false;

    friend bool operator==(const AppFlow&, const AppFlow&) = default;
};

// One row of the Apps table: an app (a policy subject), or, for flows that
// name no subject, one program of one user.
struct AppRow {
    // "subject:<UUID>", or "program:<user>:<path or name>".
    std::string key;
    std::string name;
    std::optional<std::string> signingID;
    std::optional<Uuid> subjectID;
    std::uint32_t userID = 0;
    std::optional<std::string> executable;
    std::uint64_t recentIn = 0;
    std::uint64_t recentOut = 0;
    std::uint64_t totalIn = 0;
    std::uint64_t totalOut = 0;
    // Distinct remote hosts (names where known), in the order first seen;
    // at most appHostLimit are kept, hostCountCapped says more were seen.
    std::vector<std::string> hosts;
    bool hostCountCapped = false;
    std::optional<Date> lastFlow;
    // Flows an app rule dropped when they were first seen.
    std::uint64_t blockedAttempts = 0;
    // This account's rule for the app, from the newest policy snapshot.
    std::optional<NetworkAppBlock> rule;
    // Flows per second over the last minute, oldest first, the last entry
    // being the second of `now`.
    std::array<std::uint32_t, appActivitySeconds> activity{};
    // Traffic, where the observer counts it: bytes (IP packets, headers
    // included) since it began counting; per second over the latest poll
    // interval and in the last minute once two counts were seen; and bytes
    // per second over the minute, as activity is for flows.
    bool trafficCounted = false;
    // Two counts seen: the figures over time (rates, the minute) hold.
    bool trafficRated = false;
    std::uint64_t bytesIn = 0;
    std::uint64_t bytesOut = 0;
    std::optional<std::uint64_t> bytesInPerSecond;
    std::optional<std::uint64_t> bytesOutPerSecond;
    std::uint64_t bytesInLastMinute = 0;
    std::uint64_t bytesOutLastMinute = 0;
    std::array<std::uint64_t, appActivitySeconds> byteActivity{};

    friend bool operator==(const AppRow&, const AppRow&) = default;
};

// Aggregates flows into app rows. Memory is bounded whatever the observer
// sends: at most appLimit apps (the one with the oldest flow goes first,
// apps with a rule stay), appHostLimit hosts and appFlowLimit recent flows
// per app, and texts cut to appTextLimit bytes. Not shared: its owner
// serialises access.
class AppTable {
public:
    static constexpr std::size_t appLimit = 1024;
    static constexpr std::size_t appHostLimit = 32;
    static constexpr std::size_t appFlowLimit = 16;
    static constexpr std::size_t appTextLimit = 256;

    void add(const NetworkConnectionEvent& event);
    // The rules of this account: apps with a rule get a row even before a
    // flow of theirs is seen.
    void setPolicy(const NetworkPolicySnapshot& policy);

    // The observer's traffic totals per app as it counted them at `at`:
    // what each grew by since the previous count is that second's traffic.
    // A count with the time of the previous one is the same count again.
    void setTraffic(const std::vector<NetworkAppTraffic>& traffic, Date at);

    // Every row, in no particular order, with the last-minute figures as of `now`.
    std::vector<AppRow> rows(Date now) const;
    // The app's recent flows, newest first.
    std::vector<AppFlow> recentFlows(const std::string& key) const;
    std::size_t size() const { return apps_.size(); }

    // The row key a flow counts under.
    static std::string keyOf(const NetworkSource& source);
    // The row of an account's sockets the observer knew no owner of.
    static constexpr const char* unownedName = "(no program known)";

private:
    struct Second {
        std::int64_t second = 0;
        std::uint32_t in = 0;
        std::uint32_t out = 0;
    };
    struct ByteSecond {
        std::int64_t second = 0;
        std::uint64_t in = 0;
        std::uint64_t out = 0;
    };
    struct App {
        AppRow row;
        std::array<Second, appActivitySeconds> seconds{};
        std::array<ByteSecond, appActivitySeconds> byteSeconds{};
        std::deque<AppFlow> flows;
        // The totals last seen, and when.
        std::optional<Date> countedAt;
    };

    App& appFor(const std::string& key);

    std::map<std::string, App> apps_;
    std::map<std::string, NetworkAppBlock> rules_;
};

}  // namespace lodestar
