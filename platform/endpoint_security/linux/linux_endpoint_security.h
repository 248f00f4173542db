#pragma once

#include <memory>

#include "platform/code_signing/code_signing.h"
#include "platform/endpoint_security/endpoint_security.h"

namespace lodestar {

struct LinuxEndpointSecurityOptions {
    // The process connector's receive buffer; tests force it small to see loss.
    int receiveBufferBytes = 64 * 1024 * 1024;
    // Messages waiting for the handler; past it the reader waits, and the
    // kernel's buffers (then its loss reports) take the rest.
    std::size_t deliveryQueueLimit = 65536;
};

// The kernel event client on Linux: the netlink process connector for exec,
// fork and exit, and fanotify file-system marks for create, close-after-
// write, rename and unlink (and open-for-exec, to learn a new image's path).
std::shared_ptr<EndpointSecurity> makeLinuxEndpointSecurity(std::shared_ptr<CodeSigning> codeSigning,
                                                            LinuxEndpointSecurityOptions options = {});

}  // namespace lodestar
