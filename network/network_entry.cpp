#include "network/network_entry.h"

#include <csignal>
#include <vector>

#include "network/network_data_provider.h"
#include "network/network_packet_provider.h"

namespace lodestar {

int runNetworkObserver(const NetworkEntryEnvironment& env, std::shared_ptr<NetworkService>* made) {
    auto service = std::make_shared<NetworkService>(env.service);
    if (made != nullptr) *made = service;

    NEProviderFactories factories;
    factories.makeDataProvider = [service, resolve = env.resolveSource](std::shared_ptr<ContentFilterHost> host) {
        return std::make_shared<NetworkDataProvider>(std::move(host), service, resolve);
    };
    factories.makePacketProvider = [service](std::shared_ptr<ContentFilterHost> host) {
        return std::make_shared<NetworkPacketProvider>(std::move(host), service);
    };
    NEProvider::startSystemExtensionMode(env.contentFilter, std::move(factories));

    if (!service->start()) {
        Logger(networkSubsystem, "startup", env.logSink).fault(networkStartupFault);
        if (env.standardError != nullptr) *env.standardError << networkStartupFault << '\n' << std::flush;
        env.exitProcess(1);
        return 1;
    }

    env.ignoreSignal(SIGTERM);
    env.ignoreSignal(SIGINT);
    std::vector<std::unique_ptr<DispatchSource>> signalSources;
    for (const int signal : {SIGTERM, SIGINT}) {
        signalSources.push_back(env.mainQueue->makeSignalSource(
            signal, [contentFilter = env.contentFilter, exitProcess = env.exitProcess, tell = env.tellServiceManager] {
                if (tell) tell(ServiceManagerState::stopping);
                if (contentFilter) contentFilter->stopProviders(NEProviderStopReasonUserInitiated);
                exitProcess(0);
            }));
    }

    // The content filter has tried to put its rules in place by now (it
    // starts the providers before returning): a boot that waits for us
    // waits for that. Ready means a poll is answered (one that arrives now
    // waits until the loop runs); a filter that failed says so there, in
    // the state "failed" and its detail, and in the log.
    if (env.tellServiceManager) env.tellServiceManager(ServiceManagerState::ready);
    env.runMainLoop();
    if (const auto listener = service->listener()) listener->invalidate();
    return 0;
}

}  // namespace lodestar
