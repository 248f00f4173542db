// What observing costs the machine, measured side by side in interleaved
// rounds (each round runs every configuration once, so drift on a busy
// machine falls on all of them alike): fork+exec of /bin/true and a storm
// of small file writes outside every startup location, with no observer, with the kernel event client on
// each of its sources, with the signed daemon and the console following it
// in JSON, and with an audit execve rule when auditctl is present. Also the
// rate a storm is delivered at, and, with every core busy, how many execs
// miss their path and how many messages are lost; and how long a change to a
// startup file takes to be in the journal. Needs root.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "endpoint/endpoint_sensor.h"
#include "endpoint/startup_locations.h"
#include "platform/dispatch/simulated/manual_main_queue.h"
#include "platform/endpoint_security/linux/linux_endpoint_security.h"
#include "tests/support/child_process.h"
#include "tests/support/temporary_directory.h"

extern char** environ;

namespace lodestar {
namespace {

namespace fs = std::filesystem;

constexpr int spawns = 2000;
constexpr int rounds = 5;
constexpr int fileWrites = 50000;
// Writes timed from the write to the event in the journal, per source.
constexpr int latencySamples = 200;

void spawnTrue(int count) {
    char program[] = "/bin/true";
    char* argv[] = {program, nullptr};
    for (int i = 0; i < count; ++i) {
        pid_t pid = 0;
        if (::posix_spawn(&pid, program, nullptr, nullptr, argv, environ) == 0) ::waitpid(pid, nullptr, 0);
    }
}

// Two workers at once, as a build's parallel jobs would.
void spawnStorm(int count) {
    std::thread a(spawnTrue, count / 2);
    std::thread b(spawnTrue, count - count / 2);
    a.join();
    b.join();
}

// Creates, writes and closes count small files in directory, then removes
// them (untimed by the caller's choice of what to measure).
void writeFiles(const fs::path& directory, int count) {
    const std::string base = directory.string() + "/f";
    char payload[64] = "small file contents\n";
    for (int i = 0; i < count; ++i) {
        const std::string name = base + std::to_string(i);
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) continue;
        [[maybe_unused]] const ssize_t written = ::write(fd, payload, sizeof payload);
        ::close(fd);
    }
}

void removeFiles(const fs::path& directory, int count) {
    const std::string base = directory.string() + "/f";
    for (int i = 0; i < count; ++i) ::unlink((base + std::to_string(i)).c_str());
}

double secondsFor(const std::function<void()>& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
}

const char* sourceName(LinuxEventSource source) {
    return source == LinuxEventSource::kernelPrograms ? "KernelPrograms" : "ProcessConnector";
}

// An observing client as the endpoint observer configures it, counting what
// it is handed: execs without a path, and messages missing from the global
// sequence.
struct Observer {
    explicit Observer(LinuxEventSource source) {
        LinuxEndpointSecurityOptions options;
        options.source = source;
        es = makeLinuxEndpointSecurity(systemCodeSigning(), options);
    }
    std::shared_ptr<EndpointSecurity> es;
    es_client_t* client = nullptr;
    std::atomic<std::uint64_t> messages{0};
    std::atomic<std::uint64_t> execs{0};
    std::atomic<std::uint64_t> unknownPaths{0};
    std::atomic<std::uint64_t> lost{0};
    std::uint64_t nextGlobal = 0;  // delivery thread only

    bool start() {
        if (es->es_new_client(&client, [this](es_client_t*, const es_message_t* m) {
                ++messages;
                if (m->global_seq_num > nextGlobal) lost += m->global_seq_num - nextGlobal;
                nextGlobal = m->global_seq_num + 1;
                if (m->event_type == ES_EVENT_TYPE_NOTIFY_EXEC) {
                    ++execs;
                    if (m->event.exec.target->executable->path.length == 0) ++unknownPaths;
                }
            }) != ES_NEW_CLIENT_RESULT_SUCCESS) {
            return false;
        }
        return configureTargetSelection(*es, client, *startupLocationsOf(*es)) &&
               es->es_subscribe(client, subscribedEventTypes.data(),
                                static_cast<std::uint32_t>(subscribedEventTypes.size())) == ES_RETURN_SUCCESS;
    }
    ~Observer() {
        if (client != nullptr) es->es_delete_client(client);
    }
};

// The signed endpoint daemon on one source, and the console following its
// journal in JSON, as a user watching live events would run them.
class DaemonWithConsole {
public:
    explicit DaemonWithConsole(LinuxEventSource source) {
        const fs::path anchors = directory_.path() / "anchors";
        fs::create_directories(anchors);
        fs::copy_file(std::string(LODESTAR_IDENTITY_DIR) + "/anchors.pem", anchors / "development.pem");
        const std::string runtime = (directory_.path() / "run").string();
        const std::vector<std::string> environment = {
            "LODESTAR_RUNTIME_DIR=" + runtime, "LODESTAR_TRUST_ANCHORS=" + anchors.string(),
            std::string("LODESTAR_ENDPOINT_EVENTS=") +
                (source == LinuxEventSource::kernelPrograms ? "kernel-programs" : "process-connector")};
        daemon_ = std::make_unique<testing::ChildProcess>(LODESTAR_SIGNED_DAEMON, std::vector<std::string>{},
                                                          environment, directory_.path().string());
        const std::string socket = runtime + "/com.lanternworks.lodestar.endpoint.observer";
        for (int i = 0; i < 1000 && !fs::exists(socket); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // One answered poll: the event client is running from here on.
        for (int i = 0; i < 100; ++i) {
            if (testing::runToCompletion(LODESTAR_SIGNED_CONSOLE, {"endpoint", "--json"}, environment,
                                         directory_.path().string())
                    .exitStatus == 0) {
                ready_ = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        console_ = std::make_unique<testing::ChildProcess>(
            LODESTAR_SIGNED_CONSOLE, std::vector<std::string>{"endpoint", "--follow", "--json"}, environment,
            directory_.path().string());
    }
    bool ready() const { return ready_; }

private:
    testing::TemporaryDirectory directory_;
    std::unique_ptr<testing::ChildProcess> daemon_;
    std::unique_ptr<testing::ChildProcess> console_;  // stopped before the daemon
    bool ready_ = false;
};

// An audit rule on every execve, with whatever audit daemon the machine runs.
class AuditExecRule {
public:
    static bool available() { return fs::exists("/sbin/auditctl") || fs::exists("/usr/sbin/auditctl"); }
    AuditExecRule() { added_ = auditctl({"-a", "always,exit", "-F", "arch=b64", "-S", "execve", "-k", key}); }
    ~AuditExecRule() {
        if (added_) auditctl({"-d", "always,exit", "-F", "arch=b64", "-S", "execve", "-k", key});
    }
    bool added() const { return added_; }

private:
    static constexpr const char* key = "lodestar-bench";
    static bool auditctl(const std::vector<std::string>& arguments) {
        testing::TemporaryDirectory output;
        return testing::runToCompletion(fs::exists("/sbin/auditctl") ? "/sbin/auditctl" : "/usr/sbin/auditctl",
                                        arguments, {}, output.path().string())
                   .exitStatus == 0;
    }
    bool added_ = false;
};

// One configuration: set up, then the timed work runs, then torn down.
// nullptr from setUp means the configuration is unavailable here.
struct Configuration {
    std::string name;
    std::function<std::shared_ptr<void>()> setUp;
};

std::vector<Configuration> observerConfigurations(bool withDaemons) {
    std::vector<Configuration> configurations;
    configurations.push_back({"None", [] { return std::make_shared<int>(0); }});
    for (const LinuxEventSource source : {LinuxEventSource::kernelPrograms, LinuxEventSource::processConnector}) {
        configurations.push_back({sourceName(source), [source]() -> std::shared_ptr<void> {
                                      auto observer = std::make_shared<Observer>(source);
                                      return observer->start() ? observer : nullptr;
                                  }});
        if (withDaemons) {
            configurations.push_back({std::string("DaemonAndConsole") + sourceName(source),
                                      [source]() -> std::shared_ptr<void> {
                                          auto daemon = std::make_shared<DaemonWithConsole>(source);
                                          // Let the daemon's start-up work settle first.
                                          std::this_thread::sleep_for(std::chrono::milliseconds(300));
                                          return daemon->ready() ? daemon : nullptr;
                                      }});
        }
    }
    if (AuditExecRule::available()) {
        configurations.push_back({"AuditExecRule", []() -> std::shared_ptr<void> {
                                      auto rule = std::make_shared<AuditExecRule>();
                                      return rule->added() ? rule : nullptr;
                                  }});
    }
    return configurations;
}

// Runs work under every configuration, round after round, and reports each
// configuration's median time over the median time without an observer.
void interleave(benchmark::State& state, const std::vector<Configuration>& configurations,
                const std::function<void()>& work, const std::function<void()>& between) {
    std::map<std::string, std::vector<double>> seconds;
    for (int round = 0; round < rounds; ++round) {
        for (const auto& configuration : configurations) {
            auto running = configuration.setUp();
            if (!running) continue;
            seconds[configuration.name].push_back(secondsFor(work));
            running.reset();
            between();
        }
    }
    const double none = median(seconds["None"]);
    state.counters["msNone"] = none * 1000.0;
    for (const auto& [name, times] : seconds) {
        if (name == "None" || times.empty()) continue;
        state.counters["ratio" + name] = median(times) / none;
    }
}

void BM_ObserverOverhead(benchmark::State& state) {
    if (::geteuid() != 0) {
        state.SkipWithError("needs root");
        return;
    }
    for (auto _ : state) interleave(state, observerConfigurations(false), [] { spawnTrue(spawns); }, [] {});
}
BENCHMARK(BM_ObserverOverhead)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same storm with the whole product running: the signed daemon and the
// console following it in JSON.
void BM_ObserverOverheadWithConsole(benchmark::State& state) {
    if (::geteuid() != 0) {
        state.SkipWithError("needs root");
        return;
    }
    std::vector<Configuration> configurations;
    for (auto& configuration : observerConfigurations(true)) {
        if (configuration.name == "None" || configuration.name.starts_with("DaemonAndConsole")) {
            configurations.push_back(std::move(configuration));
        }
    }
    for (auto _ : state) interleave(state, configurations, [] { spawnTrue(spawns); }, [] {});
}
BENCHMARK(BM_ObserverOverheadWithConsole)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// fatrace (a packaged peer that reports every file access on the machine,
// through file-system-wide fanotify marks) writing to nowhere, for
// comparison; only where it is installed (the scripts do not install it).
class Fatrace {
public:
    static constexpr const char* program = "/usr/sbin/fatrace";
    static bool available() { return fs::exists(program); }
    Fatrace()
        : process_(program, {"-o", "/dev/null", "-f", "CW"}, {}, directory_.path().string()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // its marks in place
    }
    bool running() const { return process_.running(); }

private:
    testing::TemporaryDirectory directory_;
    testing::ChildProcess process_;
};

// Small files written where no startup location is: nothing of it should
// cost the writer.
void BM_FileWriteStormOverhead(benchmark::State& state) {
    if (::geteuid() != 0) {
        state.SkipWithError("needs root");
        return;
    }
    testing::TemporaryDirectory directory;
    std::vector<Configuration> configurations;
    for (auto& configuration : observerConfigurations(false)) {
        if (configuration.name != "AuditExecRule") configurations.push_back(std::move(configuration));
    }
    if (Fatrace::available()) {
        configurations.push_back({"Fatrace", []() -> std::shared_ptr<void> {
                                      auto fatrace = std::make_shared<Fatrace>();
                                      return fatrace->running() ? fatrace : nullptr;
                                  }});
    }
    for (auto _ : state) {
        interleave(
            state, configurations, [&] { writeFiles(directory.path(), fileWrites); },
            [&] { removeFiles(directory.path(), fileWrites); });
    }
}
BENCHMARK(BM_FileWriteStormOverhead)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// A two-worker storm: the rate its messages are delivered at and, with one
// busy process per core when loaded, how many execs are delivered without
// a path and how many messages are lost.
void BM_ExecStorm(benchmark::State& state) {
    if (::geteuid() != 0) {
        state.SkipWithError("needs root");
        return;
    }
    const auto source = static_cast<LinuxEventSource>(state.range(0));
    const bool loaded = state.range(1) != 0;
    state.SetLabel(std::string(sourceName(source)) + (loaded ? ", loaded" : ""));
    for (auto _ : state) {
        Observer observer(source);
        if (!observer.start()) {
            state.SkipWithError("the kernel event client did not start");
            return;
        }
        std::vector<pid_t> busy;
        for (unsigned i = 0; loaded && i < std::max(1u, std::thread::hardware_concurrency()); ++i) {
            const pid_t spinner = ::fork();
            if (spinner == 0) {
                for (std::uint64_t n = 0;; ++n) asm volatile("" : "+r"(n));
            }
            busy.push_back(spinner);
        }
        const double elapsed = secondsFor([] { spawnStorm(spawns); });
        for (const pid_t spinner : busy) {
            ::kill(spinner, SIGKILL);
            ::waitpid(spinner, nullptr, 0);
        }
        // Let delivery catch up before counting.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        state.counters["messagesPerSecond"] = static_cast<double>(observer.messages.load()) / elapsed;
        state.counters["execs"] = static_cast<double>(observer.execs.load());
        state.counters["unknownPaths"] = static_cast<double>(observer.unknownPaths.load());
        state.counters["lostMessages"] = static_cast<double>(observer.lost.load());
    }
}
BENCHMARK(BM_ExecStorm)
    ->ArgsProduct({{static_cast<int>(LinuxEventSource::kernelPrograms),
                    static_cast<int>(LinuxEventSource::processConnector)},
                   {0, 1}})
    ->ArgNames({"source", "loaded"})
    ->Iterations(1)
    ->Repetitions(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// From a write and close of a start file (in a home of the benchmark's own,
// the only account the table is given) to its event in the journal, as the
// daemon keeps it: p50 and p99 in microseconds. Writes are spaced by a
// varying pause so they do not fall in step with the reader's beat.
void BM_StartupFileLatency(benchmark::State& state) {
    if (::geteuid() != 0) {
        state.SkipWithError("needs root");
        return;
    }
    const auto source = static_cast<LinuxEventSource>(state.range(0));
    state.SetLabel(sourceName(source));
    testing::TemporaryDirectory home;
    const std::string homePath = home.path().string();
    LinuxEndpointSecurityOptions options;
    options.source = source;
    options.startupLocations = std::make_shared<LinuxStartupLocationTable>(
        [homePath] { return std::vector<std::string>{homePath}; }, "/etc/passwd");
    auto es = makeLinuxEndpointSecurity(systemCodeSigning(), options);
    auto journal = makeEndpointJournal(*es, systemClock());
    auto sensor = EndpointSensor::create(journal, es, std::make_shared<ManualMainQueue>(),
                                         std::make_shared<CapturingLogSink>(), systemClock());
    sensor->start();
    if (journal->snapshot(0, 0, 1).state != SensorState::observing) {
        state.SkipWithError("the kernel event client did not start");
        return;
    }
    const std::string profile = homePath + "/.profile";
    std::vector<double> micros;
    std::uint64_t cursor = 0;
    for (auto _ : state) {
        for (int i = 0; i < latencySamples; ++i) {
            const auto start = std::chrono::steady_clock::now();
            const int fd = ::open(profile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (fd < 0) continue;
            [[maybe_unused]] const ssize_t written = ::write(fd, "x\n", 2);
            ::close(fd);
            bool seen = false;
            while (!seen && std::chrono::steady_clock::now() - start < std::chrono::seconds(1)) {
                const ObservationSnapshot page = journal->snapshot(cursor, 0, snapshotPageLimit);
                for (const ObservationEvent& e : page.events) {
                    seen = seen || (e.kind == ObservationEvent::Kind::persistenceModified && e.path == profile);
                }
                cursor = page.cursor;
                if (!seen) std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
            if (seen) {
                micros.push_back(
                    std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
            }
            std::this_thread::sleep_for(std::chrono::microseconds(1000 + (i * 7919) % 9000));
        }
    }
    sensor->stop();
    std::sort(micros.begin(), micros.end());
    state.counters["seen"] = static_cast<double>(micros.size());
    if (!micros.empty()) {
        state.counters["p50us"] = micros[micros.size() / 2];
        state.counters["p99us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
    }
}
BENCHMARK(BM_StartupFileLatency)
    ->Arg(static_cast<int>(LinuxEventSource::kernelPrograms))
    ->Arg(static_cast<int>(LinuxEventSource::processConnector))
    ->ArgName("source")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace lodestar

BENCHMARK_MAIN();
