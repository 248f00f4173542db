#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "platform/code_signing/code_signing.h"
#include "platform/endpoint_security/linux/linux_event_client.h"

namespace lodestar {

// The event client on eBPF: exec, fork and exit come from the kernel
// programs (KernelEventPrograms) with their paths and credentials read at
// the event; file events come from fanotify. One thread waits on both and
// builds and delivers each message itself, with no hand-off. Loss is what
// the programs count per type, shown as gaps in the sequences.
// Nothing when the programs or fanotify cannot load; failure says why, and
// error holds errno when there is one.
std::unique_ptr<LinuxEventClient> openKernelProgramClient(es_handler_block_t handler,
                                                          std::shared_ptr<CodeSigning> codeSigning,
                                                          std::shared_ptr<const Clock> clock, std::size_t ringBytes,
                                                          std::shared_ptr<LinuxStartupLocationTable> locations,
                                                          std::string& failure, int& error);

}  // namespace lodestar
