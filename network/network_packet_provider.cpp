/*
 * Ties the packet provider's lifetime to the policy engine held by the service: the handler it
 * installs keeps asking that engine, and start and stop report readiness to it and attach or
 * detach the kernel packet switch.
 */
#include "network/network_packet_provider.h"

#include <utility>

namespace lodestar {

NetworkPacketProvider::NetworkPacketProvider(std::shared_ptr<ContentFilterHost> host,
                                             std::shared_ptr<NetworkService> service)
    : NEFilterPacketProvider(std::move(host)), service_(std::move(service)) {}

NEFilterPacketHandler NetworkPacketProvider::makePacketHandler(std::shared_ptr<NetworkPolicyEngine> engine) {
    // The closure shares ownership of the engine, so the engine lives as long as the handler does.
    return [engine = std::move(engine)](const NEFilterPacketContext&, nw_interface_t interface, NETrafficDirection,
                                        const void*, std::size_t) {
        const bool isLoopback = nw_interface_get_type(interface) == nw_interface_type_t::nw_interface_type_loopback;
        return engine->shouldDropPacket(isLoopback) ? NEFilterPacketProviderVerdict::drop
                                                    : NEFilterPacketProviderVerdict::allow;
    };
}

void NetworkPacketProvider::startFilter(NEFilterStartCompletion completion) {
    const std::shared_ptr<NetworkPolicyEngine> engine = service_->policy();
    setPacketHandler(makePacketHandler(engine));
    // Where the kernel drops packets by itself, the engine keeps it told.
    engine->setPacketSwitch(packetSwitch());
    // The absent first value leaves the data flag as it is, so this provider speaks only for
    // packets.
    engine->setReadiness(std::nullopt, true);
    completion(std::nullopt);
}

void NetworkPacketProvider::stopFilter(NEProviderStopReason, NEFilterStopCompletion completion) {
    // From here shouldDropPacket answers false, so packets that still reach the handler are
    // allowed.
    service_->policy()->setReadiness(std::nullopt, false);
    // Every rule is gone with the readiness: no verdict learned under one holds.
    forgetLearnedVerdicts();
    // Detaching turns kernel dropping off and adds the switch's drops to the engine's own total,
    // so the count survives the stop.
    service_->policy()->setPacketSwitch(nullptr);
    setPacketHandler(std::nullopt);
    completion();
}

}  // namespace lodestar
