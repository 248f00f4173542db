#pragma once

#include <cstddef>
#include <memory>

#include "platform/code_signing/code_signing.h"
#include "platform/endpoint_security/endpoint_security.h"
#include "platform/endpoint_security/linux/linux_startup_location_table.h"
#include "platform/system/clock.h"
#include "platform/system/unified_log.h"

namespace lodestar {

// Where process events come from.
enum class LinuxEventSource {
    // The eBPF programs when the kernel takes them, else the process connector.
    automatic,
    kernelPrograms,
    processConnector,
};

struct LinuxEndpointSecurityOptions {
    LinuxEventSource source = LinuxEventSource::automatic;
    // The eBPF programs' ring buffer: a power of two of at least a page.
    // Tests make it small to see loss.
    std::size_t ringBufferBytes = 16 * 1024 * 1024;
    // The process connector's receive buffer; tests force it small to see loss.
    int receiveBufferBytes = 64 * 1024 * 1024;
    // Messages waiting for the handler on the process connector's path;
    // past it the reader waits, and the kernel's buffers (then its loss
    // reports) take the rest.
    std::size_t deliveryQueueLimit = 65536;
    // Stamps messages: kernel times become mach_absolute_time ticks and
    // wall-clock time by it.
    std::shared_ptr<const Clock> clock = systemClock();
    // Told which source each new client uses, and why the eBPF programs
    // could not load when they cannot.
    std::shared_ptr<LogSink> logSink;
    // Linux's startup locations, whose files' events alone the kernel
    // reports (nothing: from this system's account database).
    std::shared_ptr<LinuxStartupLocationTable> startupLocations;
};

// The kernel event client on Linux: exec, fork and exit from eBPF programs
// on the scheduler's tracepoints or, where those cannot load, from the
// netlink process connector; create, close-after-write, rename and unlink
// of Linux's startup locations from fanotify inode marks on their folders.
std::shared_ptr<EndpointSecurity> makeLinuxEndpointSecurity(std::shared_ptr<CodeSigning> codeSigning,
                                                            LinuxEndpointSecurityOptions options = {});

}  // namespace lodestar
