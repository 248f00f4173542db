#pragma once

// TCP: connects (plain, through a device, marked, many), and servers that
// accept and hold or close.

#include <span>

#include "tests/support/flow_probe/probe_io.h"

namespace lodestar::flow_probe {

std::span<const ProbeCommand> tcpCommands();

}  // namespace lodestar::flow_probe
