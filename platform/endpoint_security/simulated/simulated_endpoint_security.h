#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/endpoint_security/endpoint_security.h"
#include "platform/endpoint_security/simulated/endpoint_message_builders.h"

namespace lodestar {

// An in-process event client for tests. Records every call with its
// arguments, answers with scripted results, and delivers messages a test
// builds to the live client's handler on that client's own delivery thread,
// one at a time, through the client's subscriptions and path muting.
//
// Muting: a message whose event has target paths is muted for its type when
// every target lies under a prefix registered for that type; with target
// muting inverted, it is delivered only when some target lies under one.
// Fork and exit have no target and are never muted.
class SimulatedEndpointSecurity final : public EndpointSecurity {
public:
    struct Call {
        std::string name;
        std::string path;  // es_mute_path_events
        std::uint32_t type = 0;  // mute path type or inversion type
        std::vector<es_event_type_t> events;  // es_subscribe, es_mute_path_events

        friend bool operator==(const Call&, const Call&) = default;
    };

    SimulatedEndpointSecurity();
    ~SimulatedEndpointSecurity() override;

    es_new_client_result_t es_new_client(es_client_t** client, es_handler_block_t handler) override;
    es_return_t es_subscribe(es_client_t* client, const es_event_type_t* events, std::uint32_t count) override;
    es_return_t es_delete_client(es_client_t* client) override;
    es_return_t es_unmute_all_target_paths(es_client_t* client) override;
    es_return_t es_mute_path_events(es_client_t* client, const char* path, es_mute_path_type_t type,
                                    const es_event_type_t* events, std::size_t count) override;
    es_return_t es_invert_muting(es_client_t* client, es_mute_inversion_type_t type) override;
    es_mute_inverted_return_t es_muting_inverted(es_client_t* client, es_mute_inversion_type_t type) override;
    std::shared_ptr<const StartupLocationTable> startupLocations() const override;

    // The startup locations this platform names as its own (none at first).
    void supplyStartupLocations(std::shared_ptr<const StartupLocationTable> locations);
    // The nth call (from 1) of the named operation answers result instead.
    void scriptResult(const std::string& call, int nth, std::uint32_t result);
    // The nth es_new_client answers success but hands out no client.
    void scriptNewClientWithoutClient(int nth);

    std::vector<Call> calls() const;
    std::vector<std::string> callNames() const;
    bool hasLiveClient() const;

    // Queues the message for the live client; false when there is none or
    // its subscriptions and muting hold the message back.
    bool deliver(MessagePointer message);
    // Waits until the live client's handler has taken every queued message.
    void drain();

private:
    class Client;

    std::optional<std::uint32_t> scripted(const std::string& call);
    Client* live(es_client_t* client) const;

    mutable std::mutex lock_;
    std::vector<Call> calls_;
    std::map<std::string, int> callCounts_;
    std::map<std::pair<std::string, int>, std::uint32_t> scriptedResults_;
    std::vector<int> newClientWithoutClient_;
    std::vector<std::unique_ptr<Client>> clients_;
    std::shared_ptr<const StartupLocationTable> startupLocations_;
};

}  // namespace lodestar
