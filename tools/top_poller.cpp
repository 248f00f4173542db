#include "tools/top_poller.h"

#include <chrono>

#include "core/json_reader.h"
#include "core/json_writer.h"
#include "endpoint/endpoint_service.h"
#include "network/network_policy_engine.h"
#include "network/network_service.h"
#include "platform/xpc/xpc_client.h"
#include "tools/console/policy_command.h"
#include "tools/console_text.h"

namespace lodestar {

namespace {

using Steady = std::chrono::steady_clock;
// The cost line looks back this far.
constexpr auto costWindow = std::chrono::seconds(10);

// What a page said, for the round to go on from.
struct PageRead {
    std::optional<std::string> error;  // unreadable
    bool newSession = false;           // from a session other than the last page's: not taken
    bool more = false;
    Uuid session;
    std::uint64_t cursor = 0;
};

// Decodes a snapshot page of either observer and hands it on, unless it
// comes from a new observer session, which is read again from the start.
template <typename Snapshot, typename Deliver>
PageRead readPage(const std::string& reply, const std::optional<Uuid>& knownSession, Deliver deliver) {
    PageRead read;
    auto decoded = decodeJson<Snapshot>(reply);
    if (!decoded) {
        read.error = decoded.error();
        return read;
    }
    const Snapshot& page = decoded.value();
    read.session = page.sessionID;
    // The first page finds no known session, so it counts as a match and is delivered. On a
    // mismatch cursor stays 0 and deliver is not called, so records of two sessions never mix.
    read.newSession = knownSession && *knownSession != page.sessionID;
    if (read.newSession) return read;
    deliver(page);
    read.more = page.hasMore;
    read.cursor = page.cursor;
    return read;
}

}  // namespace

// Connects to nothing yet. nextRound starts at the clock's epoch, so both observers are due as
// soon as the thread runs.
TopPoller::TopPoller(TopSession& session, ServiceName endpointService, ServiceName networkService)
    : session_(session) {
    endpoint_.observer = Observer::endpoint;
    endpoint_.service = std::move(endpointService);
    network_.observer = Observer::network;
    network_.service = std::move(networkService);
}

// The thread uses this object's members, so it must be joined before they are destroyed.
TopPoller::~TopPoller() { stop(); }

void TopPoller::start() { thread_ = std::thread([this] { run(); }); }

// May be called twice, as runTop and then the destructor do: the second call finds nothing to
// join. It must not run on the poller's own thread, which would be joining itself.
void TopPoller::stop() {
    {
        // Set under the lock, so the change cannot fall between run()'s check of the predicate and
        // its going to sleep, where the wake-up would be lost.
        std::lock_guard guard(lock_);
        stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void TopPoller::request(TopAction action) {
    {
        std::lock_guard guard(lock_);
        actions_.push_back(std::move(action));
    }
    wake_.notify_all();
}

bool TopPoller::stopping() {
    std::lock_guard guard(lock_);
    return stop_;
}

void TopPoller::run() {
    while (true) {
        std::optional<TopAction> action;
        {
            std::unique_lock guard(lock_);
            const auto due = std::min(endpoint_.nextRound, network_.nextRound);
            // The predicate tests the time too, so a spurious wake-up goes back to sleep and a
            // round already due does not wait at all.
            wake_.wait_until(guard, due, [&] { return stop_ || !actions_.empty() || Steady::now() >= due; });
            // Stop is looked at before the queue, so actions still queued at that point are
            // dropped.
            if (stop_) return;
            if (!actions_.empty()) {
                action = std::move(actions_.front());
                actions_.pop_front();
            }
        }
        if (action) {
            // The reply carries the new policy; flows follow at the next round,
            // so an action costs no extra poll.
            send(*action);
            // Back to the top rather than on to the rounds, so several queued actions go out one
            // after another first.
            continue;
        }
        for (Target* target : {&endpoint_, &network_}) {
            // A round begun at 10.0 that ends at 11.4 was due again at 11.0 and runs at once;
            // missed seconds do not pile up. The time is set before the round, so a failing
            // observer is also retried once a second at most.
            if (Steady::now() < target->nextRound) continue;
            // One round a second, counted from the round's start.
            target->nextRound = Steady::now() + std::chrono::seconds(1);
            round(*target);
        }
    }
}

// Keeps a live client and replaces a missing or disconnected one, asking for the service name
// afresh each time.
bool TopPoller::connected(Target& target) {
    if (target.client && target.client->connected()) return true;
    std::string error;
    target.client = connectToService(target.service(), &error);
    if (!target.client) {
        session_.observerUnavailable(target.observer, "not running (" + error + ")");
        return false;
    }
    return true;
}

std::optional<std::string> TopPoller::call(Target& target, const std::string& selector, std::uint64_t cursor,
                                           std::string data) {
    if (!connected(target)) return std::nullopt;
    const auto started = Steady::now();
    auto pending = data.empty() ? target.client->call(selector, XPCArgument{XPCArgument::Kind::cursor, cursor, {}})
                                : target.client->call(selector, XPCArgument{XPCArgument::Kind::data, 0, std::move(data)});
    const auto deadline = started + std::chrono::seconds(replyTimeoutSeconds);
    while (pending.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
        if (stopping()) return std::nullopt;
        if (Steady::now() > deadline) {
            // A later reply would be taken for the next call's: start afresh.
            target.client.reset();
            session_.observerUnavailable(target.observer, "no reply within " + std::to_string(replyTimeoutSeconds) + " s");
            return std::nullopt;
        }
    }
    auto reply = pending.get();
    const auto finished = Steady::now();
    if (!reply) {
        const auto refusal = target.client->refusal();
        target.client.reset();
        session_.observerUnavailable(target.observer,
                                     refusal ? std::string("the observer ") + refusalText(*refusal)
                                             : "the observer closed the connection (it stopped, or refused this program)");
        return std::nullopt;
    }
    target.calls.emplace_back(finished, reply->size(),
                              std::chrono::duration_cast<std::chrono::nanoseconds>(finished - started).count());
    while (!target.calls.empty() && finished - std::get<0>(target.calls.front()) > costWindow) target.calls.pop_front();
    PollCost cost;
    std::size_t bytes = 0;
    std::int64_t nanoseconds = 0;
    for (const auto& [when, size, took] : target.calls) {
        bytes += size;
        nanoseconds += took;
    }
    const double seconds = std::chrono::duration<double>(costWindow).count();
    cost.callsPerSecond = static_cast<double>(target.calls.size()) / seconds;
    cost.bytesPerSecond = static_cast<double>(bytes) / seconds;
    cost.millisecondsPerCall = static_cast<double>(nanoseconds) / 1e6 / static_cast<double>(target.calls.size());
    session_.pollCost(target.observer, cost);
    if (reply->empty()) {
        session_.observerUnavailable(target.observer, "the observer could not answer");
        return std::nullopt;
    }
    return reply;
}

bool TopPoller::actionWaiting() {
    std::lock_guard guard(lock_);
    return !actions_.empty();
}

void TopPoller::round(Target& target) {
    const auto started = Steady::now();
    for (int page = 0; page < roundPageLimit && !stopping(); ++page) {
        // A slow observer's backlog waits for the next second (the cursor is
        // kept), so the other observer and the person's actions do not wait.
        if (page > 0 && (Steady::now() - started >= std::chrono::seconds(1) || actionWaiting())) return;
        const auto reply = call(target, snapshotSelector, target.cursor, {});
        if (!reply) return;
        // Read before the cursor moves on, so the session learns whether this page begins the
        // observer's records or continues them.
        const bool fromStart = target.cursor == 0;
        PageRead read;
        if (target.observer == Observer::endpoint) {
            read = readPage<ObservationSnapshot>(*reply, target.session, [&](const ObservationSnapshot& snapshot) {
                session_.endpointPage(snapshot, fromStart);
            });
        } else {
            read = readPage<NetworkObservationSnapshot>(*reply, target.session,
                                                        [&](const NetworkObservationSnapshot& snapshot) {
                                                            session_.networkPage(snapshot, fromStart);
                                                        });
        }
        // Session and cursor are left as they were, so the next round asks for the same page
        // again.
        if (read.error) {
            session_.observerUnavailable(target.observer, "unreadable snapshot: " + *read.error);
            return;
        }
        // Stored even when the page was not taken. If session A was known and a page of B arrives,
        // B is now the known one, and the next turn reads it from cursor 0 and delivers it.
        target.session = read.session;
        // A new session restarts ids at 1: read it from the start.
        target.cursor = read.newSession ? 0 : read.cursor;
        if (!read.newSession && !read.more) return;
    }
}

void TopPoller::send(const TopAction& action) {
    std::optional<NetworkPolicySnapshot> seen = session_.latestPolicy();
    if (!seen) {
        session_.message(action.what + ": not sent, the network observer has not answered yet");
        return;
    }
    for (int attempt = 1; attempt <= policyAttempts; ++attempt) {
        NetworkPolicyRequest request;
        request.id = Uuid::random();
        request.sessionID = seen->sessionID;
        request.expectedRevision = seen->revision;
        request.action = action.action;
        request.subjectID = action.subject;
        request.block = action.block;
        request.expiresAt = Date::fromUnixSeconds(
            std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() +
            policyRequestLifetimeSeconds);
        const auto reply = call(network_, changePolicySelector, 0, encodeJson(request));
        if (!reply) {
            session_.message(action.what + ": no reply; whether it was applied is unknown");
            return;
        }
        const auto decoded = decodeJson<NetworkPolicyReply>(*reply);
        if (!decoded) {
            session_.message(action.what + ": unreadable reply: " + escapedText(decoded.error()));
            return;
        }
        const NetworkPolicyReply& answer = decoded.value();
        session_.policy(answer.policy);
        const bool moved = answer.policy.sessionID != request.sessionID || answer.policy.revision != request.expectedRevision;
        if (!answer.accepted && answer.detail == policyReplyStale && moved && attempt < policyAttempts) {
            seen = answer.policy;
            continue;
        }
        std::string said = action.what + ": " + (answer.accepted ? "accepted: " : "refused: ") + escapedText(answer.detail);
        // The live view owns the terminal: no password prompt can share it.
        if (answer.detail == policyReplyNotAuthorized) {
            said += " (the live view cannot ask for a password: run lodestar-console policy on a terminal)";
        }
        session_.message(said);
        return;
    }
}

}  // namespace lodestar
