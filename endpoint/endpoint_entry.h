#pragma once

#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "platform/system/clock.h"
#include "platform/code_signing/code_signing.h"
#include "platform/dispatch/dispatch.h"
#include "platform/endpoint_security/endpoint_security.h"
#include "platform/system/service_manager.h"
#include "platform/system/unified_log.h"
#include "platform/xpc/xpc.h"

namespace lodestar {

inline constexpr const char* identityRefusedLog =
    "Observer could not establish its signed team identity; refusing to expose the XPC service.";
inline constexpr const char* identityRefusedMessage =
    "Lodestar observer requires an Apple-issued code signature with a Team ID.\n";

// What the endpoint observer's entry point runs on; the daemon passes the
// machine's own services, tests simulated ones.
struct EndpointEntryEnvironment {
    std::shared_ptr<const Clock> clock;
    std::shared_ptr<EndpointSecurity> endpointSecurity;
    std::shared_ptr<CodeSigning> codeSigning;
    std::shared_ptr<LogSink> logSink;
    std::function<std::shared_ptr<NSXPCListener>(const std::string& serviceName)> makeListener;
    std::shared_ptr<MainQueue> mainQueue;
    std::function<void()> runMainLoop;            // returns only if the main loop ends
    std::function<void(int signal)> ignoreSignal;  // default disposition to ignore
    std::function<void(int status)> exitProcess;   // does not return in the daemon
    // Told once the service answers polls, and again when a signal stops it;
    // may be empty.
    std::function<void(ServiceManagerState)> tellServiceManager;
    std::ostream* standardError = nullptr;
};

// Starts the endpoint observer: journal, sensor, service, identity gate,
// sensor start, SIGTERM/SIGINT sources, main loop. Returns the exit status
// when the main loop returns or the identity gate refuses.
int runEndpointObserver(const EndpointEntryEnvironment& environment);

}  // namespace lodestar
