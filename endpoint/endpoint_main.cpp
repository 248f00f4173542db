// The endpoint observer daemon. Started with no arguments (as root, to
// observe the whole machine); runs until SIGTERM or SIGINT.
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "endpoint/endpoint_entry.h"
#include "endpoint/endpoint_sensor.h"
#include "platform/code_signing/code_signature.h"
#include "platform/code_signing/package_source.h"
#include "platform/system/daemon_arguments.h"
#include "platform/system/service_manager.h"
#include "platform/dispatch/linux/asio_main_queue.h"
#include "platform/endpoint_security/linux/linux_endpoint_security.h"
#include "platform/xpc/linux/unix_socket_xpc.h"

namespace {

constexpr const char* usageHead =
    "usage: com.lanternworks.lodestar.endpoint\n"
    "\n"
    "The Lodestar endpoint observer. Records process exec, fork and exit and\n"
    "changes to startup files, and serves them to the signed Lodestar app over\n"
    "the local service com.lanternworks.lodestar.endpoint.observer.\n"
    "\n"
    "Startup files are Linux's: systemd system and user units (with their\n"
    ".wants, .requires and .d folders), cron and anacron, XDG autostart, rc\n"
    "and init scripts, shell start files, /etc/ld.so.preload, kernel modules\n"
    "and udev rules, and in every account's home its units, autostart entries\n"
    "and shell start files. Each account sees its own changes, and root's in\n"
    "the system-wide locations.\n"
    "\n"
    "It takes no arguments. It must carry a valid signature with a team\n"
    "identity; only the app signed by the same team is admitted.\n"
    "\n";
// Then listenerEnvironmentHelp, then:
constexpr const char* usageTail =
    "  LODESTAR_ENDPOINT_EVENTS where process events come from: kernel-programs (eBPF on\n"
    "                           the scheduler's tracepoints), process-connector, or unset:\n"
    "                           the eBPF programs when the kernel takes them, else the\n"
    "                           process connector. The log says which is in use. Any\n"
    "                           other value is a start-up failure, reported as the\n"
    "                           others are: a fault in the log (category startup), a\n"
    "                           line on standard error and exit status 1, before the\n"
    "                           identity check.\n"
    "\n"
    "Exit status: 0 after SIGTERM or SIGINT, 1 when start-up fails (no team\n"
    "identity, the local service cannot open, or LODESTAR_ENDPOINT_EVENTS is not\n"
    "known), 2 for any argument other than --help.\n";

// The event source named by LODESTAR_ENDPOINT_EVENTS; nothing for a name it
// does not know.
std::optional<lodestar::LinuxEventSource> eventSourceFromEnvironment() {
    // The returned text belongs to the process environment; it is only compared here, so no copy
    // is made.
    const char* named = std::getenv("LODESTAR_ENDPOINT_EVENTS");
    // An empty value counts as unset, so a service definition can clear the variable without
    // causing a failed start.
    if (named == nullptr || *named == '\0') return lodestar::LinuxEventSource::automatic;
    const std::string_view name(named);
    // Names are matched exactly: "Kernel-Programs" or a name with a trailing space yields nothing,
    // which main turns into exit status 1.
    if (name == "kernel-programs") return lodestar::LinuxEventSource::kernelPrograms;
    if (name == "process-connector") return lodestar::LinuxEventSource::processConnector;
    return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace lodestar;
    const std::string usage = std::string(usageHead) + listenerEnvironmentHelp + usageTail;
    if (const auto status = answerDaemonArguments(argc, argv, usage)) return *status;
    const auto source = eventSourceFromEnvironment();
    if (!source) {
        // A misconfigured daemon is a failed start, told where the operator
        // looks for those; the value itself stays out of the log.
        Logger(endpointSubsystem, "startup", systemLogSink())
            .fault("Observer could not start: LODESTAR_ENDPOINT_EVENTS must be kernel-programs or process-connector");
        std::cerr << "Lodestar observer could not start: LODESTAR_ENDPOINT_EVENTS must be kernel-programs or "
                     "process-connector\n";
        return 1;
    }
    warnWhenNoClientCanBeAdmitted(std::cerr);
    startReadingSystemPackages(systemLogSink(), endpointSubsystem);
    auto queue = std::make_shared<AsioMainQueue>();
    auto codeSigning = systemCodeSigning();
    EndpointEntryEnvironment environment;
    environment.clock = systemClock();
    LinuxEndpointSecurityOptions events;
    events.source = *source;
    events.logSink = systemLogSink();
    environment.endpointSecurity = makeLinuxEndpointSecurity(codeSigning, events);
    environment.codeSigning = codeSigning;
    environment.logSink = systemLogSink();
    environment.makeListener = [codeSigning](const std::string& name) {
        return makeUnixSocketListener(name, codeSigning, defaultListenerLimits(), systemLogSink(), endpointSubsystem);
    };
    environment.mainQueue = queue;
    environment.runMainLoop = [queue] { queue->run(); };
    environment.ignoreSignal = [](int signal) { std::signal(signal, SIG_IGN); };
    // Ending the main loop lets the entry point close the service and return the status.
    environment.exitProcess = [queue](int) { queue->stop(); };
    environment.standardError = &std::cerr;
    environment.tellServiceManager = notifyServiceManager;
    return runEndpointObserver(environment);
}
