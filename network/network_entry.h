#pragma once

#include <functional>
#include <memory>
#include <ostream>

#include "network/network_service.h"
#include "network/source_identity.h"
#include "platform/content_filter/content_filter.h"
#include "platform/dispatch/dispatch.h"
#include "platform/system/service_manager.h"
#include "platform/system/unified_log.h"

namespace lodestar {

inline constexpr const char* networkStartupFault =
    "Network observer could not establish its signed identity or local service name.";

// What the network observer's entry point runs on; the daemon passes the
// machine's own services, tests simulated ones.
struct NetworkEntryEnvironment {
    NetworkServiceEnvironment service;
    // The content filter that will create and drive the providers; none on
    // a machine without one, where no provider ever starts.
    std::shared_ptr<ContentFilterBackend> contentFilter;
    SourceResolver resolveSource;
    std::shared_ptr<LogSink> logSink;
    std::shared_ptr<MainQueue> mainQueue;
    std::function<void()> runMainLoop;            // returns only if the main loop ends
    std::function<void(int signal)> ignoreSignal;  // default disposition to ignore
    std::function<void(int status)> exitProcess;   // does not return in the daemon
    // Told once the service answers polls, and again when a signal stops it;
    // may be empty.
    std::function<void(ServiceManagerState)> tellServiceManager;
    std::ostream* standardError = nullptr;
};

// Starts the network observer: hands the process to the content filter,
// starts the service (identity, client requirement, service name), installs
// SIGTERM/SIGINT sources that stop the providers, and runs the main loop.
// A service that cannot start logs one fault and exits with status 1.
// `service` receives the service made, for tests.
int runNetworkObserver(const NetworkEntryEnvironment& environment,
                       std::shared_ptr<NetworkService>* service = nullptr);

}  // namespace lodestar
