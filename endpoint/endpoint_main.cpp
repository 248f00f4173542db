// The endpoint observer daemon. Started with no arguments (as root, to
// observe the whole machine); runs until SIGTERM or SIGINT.
#include <csignal>
#include <iostream>
#include <string>

#include "endpoint/endpoint_entry.h"
#include "platform/code_signing/code_signature.h"
#include "platform/system/daemon_arguments.h"
#include "platform/dispatch/linux/asio_main_queue.h"
#include "platform/xpc/linux/unix_socket_xpc.h"

namespace {

constexpr const char* usageHead =
    "usage: com.lanternworks.lodestar.endpoint\n"
    "\n"
    "The Lodestar endpoint observer. Records process exec, fork and exit and\n"
    "changes to startup files, and serves them to the signed Lodestar app over\n"
    "the local service com.lanternworks.lodestar.endpoint.observer.\n"
    "\n"
    "It takes no arguments. It must carry a valid signature with a team\n"
    "identity; only the app signed by the same team is admitted.\n"
    "\n";
// Then listenerEnvironmentHelp, then:
constexpr const char* usageTail =
    "SIGTERM or SIGINT stops observation and exits with status 0.\n";

}  // namespace

int main(int argc, char** argv) {
    using namespace lodestar;
    const std::string usage = std::string(usageHead) + listenerEnvironmentHelp + usageTail;
    if (const auto status = answerDaemonArguments(argc, argv, usage)) return *status;
    warnWhenNoClientCanBeAdmitted(std::cerr);
    auto queue = std::make_shared<AsioMainQueue>();
    auto codeSigning = systemCodeSigning();
    EndpointEntryEnvironment environment;
    environment.clock = systemClock();
    environment.endpointSecurity = systemEndpointSecurity();
    environment.codeSigning = codeSigning;
    environment.logSink = systemLogSink();
    environment.makeListener = [codeSigning](const std::string& name) {
        return makeUnixSocketListener(name, codeSigning);
    };
    environment.mainQueue = queue;
    environment.runMainLoop = [queue] { queue->run(); };
    environment.ignoreSignal = [](int signal) { std::signal(signal, SIG_IGN); };
    // Ending the main loop lets the entry point close the service and return the status.
    environment.exitProcess = [queue](int) { queue->stop(); };
    environment.standardError = &std::cerr;
    return runEndpointObserver(environment);
}
