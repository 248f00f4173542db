#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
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

// What one listener lets its peers use, so no client can exhaust the
// daemon or lock out another account.
struct UnixSocketListenerLimits {
    std::size_t maxConnections = 64;
    // Connections (admitted or being admitted) of one user id.
    std::size_t maxConnectionsPerUser = 8;
    // Calls read and not yet answered and sent; past it the connection
    // stops reading until replies go out.
    std::size_t maxOutstandingCalls = 32;
    // Reply bytes waiting for the peer; past it the connection stops reading.
    std::size_t maxQueuedReplyBytes = 1024 * 1024;
    // An admitted peer that has sent no call by then is disconnected.
    std::chrono::milliseconds firstCallDeadline{5000};
    // A peer that takes none of its pending reply bytes for this long is
    // disconnected.
    std::chrono::milliseconds replyStallTimeout{10000};
    // Executables larger than this are refused before their code is hashed.
    std::uint64_t maxAdmissionExecutableBytes = 256ull * 1024 * 1024;
    // Development only: admit peers that are traced or run code from files
    // outside their executable and the system's root-owned libraries.
    bool allowUnprotectedPeers = false;

    friend bool operator==(const UnixSocketListenerLimits&, const UnixSocketListenerLimits&) = default;
};

// The settings a daemon serving through this listener reads, for its --help.
inline constexpr const char* listenerEnvironmentHelp =
    "Environment:\n"
    "  LODESTAR_RUNTIME_DIR     where the service socket is created (default /run/lodestar)\n"
    "  LODESTAR_TRUST_ANCHORS   PEM file or directory of trusted anchors (default /etc/lodestar/anchors)\n"
    "  LODESTAR_ALLOW_UNPROTECTED_PEERS=1\n"
    "                           development only: admit clients that are traced or run code\n"
    "                           outside their executable and the system's root-owned libraries\n"
    "\n"
    "Only one observer serves a runtime directory; a second one exits with status 1\n"
    "and names the running one.\n"
    "\n";

// The limits, with allowUnprotectedPeers from LODESTAR_ALLOW_UNPROTECTED_PEERS=1.
UnixSocketListenerLimits defaultListenerLimits();

// A listener on a Unix domain stream socket named after the service, one
// per runtime directory (a lock file beside the socket keeps a second
// instance from taking it over). Each peer is pinned when it connects (its
// pidfd, audit token and executable) and checked on its own thread before a
// single byte is read from it: its executable's size, that it is not traced
// and runs no foreign code, then its code against the requirement. A refused
// peer is disconnected and never reaches the delegate. Every chunk read
// afterwards must come from that same process, still running the same
// executable, or the connection ends.
std::shared_ptr<NSXPCListener> makeUnixSocketListener(const std::string& serviceName,
                                                      std::shared_ptr<CodeSigning> codeSigning,
                                                      UnixSocketListenerLimits limits = defaultListenerLimits());

}  // namespace lodestar
