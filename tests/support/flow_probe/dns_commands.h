#pragma once

// DNS: an answer sent unasked, a one-query server, and a query.

#include <span>

#include "tests/support/flow_probe/probe_io.h"

namespace lodestar::flow_probe {

std::span<const ProbeCommand> dnsCommands();

}  // namespace lodestar::flow_probe
