#pragma once

// Link-layer frames from a packet socket (ARP, neighbour discovery, a local
// ethertype), each marked, and a receiver that counts the marked ones.

#include <span>

#include "tests/support/flow_probe/probe_io.h"

namespace lodestar::flow_probe {

std::span<const ProbeCommand> frameCommands();

}  // namespace lodestar::flow_probe
