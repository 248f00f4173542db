#pragma once

// Actors that leave or change before their flow is judged: a child that
// connects on its parent's socket and exits or execs (at once, or once a
// trigger appears), and a process that re-points its exe link at another
// program before it connects.

#include <span>

#include "tests/support/flow_probe/probe_io.h"

namespace lodestar::flow_probe {

std::span<const ProbeCommand> actorCommands();

}  // namespace lodestar::flow_probe
