#include <unistd.h>

#include "platform/endpoint_security.h"

namespace lodestar {

namespace {

// The kernel sources are not wired up yet: creating a client fails with the
// result that says why, so the observer reports it in its state. Without
// root the kernel facilities are out of reach at all.
class UnavailableEndpointSecurity final : public EndpointSecurity {
public:
    es_new_client_result_t es_new_client(es_client_t** client, es_handler_block_t) override {
        *client = nullptr;
        return ::geteuid() == 0 ? ES_NEW_CLIENT_RESULT_ERR_INTERNAL : ES_NEW_CLIENT_RESULT_ERR_NOT_PRIVILEGED;
    }
    es_return_t es_subscribe(es_client_t*, const es_event_type_t*, std::uint32_t) override { return ES_RETURN_ERROR; }
    es_return_t es_delete_client(es_client_t*) override { return ES_RETURN_ERROR; }
    es_return_t es_unmute_all_target_paths(es_client_t*) override { return ES_RETURN_ERROR; }
    es_return_t es_mute_path_events(es_client_t*, const char*, es_mute_path_type_t, const es_event_type_t*,
                                    std::size_t) override {
        return ES_RETURN_ERROR;
    }
    es_return_t es_invert_muting(es_client_t*, es_mute_inversion_type_t) override { return ES_RETURN_ERROR; }
    es_mute_inverted_return_t es_muting_inverted(es_client_t*, es_mute_inversion_type_t) override {
        return ES_MUTE_INVERTED_ERROR;
    }
};

}  // namespace

std::shared_ptr<EndpointSecurity> systemEndpointSecurity() { return std::make_shared<UnavailableEndpointSecurity>(); }

}  // namespace lodestar
