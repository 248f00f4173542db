#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/code_signing/code_signing.h"
#include "platform/system/unified_log.h"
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
    // Of those, how many only root may take: no set of other users can
    // lock the administrator out.
    std::size_t connectionsKeptForRoot = 8;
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
    // Code hashed to admit one user's peers: at most this many bytes a
    // second on average (about 4 % of a core at SHA-256's pace), and this
    // many at once. A peer past its user's budget is refused unhashed.
    std::uint64_t admissionHashBytesPerSecond = 64ull * 1024 * 1024;
    std::uint64_t admissionHashBurstBytes = 256ull * 1024 * 1024;
    // Development only: admit peers that are dumpable, traced, under a
    // system-call filter, or run code other than their executable's and the
    // system's root-owned libraries' as loaded.
    bool allowUnprotectedPeers = false;
    // Admit only the installed program at this path, as the kernel runs it
    // (see PeerProcess::installedProgramProblem); empty: any peer whose code
    // satisfies the requirement.
    std::string onlyInstalledClient;

    friend bool operator==(const UnixSocketListenerLimits&, const UnixSocketListenerLimits&) = default;
};

// The settings a daemon serving through this listener reads, for its --help.
inline constexpr const char* listenerEnvironmentHelp =
    "Environment:\n"
    "  LODESTAR_RUNTIME_DIR     where the service socket is created (default /run/lodestar)\n"
    "  LODESTAR_TRUST_ANCHORS   PEM file or directory of trusted anchors (default /etc/lodestar/anchors)\n"
    "  LODESTAR_PACKAGE_TRUST=0 installed packages' files are not signed code (by default they\n"
    "                           are, identified as package:path from the package database)\n"
    "  LODESTAR_ALLOW_UNPROTECTED_PEERS=1\n"
    "                           development only: admit clients that are dumpable, traced or\n"
    "                           under a system-call filter, or run code other than their\n"
    "                           executable's and the system's root-owned libraries' as loaded\n"
    "\n"
    "Only one observer serves a runtime directory; a second one exits with status 1\n"
    "and names the running one.\n"
    "\n";

// Where the package puts the daemons, and the console they then admit.
inline constexpr const char* installedDaemonFolder = "/usr/lib/lodestar/";
inline constexpr const char* installedConsole = "/usr/bin/lodestar-console";

// The limits, with allowUnprotectedPeers from LODESTAR_ALLOW_UNPROTECTED_PEERS=1
// and, for a daemon that is itself the package's (its executable is in
// installedDaemonFolder), only the installed console admitted: a copy of it,
// or a build's, can be steered by its user before it protects itself; the
// installed one is started secure by the kernel.
UnixSocketListenerLimits defaultListenerLimits();

// A listener on a Unix domain stream socket named after the service, one
// per runtime directory (a lock file beside the socket keeps a second
// instance from taking it over). Each peer is pinned when it connects (its
// pidfd, audit token and executable), counted against the connection limits
// (root's kept share included), and checked on its own thread before a
// single byte is read from it: its executable's size, that nothing of its
// own user can write its memory or answer its system calls and that it runs
// only its own unmodified code (PeerProcess::integrityProblem), then its
// code against the requirement, hashing within its user's budget. A refused
// peer is disconnected and never reaches the delegate. Every chunk read
// afterwards must come from that same process, still passing the same
// checks short of the signature, or the connection ends.
// A refused peer is told which of two things refused it (not admitted, or
// no slot free) before it is closed, and each refusal is logged (category
// "admission" of logSubsystem, at most a line a second per cause; nothing
// when logSink is none).
std::shared_ptr<NSXPCListener> makeUnixSocketListener(const std::string& serviceName,
                                                      std::shared_ptr<CodeSigning> codeSigning,
                                                      UnixSocketListenerLimits limits = defaultListenerLimits(),
                                                      std::shared_ptr<LogSink> logSink = nullptr,
                                                      std::string logSubsystem = {});

}  // namespace lodestar
