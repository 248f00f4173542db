#include "platform/content_filter/linux/leftover_network_state.h"

#include "platform/content_filter/linux/kernel/matcher_pins.h"
#include "platform/content_filter/linux/isolation/kernel_packet_isolation.h"
#include "platform/content_filter/linux/netfilter/netfilter_rules.h"

namespace lodestar {

void removeLeftoverNetworkState() {
    NetfilterRules rules;
    rules.removePacketRules();
    rules.removeFlowRules();
    // The rules named the pins; with them gone the pins can go.
    removeLeftoverMatcherPins();
    KernelPacketIsolation::removeLeftovers();
}

}  // namespace lodestar
