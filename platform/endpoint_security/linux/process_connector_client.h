#pragma once

#include <cstddef>
#include <memory>

#include "platform/code_signing/code_signing.h"
#include "platform/endpoint_security/linux/linux_event_client.h"

namespace lodestar {

// The fallback event client: the netlink process connector for exec, fork
// and exit, and fanotify for file events and, through its open-for-exec
// events, a new image's path. A reader thread hands messages to a delivery
// thread through a queue of at most deliveryQueueLimit; past it the reader
// waits and the kernel's buffers (then its loss reports) take the rest.
// Nothing, with errno in error, when either source cannot open.
std::unique_ptr<LinuxEventClient> openProcessConnectorClient(es_handler_block_t handler,
                                                             std::shared_ptr<CodeSigning> codeSigning,
                                                             std::shared_ptr<const Clock> clock, int receiveBufferBytes,
                                                             std::size_t deliveryQueueLimit,
                                                             std::shared_ptr<LinuxStartupLocationTable> locations,
                                                             int& error);

}  // namespace lodestar
