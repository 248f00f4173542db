#include "platform/content_filter/linux/flows/content_filter_counters.h"

namespace lodestar {

LinuxContentFilterCounters ContentFilterTally::read() const {
    LinuxContentFilterCounters out;
    out.flowPackets = flowPackets.load();
    out.unreadablePackets = unreadablePackets.load();
    out.flowsDelivered = flowsDelivered.load();
    out.flowsWithoutOwner = flowsWithoutOwner.load();
    out.verdictsReused = verdictsReused.load();
    out.socketsAborted = socketsAborted.load();
    out.flowsCut = flowsCut.load();
    out.appFlowsCut = appFlowsCut.load();
    out.packets = packets.load();
    out.packetsDropped = packetsDropped.load();
    out.flowsFromKernel = flowsFromKernel.load();
    out.flowsRefusedInKernel = flowsRefusedInKernel.load();
    out.kernelFlowsCut = kernelFlowsCut.load();
    out.verdictsLearned = verdictsLearned.load();
    out.verdictsNotLearned = verdictsNotLearned.load();
    out.socketsRefusedInKernel = socketsRefusedInKernel.load();
    return out;
}

}  // namespace lodestar
