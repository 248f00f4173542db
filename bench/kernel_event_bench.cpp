// What observing costs the machine: fork+exec of /bin/true with and without
// the kernel event client running, messages per second it sustains, and how
// many exec events miss their executable path. Needs root.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <benchmark/benchmark.h>

#include "endpoint/startup_locations.h"
#include "platform/endpoint_security/linux/linux_endpoint_security.h"

extern char** environ;

namespace lodestar {
namespace {

constexpr int spawns = 2000;

void spawnTrue(int count) {
    char program[] = "/bin/true";
    char* argv[] = {program, nullptr};
    for (int i = 0; i < count; ++i) {
        pid_t pid = 0;
        if (::posix_spawn(&pid, program, nullptr, nullptr, argv, environ) == 0) ::waitpid(pid, nullptr, 0);
    }
}

double secondsFor(const std::function<void()>& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// An observing client as the endpoint observer configures it, counting what it is handed.
struct Observer {
    std::shared_ptr<EndpointSecurity> es = makeLinuxEndpointSecurity(systemCodeSigning());
    es_client_t* client = nullptr;
    std::atomic<std::uint64_t> messages{0};
    std::atomic<std::uint64_t> execs{0};
    std::atomic<std::uint64_t> unknownPaths{0};

    bool start() {
        if (es->es_new_client(&client, [this](es_client_t*, const es_message_t* m) {
                ++messages;
                if (m->event_type == ES_EVENT_TYPE_NOTIFY_EXEC) {
                    ++execs;
                    if (m->event.exec.target->executable->path.length == 0) ++unknownPaths;
                }
            }) != ES_NEW_CLIENT_RESULT_SUCCESS) {
            return false;
        }
        return configureTargetSelection(*es, client) &&
               es->es_subscribe(client, subscribedEventTypes.data(),
                                static_cast<std::uint32_t>(subscribedEventTypes.size())) == ES_RETURN_SUCCESS;
    }
    ~Observer() {
        if (client != nullptr) es->es_delete_client(client);
    }
};

void BM_ObserverOverhead(benchmark::State& state) {
    if (::geteuid() != 0) {
        state.SkipWithError("needs root");
        return;
    }
    for (auto _ : state) {
        const double without = secondsFor([] { spawnTrue(spawns); });
        Observer observer;
        if (!observer.start()) {
            state.SkipWithError("the kernel event client did not start");
            return;
        }
        const double with = secondsFor([] { spawnTrue(spawns); });
        state.counters["overheadRatio"] = with / without;
        state.counters["msPerSpawnWithout"] = without * 1000.0 / spawns;
        state.counters["msPerSpawnWith"] = with * 1000.0 / spawns;
    }
}
BENCHMARK(BM_ObserverOverhead)->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StormThroughput(benchmark::State& state) {
    if (::geteuid() != 0) {
        state.SkipWithError("needs root");
        return;
    }
    for (auto _ : state) {
        Observer observer;
        if (!observer.start()) {
            state.SkipWithError("the kernel event client did not start");
            return;
        }
        const double elapsed = secondsFor([] {
            std::thread a(spawnTrue, spawns);
            std::thread b(spawnTrue, spawns);
            a.join();
            b.join();
        });
        // Let delivery catch up before counting.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        state.counters["messagesPerSecond"] = static_cast<double>(observer.messages.load()) / elapsed;
        state.counters["unknownExecPathShare"] =
            observer.execs.load() == 0 ? 0.0
                                       : static_cast<double>(observer.unknownPaths.load()) / observer.execs.load();
        state.counters["execs"] = static_cast<double>(observer.execs.load());
    }
}
BENCHMARK(BM_StormThroughput)->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace lodestar

BENCHMARK_MAIN();
