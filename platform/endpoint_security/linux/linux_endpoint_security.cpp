#include "platform/endpoint_security/linux/linux_endpoint_security.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <string_view>
#include <vector>

#include "platform/endpoint_security/linux/kernel_program_client.h"
#include "platform/endpoint_security/linux/process_connector_client.h"

namespace lodestar {

namespace {

constexpr const char* eventSourceSubsystem = "com.lanternworks.lodestar.endpoint";
constexpr const char* eventSourceCategory = "kernel-events";

class LinuxEndpointSecurity final : public EndpointSecurity {
public:
    LinuxEndpointSecurity(std::shared_ptr<CodeSigning> codeSigning, LinuxEndpointSecurityOptions options)
        : codeSigning_(std::move(codeSigning)),
          options_(options),
          locations_(options_.startupLocations ? options_.startupLocations
                                               : std::make_shared<LinuxStartupLocationTable>()) {}

    std::shared_ptr<const StartupLocationTable> startupLocations() const override { return locations_; }

    es_new_client_result_t es_new_client(es_client_t** client, es_handler_block_t handler) override {
        *client = nullptr;
        if (::geteuid() != 0) return ES_NEW_CLIENT_RESULT_ERR_NOT_PRIVILEGED;
        int error = 0;
        std::unique_ptr<LinuxEventClient> created;
        std::string unavailable;
        if (options_.source != LinuxEventSource::processConnector) {
            created = openKernelProgramClient(handler, codeSigning_, options_.clock, options_.ringBufferBytes,
                                              locations_, unavailable, error);
            if (created) {
                log("Endpoint events from eBPF programs on the scheduler's tracepoints (exec, fork, exit) and "
                    "fanotify (files).");
            } else if (options_.source == LinuxEventSource::kernelPrograms) {
                log("Endpoint events: the eBPF programs could not load (" + unavailable + ").");
                return error != 0 ? resultFor(error) : ES_NEW_CLIENT_RESULT_ERR_INTERNAL;
            }
        }
        if (!created) {
            error = 0;
            created = openProcessConnectorClient(std::move(handler), codeSigning_, options_.clock,
                                                 options_.receiveBufferBytes, options_.deliveryQueueLimit, locations_,
                                                 error);
            if (!created) return resultFor(error);
            log(options_.source == LinuxEventSource::processConnector
                    ? std::string("Endpoint events from the process connector and fanotify.")
                    : "Endpoint events from the process connector and fanotify: the eBPF programs could not load (" +
                          unavailable + ").");
        }
        *client = created.get();
        std::lock_guard guard(lock_);
        clients_.push_back(std::move(created));
        return ES_NEW_CLIENT_RESULT_SUCCESS;
    }
    es_return_t es_subscribe(es_client_t* client, const es_event_type_t* events, std::uint32_t count) override {
        LinuxEventClient* c = live(client);
        if (c == nullptr) return ES_RETURN_ERROR;
        c->subscribe(events, count);
        return ES_RETURN_SUCCESS;
    }
    es_return_t es_delete_client(es_client_t* client) override {
        std::unique_ptr<LinuxEventClient> removed;
        {
            std::lock_guard guard(lock_);
            const auto found = std::find_if(clients_.begin(), clients_.end(),
                                            [client](const auto& c) { return c.get() == client; });
            if (found == clients_.end()) return ES_RETURN_ERROR;
            removed = std::move(*found);
            clients_.erase(found);
        }
        removed.reset();  // stops delivery, closes every descriptor, joins the threads
        return ES_RETURN_SUCCESS;
    }
    es_return_t es_unmute_all_target_paths(es_client_t* client) override {
        LinuxEventClient* c = live(client);
        if (c == nullptr) return ES_RETURN_ERROR;
        c->unmuteAll();
        return ES_RETURN_SUCCESS;
    }
    es_return_t es_mute_path_events(es_client_t* client, const char* path, es_mute_path_type_t type,
                                    const es_event_type_t* events, std::size_t count) override {
        LinuxEventClient* c = live(client);
        if (c == nullptr || type != ES_MUTE_PATH_TYPE_TARGET_PREFIX || path == nullptr) return ES_RETURN_ERROR;
        c->mute(path, events, count);
        return ES_RETURN_SUCCESS;
    }
    es_return_t es_invert_muting(es_client_t* client, es_mute_inversion_type_t type) override {
        LinuxEventClient* c = live(client);
        if (c == nullptr || type != ES_MUTE_INVERSION_TYPE_TARGET_PATH) return ES_RETURN_ERROR;
        c->invert();
        return ES_RETURN_SUCCESS;
    }
    es_mute_inverted_return_t es_muting_inverted(es_client_t* client, es_mute_inversion_type_t type) override {
        LinuxEventClient* c = live(client);
        if (c == nullptr || type != ES_MUTE_INVERSION_TYPE_TARGET_PATH) return ES_MUTE_INVERTED_ERROR;
        return c->inverted() ? ES_MUTE_INVERTED : ES_MUTE_NOT_INVERTED;
    }

private:
    // Results from what the kernel said: a missing capability is "not
    // permitted"; a missing facility is an internal error whose number the
    // observer's detail shows.
    static es_new_client_result_t resultFor(int error) {
        if (error == EPERM || error == EACCES) return ES_NEW_CLIENT_RESULT_ERR_NOT_PERMITTED;
        return ES_NEW_CLIENT_RESULT_ERR_INTERNAL;
    }
    // Without a sink nothing is logged. es_new_client writes at most one line per call.
    void log(const std::string& line) const {
        if (options_.logSink) Logger(eventSourceSubsystem, eventSourceCategory, options_.logSink).error(line);
    }
    // Finds a client by comparing addresses and does not dereference the argument, so null is
    // simply not found.
    LinuxEventClient* live(es_client_t* client) {
        std::lock_guard guard(lock_);
        for (const auto& c : clients_) {
            if (c.get() == client) return c.get();
        }
        return nullptr;
    }

    std::shared_ptr<CodeSigning> codeSigning_;
    LinuxEndpointSecurityOptions options_;
    // Shared by every client it makes; each one's marks follow it.
    const std::shared_ptr<LinuxStartupLocationTable> locations_;
    // Guards clients_ only. codeSigning_ and options_ do not change after construction, and each
    // client has its own lock for its selection.
    std::mutex lock_;
    std::vector<std::unique_ptr<LinuxEventClient>> clients_;
};

}  // namespace

std::shared_ptr<EndpointSecurity> makeLinuxEndpointSecurity(std::shared_ptr<CodeSigning> codeSigning,
                                                            LinuxEndpointSecurityOptions options) {
    return std::make_shared<LinuxEndpointSecurity>(std::move(codeSigning), options);
}

// Default options mean automatic source choice, the system clock and no log sink, so the choice of
// source is not logged.
std::shared_ptr<EndpointSecurity> systemEndpointSecurity() { return makeLinuxEndpointSecurity(systemCodeSigning()); }

}  // namespace lodestar
