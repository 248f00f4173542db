#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/code_signing/code_signing.h"
#include "platform/xpc/xpc.h"

namespace lodestar {

// Where services put their sockets: LODESTAR_RUNTIME_DIR, by default /run/lodestar.
std::string runtimeDirectory();
// The socket path of a service name in the runtime directory.
std::string serviceSocketPath(const std::string& serviceName);

// A listener on a Unix domain stream socket named after the service. Each
// peer's process is looked up from the socket's kernel credentials and its
// code checked against the requirement before a single byte is read from
// it; a refused peer is disconnected and never reaches the delegate.
std::shared_ptr<NSXPCListener> makeUnixSocketListener(const std::string& serviceName,
                                                      std::shared_ptr<CodeSigning> codeSigning);

}  // namespace lodestar
