#pragma once

// Datagrams: UDP sends of every shape (closed at once, from a bound port,
// on a trigger, behind an IPv6 extension header, checked), a counting
// receiver, and datagrams of other IP protocols (UDP-Lite, ICMP echo).

#include <span>

#include "tests/support/flow_probe/probe_io.h"

namespace lodestar::flow_probe {

std::span<const ProbeCommand> datagramCommands();

}  // namespace lodestar::flow_probe
