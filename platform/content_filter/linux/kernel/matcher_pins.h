#pragma once

// The flow rules' two packet matchers pinned in a bpf file system for as
// long as the rules that name them exist, one directory per network
// namespace; and what a killed daemon left there taken out.

#include <memory>
#include <string>

#include "platform/content_filter/linux/kernel/socket_owners.h"

struct bpf_program;

namespace lodestar {

// Pins the two programs; null (and the reason in error) when they cannot be.
std::unique_ptr<PacketMatcherPins> pinPacketMatchersAt(bpf_program* allowed, bpf_program* dropped,
                                                       std::string* error);

// Removes what a killed daemon of this network namespace left pinned.
void removeLeftoverMatcherPins();

}  // namespace lodestar
