#pragma once

#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "platform/xpc/xpc.h"
#include "platform/xpc/xpc_frame.h"

namespace lodestar {

// The client side of a service connection, for tools and tests. Calls may
// be in flight together; replies are matched by call id in any order.
class XPCServiceClient {
public:
    virtual ~XPCServiceClient() = default;

    // Sends a call. The future holds the reply's bytes, or nothing when the
    // connection ended first (a peer the service refused sees this on its
    // first call).
    virtual std::future<std::optional<std::string>> call(const std::string& selector, XPCArgument argument) = 0;
    // Sends raw bytes as they are, for tests of malformed input.
    virtual bool sendRaw(const std::string& bytes) = 0;
    virtual bool connected() const = 0;
    // Why the service turned this client away, when it said so before it
    // closed the connection.
    virtual std::optional<XPCRefusal> refusal() const { return std::nullopt; }
};

// What a refused client tells its user, after "the observer ".
inline const char* refusalText(XPCRefusal cause) {
    return cause == XPCRefusal::full ? "is serving as many consoles as it allows"
                                     : "refused this program as a client (see its log)";
}

// Connects to a service by name in the runtime directory; nothing, with a
// reason in error, when no service listens there. Makes the calling process
// non-dumpable first, for good: the services serve no process its own user
// could write into.
std::unique_ptr<XPCServiceClient> connectToService(const std::string& serviceName, std::string* error);

}  // namespace lodestar
