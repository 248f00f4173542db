#include "endpoint/endpoint_entry.h"

#include <csignal>
#include <vector>

#include "endpoint/endpoint_sensor.h"
#include "endpoint/endpoint_service.h"

namespace lodestar {

int runEndpointObserver(const EndpointEntryEnvironment& env) {
    // Process-wide objects, kept for the life of the run.
    auto journal = std::make_shared<ObservationJournal>(endpointJournalCapacity, env.clock);
    auto sensor = EndpointSensor::create(journal, env.endpointSecurity, env.mainQueue, env.logSink, env.clock);
    auto listener = env.makeListener(endpointServiceName);
    auto service = std::make_shared<EndpointService>(sensor, listener, env.mainQueue, env.codeSigning);

    if (!service->exposeService()) {
        Logger(endpointSubsystem, "startup", env.logSink).fault(identityRefusedLog);
        if (env.standardError != nullptr) *env.standardError << identityRefusedMessage << std::flush;
        env.exitProcess(1);
        return 1;
    }

    sensor->start();

    env.ignoreSignal(SIGTERM);
    env.ignoreSignal(SIGINT);
    std::vector<std::unique_ptr<DispatchSource>> signalSources;
    for (const int signal : {SIGTERM, SIGINT}) {
        signalSources.push_back(env.mainQueue->makeSignalSource(signal, [sensor, exitProcess = env.exitProcess] {
            sensor->stop();
            exitProcess(0);
        }));
    }

    env.runMainLoop();
    listener->invalidate();
    return 0;
}

}  // namespace lodestar
