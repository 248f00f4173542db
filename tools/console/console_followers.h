#pragma once

// Following the observers' journals: each follower pages through one
// observer and prints what is new, as text or JSON; the Apps table once.

#include <cstdint>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "endpoint/endpoint_service.h"
#include "network/network_observation_journal.h"
#include "network/network_service.h"
#include "platform/system/uuid.h"
#include "tools/app_row_order.h"
#include "tools/app_table.h"
#include "tools/console/console_status.h"
#include "tools/console/observer_connection.h"
#include "tools/console_text.h"
#include "tools/event_filter.h"

namespace lodestar {

struct FollowOptions {
    bool follow = false;
    bool json = false;
    bool diagnostics = false;
    std::uint64_t cursor = 0;
    EventFilter filter;
};

// Pages through one observer's journal and prints what is new.
class Follower {
public:
    Follower(std::string marker, const FollowOptions& options) : marker_(std::move(marker)), options_(options) {
        cursor_ = options.cursor;
    }
    virtual ~Follower() = default;
    virtual int open() = 0;
    // Reads every page there is now; an exit status on failure.
    int readAvailable() {
        bool more = true;
        while (more && !interrupted) {
            auto [reply, status] = connection().call(snapshotSelector, XPCArgument{XPCArgument::Kind::cursor, cursor_, {}});
            // Interrupting is how following ends.
            if (!reply) return status == exitInterrupted ? exitSuccess : status;
            const int printed = print(*reply, more);
            if (printed != exitSuccess) return printed;
        }
        return exitSuccess;
    }

protected:
    virtual ObserverConnection& connection() = 0;
    virtual int print(const std::string& reply, bool& more) = 0;

    // A new session restarts ids at 1, so the cursor goes back to 0.
    bool sessionChanged(const Uuid& session) {
        if (session_ && *session_ != session) {
            if (!options_.json) line("-- the observer began a new session; reading from the start");
            session_ = session;
            cursor_ = 0;
            return true;
        }
        session_ = session;
        return false;
    }
    void line(const std::string& text) { std::cout << marker_ << text << '\n'; }
    void json(const std::string& reply) {
        if (marker_.empty()) {
            std::cout << reply << '\n';
        } else {
            std::cout << "{\"observer\":\"" << observerKey() << "\",\"snapshot\":" << reply << "}\n";
        }
    }
    virtual const char* observerKey() const = 0;
    void stateLine(std::string_view state, const std::string& detail) {
        std::string text = "-- state: " + std::string(state) + ": " + escapedText(detail);
        if (text != lastState_) {
            line(text);
            lastState_ = text;
        }
    }
    void truncatedLine() {
        line("-- history truncated: events after cursor " + std::to_string(cursor_) +
             " were overwritten before they could be read");
    }

    const std::string marker_;
    const FollowOptions options_;
    std::uint64_t cursor_ = 0;
    std::optional<Uuid> session_;
    std::string lastState_;
};

std::unique_ptr<Follower> makeEndpointFollower(std::string marker, const FollowOptions& options);
std::unique_ptr<Follower> makeNetworkFollower(std::string marker, const FollowOptions& options, std::string serviceName);

// Reads every follower until none has more, then again each second while
// keepFollowing, until interrupted; an exit status.
int follow(std::vector<std::unique_ptr<Follower>>& followers, bool keepFollowing);

// The Apps table once, from every page the network observer holds now.
struct ByAppOptions {
    bool enabled = false;
    AppColumn sort = AppColumn::recentOut;
    bool ascending = false;
};

// Enough pages for the whole journal twice over: flows keep coming while
// it is read, and a busy host must not keep the summary from ending.
inline constexpr int byAppPageLimit = static_cast<int>(2 * networkJournalCapacity / networkSnapshotPageLimit);

int printByApp(const FollowOptions& options, const ByAppOptions& byApp, std::string serviceName);

}  // namespace lodestar
