#pragma once

// Flows that go on while a test acts: a connected UDP socket and a TCP
// connection that send one more datagram or byte at each step file, and a
// TCP receiver that counts the bytes one connection brings; and a spray of
// new datagram flows, one per port.

#include <span>

#include "tests/support/flow_probe/probe_io.h"

namespace lodestar::flow_probe {

std::span<const ProbeCommand> stepCommands();

}  // namespace lodestar::flow_probe
