#pragma once

#include <memory>

#include "network/network_policy_engine.h"
#include "network/network_service.h"
#include "platform/content_filter/content_filter.h"

namespace lodestar {

// The packet provider behind device isolation: its handler asks the policy
// engine about every packet and drops it when isolation is on, both
// providers are ready and the packet is not on loopback. It installs the
// handler before it reports readiness and withdraws readiness before it
// removes the handler, so the policy never counts on a handler that is not
// there.
class NetworkPacketProvider final : public NEFilterPacketProvider {
public:
    NetworkPacketProvider(std::shared_ptr<ContentFilterHost> host, std::shared_ptr<NetworkService> service);

    void startFilter(NEFilterStartCompletion completion) override;
    void stopFilter(NEProviderStopReason reason, NEFilterStopCompletion completion) override;

    // The handler for a given engine: one interface query, one engine call.
    static NEFilterPacketHandler makePacketHandler(std::shared_ptr<NetworkPolicyEngine> engine);

private:
    const std::shared_ptr<NetworkService> service_;
};

}  // namespace lodestar
