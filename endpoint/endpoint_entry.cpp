#include "endpoint/endpoint_entry.h"

#include <csignal>
#include <vector>

#include "endpoint/endpoint_sensor.h"
#include "endpoint/endpoint_service.h"

namespace lodestar {

int runEndpointObserver(const EndpointEntryEnvironment& env) {
    // Process-wide objects, kept for the life of the run.
    auto journal = makeEndpointJournal(*env.endpointSecurity, env.clock);
    auto sensor = EndpointSensor::create(journal, env.endpointSecurity, env.mainQueue, env.logSink, env.clock);
    auto listener = env.makeListener(endpointServiceName);
    auto service = std::make_shared<EndpointService>(sensor, listener, env.mainQueue, env.codeSigning);

    if (!service->exposeService()) {
        // A service that cannot open is not an identity problem; say what it is.
        const std::string failure = service->identityRefused()
                                        ? std::string(identityRefusedMessage)
                                        : "Lodestar observer could not open its local service: " +
                                              listener->failureReason() + "\n";
        Logger(endpointSubsystem, "startup", env.logSink)
            .fault(service->identityRefused() ? identityRefusedLog
                                              : "Observer could not open its local service: " + listener->failureReason());
        if (env.standardError != nullptr) *env.standardError << failure << std::flush;
        env.exitProcess(1);
        return 1;
    }

    sensor->start();

    env.ignoreSignal(SIGTERM);
    env.ignoreSignal(SIGINT);
    std::vector<std::unique_ptr<DispatchSource>> signalSources;
    for (const int signal : {SIGTERM, SIGINT}) {
        signalSources.push_back(
            env.mainQueue->makeSignalSource(signal, [weak = std::weak_ptr(sensor), exitProcess = env.exitProcess,
                                                     tell = env.tellServiceManager] {
                if (tell) tell(ServiceManagerState::stopping);
                if (const auto alive = weak.lock()) alive->stop();
                exitProcess(0);
            }));
    }

    // A poll that arrives now waits on the socket until the loop runs.
    if (env.tellServiceManager) env.tellServiceManager(ServiceManagerState::ready);
    env.runMainLoop();
    listener->invalidate();
    return 0;
}

}  // namespace lodestar
