#pragma once

// The flows the socket programs decided or saw, read from their ring
// buffer as reports with the owner as it was when it acted.

#include <functional>
#include <memory>
#include <string>

#include "platform/content_filter/linux/kernel/bpf/socket_records.h"
#include "platform/content_filter/linux/kernel/socket_owners.h"

namespace lodestar {

// An owner record as the kernel wrote it, made an owner with its program.
using OwnerReader = std::function<SocketOwner(const socket_record_owner& record)>;

// Reads the ring buffer at ringDescriptor; losses from the per-CPU counter
// at lostDescriptor. Null (and why in error) when it cannot be opened.
std::unique_ptr<KernelFlowReports> openKernelFlowReports(int ringDescriptor, int lostDescriptor, OwnerReader readOwner,
                                                         std::string* error);

}  // namespace lodestar
