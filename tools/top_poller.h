#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/journal_ring.h"
#include "core/observation_journal.h"
#include "network/network_observation_journal.h"
#include "network/network_service.h"
#include "network/policy_records.h"
#include "platform/system/uuid.h"
#include "tools/top_session.h"

namespace lodestar {

class XPCServiceClient;

// A policy change asked for at a keypress.
struct TopAction {
    NetworkPolicyRequest::Action action = NetworkPolicyRequest::Action::setAppRule;
    std::optional<Uuid> subject;
    std::optional<NetworkAppBlock> block;
    // How the reply is introduced on screen ("block \"Mail\" outgoing").
    std::string what;

    friend bool operator==(const TopAction&, const TopAction&) = default;
};

// Polls both observers for the live view on a thread of its own and sends
// the person's policy requests. Each observer gets one round a second: a
// round pages through what is new, like --follow, but never more than
// roundPageLimit pages (the whole journal ring and one more), so a flood
// can neither starve the other observer nor hold the thread. A shared
// object: the screen calls request() while the thread runs.
class TopPoller {
public:
    static constexpr int roundPageLimit =
        static_cast<int>(std::max(endpointJournalCapacity / snapshotPageLimit,
                                  networkJournalCapacity / networkSnapshotPageLimit)) + 1;
    static constexpr int replyTimeoutSeconds = 5;

    // Service names are asked for at each connection attempt: the network
    // observer's carries its version, which may change while the view runs.
    using ServiceName = std::function<std::string()>;
    TopPoller(TopSession& session, ServiceName endpointService, ServiceName networkService);
    ~TopPoller();
    TopPoller(const TopPoller&) = delete;
    TopPoller& operator=(const TopPoller&) = delete;

    void start();
    void stop();
    // Queued and sent at once, before the next round.
    void request(TopAction action);

private:
    struct Target {
        Observer observer;
        ServiceName service;
        std::unique_ptr<XPCServiceClient> client;
        std::uint64_t cursor = 0;
        std::optional<Uuid> session;
        std::chrono::steady_clock::time_point nextRound{};
        // Calls of the last few rounds, for the cost line: (when, bytes, nanoseconds).
        std::deque<std::tuple<std::chrono::steady_clock::time_point, std::size_t, std::int64_t>> calls;
    };

    void run();
    void round(Target& target);
    bool actionWaiting();
    void send(const TopAction& action);
    // The reply's bytes, or nothing (with the reason said) when the call failed.
    std::optional<std::string> call(Target& target, const std::string& selector, std::uint64_t cursor,
                                     std::string data);
    bool connected(Target& target);
    bool stopping();

    TopSession& session_;
    Target endpoint_;
    Target network_;
    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<TopAction> actions_;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace lodestar
