#pragma once

namespace lodestar {

// Takes out, in this network namespace, everything a network observer puts
// in place and a killed one leaves behind: its netfilter chains and the
// jumps to them (IPv4 and IPv6), the packet matchers pinned for those
// rules, and the isolation program on the interfaces. Each step finds
// nothing to do when nothing is left. Only while no observer runs here:
// a running one would be left blind.
void removeLeftoverNetworkState();

}  // namespace lodestar
