#include "platform/endpoint_security/simulated/simulated_endpoint_security.h"

#include "platform/endpoint_security/event_selection.h"

#include <algorithm>

namespace lodestar {

// One client with its queue, selection and delivery thread. The client's own lock_ guards
// selection, queue_, stopped_ and busy_, because the delivery thread and the callers both touch
// them.
class SimulatedEndpointSecurity::Client final : public es_client_t {
public:
    explicit Client(es_handler_block_t handler) : handler_(std::move(handler)), thread_([this] { deliveryLoop(); }) {}
    ~Client() override { shutDown(); }

    // Stops delivery: the message being handled finishes, queued ones are dropped.
    void shutDown() {
        {
            std::lock_guard guard(lock_);
            // A second call returns here, so the destructor does nothing more after
            // es_delete_client has already shut the client down.
            if (stopped_) return;
            stopped_ = true;
            queue_.clear();
        }
        wake_.notify_all();
        if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
        if (thread_.joinable()) thread_.detach();
    }

    bool deliver(MessagePointer message) {
        {
            std::lock_guard guard(lock_);
            // Selection is applied when the message is queued, not when it is handled, so a later
            // change to subscriptions or muting does not affect messages already waiting.
            if (stopped_ || !selection.selects(message->get()->event_type, messageTargetPaths(*message->get()))) {
                return false;
            }
            queue_.push_back(std::move(message));
        }
        wake_.notify_all();
        return true;
    }

    void drain() {
        std::unique_lock guard(lock_);
        // An empty queue is not enough: the last message leaves queue_ before its handler runs,
        // and busy_ covers that gap. Calling this from the handler would block, since busy_ stays
        // true until the handler returns.
        idle_.wait(guard, [this] { return stopped_ || (queue_.empty() && !busy_); });
    }

    // Changed only through the owning backend, under lock().
    EventSelection selection;
    std::mutex& lock() { return lock_; }

private:

    void deliveryLoop() {
        std::unique_lock guard(lock_);
        for (;;) {
            wake_.wait(guard, [this] { return stopped_ || !queue_.empty(); });
            // Checked before the queue, so a stop wins over waiting messages.
            if (stopped_) break;
            MessagePointer message = std::move(queue_.front());
            queue_.pop_front();
            busy_ = true;
            // The lock is released while the handler runs so that deliver() can keep queueing and
            // the handler can make calls that take this lock.
            guard.unlock();
            handler_(this, message->get());
            guard.lock();
            busy_ = false;
            idle_.notify_all();
        }
        // Stopping signals only wake_, so it is this exit that wakes a drain() still waiting on
        // idle_.
        busy_ = false;
        idle_.notify_all();
    }

    es_handler_block_t handler_;
    std::mutex lock_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<MessagePointer> queue_;
    bool stopped_ = false;
    bool busy_ = false;
    std::thread thread_;  // last: starts once everything above exists
};

SimulatedEndpointSecurity::SimulatedEndpointSecurity() = default;

// Takes the clients out under the lock but destroys them after releasing it. Destroying a client
// joins its thread, and a handler waiting for lock_ at that moment would otherwise deadlock with
// the join.
SimulatedEndpointSecurity::~SimulatedEndpointSecurity() {
    std::vector<std::unique_ptr<Client>> clients;
    {
        std::lock_guard guard(lock_);
        clients.swap(clients_);
    }
    clients.clear();
}

// Counts the call and looks up an answer for that number; the caller holds lock_. Unscripted calls
// count too: with a result scripted for call 2 of es_subscribe, the first call finds no entry
// under 1 and proceeds, the second returns the result.
std::optional<std::uint32_t> SimulatedEndpointSecurity::scripted(const std::string& call) {
    const int n = ++callCounts_[call];
    const auto found = scriptedResults_.find({call, n});
    if (found == scriptedResults_.end()) return std::nullopt;
    return found->second;
}

// Compares addresses without dereferencing the argument, so a null or already deleted client
// simply yields null. The caller holds lock_.
SimulatedEndpointSecurity::Client* SimulatedEndpointSecurity::live(es_client_t* client) const {
    for (const auto& c : clients_) {
        if (c.get() == client) return c.get();
    }
    return nullptr;
}

es_new_client_result_t SimulatedEndpointSecurity::es_new_client(es_client_t** client, es_handler_block_t handler) {
    std::lock_guard guard(lock_);
    calls_.push_back({"es_new_client", {}, 0, {}});
    // Read before scripted() raises the counter, hence the plus one: the first call sees 0 and
    // gets n = 1, the same number scripted() uses.
    const int n = callCounts_["es_new_client"] + 1;
    // A scripted success falls through and still creates a client. In the other operations any
    // scripted result, success included, returns before the client is touched.
    if (const auto result = scripted("es_new_client"); result && *result != ES_NEW_CLIENT_RESULT_SUCCESS) {
        *client = nullptr;
        return static_cast<es_new_client_result_t>(*result);
    }
    if (std::find(newClientWithoutClient_.begin(), newClientWithoutClient_.end(), n) != newClientWithoutClient_.end()) {
        *client = nullptr;
        return ES_NEW_CLIENT_RESULT_SUCCESS;
    }
    clients_.push_back(std::make_unique<Client>(std::move(handler)));
    *client = clients_.back().get();
    return ES_NEW_CLIENT_RESULT_SUCCESS;
}

es_return_t SimulatedEndpointSecurity::es_subscribe(es_client_t* client, const es_event_type_t* events,
                                                    std::uint32_t count) {
    std::lock_guard guard(lock_);
    calls_.push_back({"es_subscribe", {}, 0, std::vector<es_event_type_t>(events, events + count)});
    if (const auto result = scripted("es_subscribe")) return static_cast<es_return_t>(*result);
    Client* c = live(client);
    if (c == nullptr) return ES_RETURN_ERROR;
    std::lock_guard clientGuard(c->lock());
    c->selection.subscribe(events, count);
    return ES_RETURN_SUCCESS;
}

es_return_t SimulatedEndpointSecurity::es_delete_client(es_client_t* client) {
    std::unique_ptr<Client> removed;
    {
        std::lock_guard guard(lock_);
        calls_.push_back({"es_delete_client", {}, 0, {}});
        // A scripted answer leaves the client in place and still delivering, even when that answer
        // is success.
        if (const auto result = scripted("es_delete_client")) return static_cast<es_return_t>(*result);
        const auto found = std::find_if(clients_.begin(), clients_.end(),
                                        [client](const auto& c) { return c.get() == client; });
        if (found == clients_.end()) return ES_RETURN_ERROR;
        // Moving ownership out keeps the client alive past the erase, until its thread has been
        // stopped below.
        removed = std::move(*found);
        clients_.erase(found);
    }
    removed->shutDown();  // outside the backend lock: a running handler may still call in
    return ES_RETURN_SUCCESS;
}

es_return_t SimulatedEndpointSecurity::es_unmute_all_target_paths(es_client_t* client) {
    std::lock_guard guard(lock_);
    calls_.push_back({"es_unmute_all_target_paths", {}, 0, {}});
    if (const auto result = scripted("es_unmute_all_target_paths")) return static_cast<es_return_t>(*result);
    Client* c = live(client);
    if (c == nullptr) return ES_RETURN_ERROR;
    std::lock_guard clientGuard(c->lock());
    c->selection.unmuteAll();
    return ES_RETURN_SUCCESS;
}

es_return_t SimulatedEndpointSecurity::es_mute_path_events(es_client_t* client, const char* path,
                                                           es_mute_path_type_t type, const es_event_type_t* events,
                                                           std::size_t count) {
    std::lock_guard guard(lock_);
    // Recorded before the scripted answer and the checks, so refused calls appear in calls() as
    // well. The events are copied, and the caller's array need not outlive the call.
    calls_.push_back({"es_mute_path_events", path, type, std::vector<es_event_type_t>(events, events + count)});
    if (const auto result = scripted("es_mute_path_events")) return static_cast<es_return_t>(*result);
    Client* c = live(client);
    // Only target prefixes are modelled; the observer uses no other kind.
    if (c == nullptr || type != ES_MUTE_PATH_TYPE_TARGET_PREFIX) return ES_RETURN_ERROR;
    std::lock_guard clientGuard(c->lock());
    c->selection.mute(path, events, count);
    return ES_RETURN_SUCCESS;
}

es_return_t SimulatedEndpointSecurity::es_invert_muting(es_client_t* client, es_mute_inversion_type_t type) {
    std::lock_guard guard(lock_);
    calls_.push_back({"es_invert_muting", {}, type, {}});
    if (const auto result = scripted("es_invert_muting")) return static_cast<es_return_t>(*result);
    Client* c = live(client);
    if (c == nullptr || type != ES_MUTE_INVERSION_TYPE_TARGET_PATH) return ES_RETURN_ERROR;
    std::lock_guard clientGuard(c->lock());
    c->selection.invert();
    return ES_RETURN_SUCCESS;
}

es_mute_inverted_return_t SimulatedEndpointSecurity::es_muting_inverted(es_client_t* client,
                                                                        es_mute_inversion_type_t type) {
    std::lock_guard guard(lock_);
    calls_.push_back({"es_muting_inverted", {}, type, {}});
    if (const auto result = scripted("es_muting_inverted")) return static_cast<es_mute_inverted_return_t>(*result);
    Client* c = live(client);
    if (c == nullptr || type != ES_MUTE_INVERSION_TYPE_TARGET_PATH) return ES_MUTE_INVERTED_ERROR;
    std::lock_guard clientGuard(c->lock());
    return c->selection.inverted ? ES_MUTE_INVERTED : ES_MUTE_NOT_INVERTED;
}

// Must be set before the nth call happens, as the counter only rises. The name has to match the
// operation's exactly, such as "es_subscribe"; setting the same pair again replaces the result.
void SimulatedEndpointSecurity::scriptResult(const std::string& call, int nth, std::uint32_t result) {
    std::lock_guard guard(lock_);
    scriptedResults_[{call, nth}] = result;
}

// Shares its numbering with scriptResult; a failure scripted for the same call takes precedence.
void SimulatedEndpointSecurity::scriptNewClientWithoutClient(int nth) {
    std::lock_guard guard(lock_);
    newClientWithoutClient_.push_back(nth);
}

// Returns a copy, so a test can inspect it while a handler is still adding calls.
std::vector<SimulatedEndpointSecurity::Call> SimulatedEndpointSecurity::calls() const {
    std::lock_guard guard(lock_);
    return calls_;
}

std::vector<std::string> SimulatedEndpointSecurity::callNames() const {
    std::lock_guard guard(lock_);
    std::vector<std::string> names;
    for (const auto& call : calls_) names.push_back(call.name);
    return names;
}

bool SimulatedEndpointSecurity::hasLiveClient() const {
    std::lock_guard guard(lock_);
    return !clients_.empty();
}

// Only the most recently created client receives messages; once it is deleted, the one created
// before it takes over.
bool SimulatedEndpointSecurity::deliver(MessagePointer message) {
    std::lock_guard guard(lock_);
    if (clients_.empty()) return false;
    return clients_.back()->deliver(std::move(message));
}

// Waits without the backend lock, since a handler that calls an es_ operation needs that lock to
// finish.
void SimulatedEndpointSecurity::drain() {
    Client* client = nullptr;
    {
        std::lock_guard guard(lock_);
        if (clients_.empty()) return;
        client = clients_.back().get();
    }
    // A client is removed only on the test's own thread, which is here.
    client->drain();
}

std::shared_ptr<const StartupLocationTable> SimulatedEndpointSecurity::startupLocations() const {
    std::lock_guard guard(lock_);
    return startupLocations_;
}

void SimulatedEndpointSecurity::supplyStartupLocations(std::shared_ptr<const StartupLocationTable> locations) {
    std::lock_guard guard(lock_);
    startupLocations_ = std::move(locations);
}

}  // namespace lodestar
