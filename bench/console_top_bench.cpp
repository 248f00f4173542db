// What the console's live view costs: the daemons' CPU while `top` polls
// them (against the same window without it), the calls and bytes a second
// it reports, and the view's own work per flow and per frame. The daemon
// runs need root; the network daemon runs in a network namespace of its own
// with its socket programs on a cgroup of the benchmark's own.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "tests/support/child_process.h"
#include "tests/support/temporary_directory.h"
#include "tests/support/test_cgroup.h"
#include "tools/app_table.h"
#include "tools/top_session.h"

namespace lodestar {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// User plus system CPU time the process has used since it started, in seconds. It only grows, so
// callers subtract two readings to get the use over a window.
double cpuSeconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    // The command name sits in parentheses and may itself hold spaces or brackets, so parsing
    // starts after the last ')'. Skipping two characters lands on field 3, which is why the loop
    // counts from 3.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        // Fields 14 and 15 are user and system time in clock ticks: 200 and 50 ticks at 100 a
        // second give 2.5 seconds.
        if (i == 14 || i == 15) ticks += std::stod(field);
    }
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Spawns /bin/true at a steady rate while it lives, to keep the endpoint journal busy.
class ExecLoad {
public:
    explicit ExecLoad(int perSecond) {
        if (perSecond <= 0) return;
        thread_ = std::thread([this, perSecond] {
            // At 300 a second the gap is 3333 microseconds; a rate of zero has already returned
            // above, so this never divides by it.
            const auto gap = std::chrono::microseconds(1'000'000 / perSecond);
            auto next = std::chrono::steady_clock::now();
            char program[] = "/bin/true";
            char* argv[] = {program, nullptr};
            while (!stop_) {
                pid_t pid = 0;
                // Each child is reaped before the next is spawned, so no zombies pile up and at
                // most one is running.
                if (::posix_spawn(&pid, program, nullptr, nullptr, argv, environ) == 0) ::waitpid(pid, nullptr, 0);
                // The deadline advances by a fixed gap instead of restarting from now, so time
                // spent spawning does not lower the rate; after a slow spawn the loop catches up
                // without sleeping.
                next += gap;
                std::this_thread::sleep_until(next);
            }
        });
    }
    ~ExecLoad() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Rates per second as the view prints them; both stay zero when the observer's line was not found.
struct Cost {
    double calls = 0;
    double bytes = 0;
};

// "<observer> 1.0 calls/s 4.8 KiB/s" from the view's poll line.
Cost costOf(const std::string& screen, const std::string& observer) {
    const std::regex pattern(observer + R"( ([0-9.]+) calls/s ([0-9.]+) (B|KiB|MiB)/s)");
    std::smatch match;
    Cost cost;
    if (!std::regex_search(screen, match, pattern)) return cost;
    cost.calls = std::stod(match[1]);
    // The view scales its units, so 4.8 KiB becomes 4915.2 bytes and runs stay comparable.
    const double scale = match[3] == "MiB" ? 1024.0 * 1024 : match[3] == "KiB" ? 1024.0 : 1.0;
    cost.bytes = std::stod(match[2]) * scale;
    return cost;
}

void BM_TopCostsTheDaemons(benchmark::State& state) {
    if (::geteuid() != 0) {
        state.SkipWithError("needs root: the endpoint daemon watches this machine");
        return;
    }
    testing::TemporaryDirectory directory;
    testing::TestCgroup cgroup(directory.path());
    if (!cgroup.ok()) {
        state.SkipWithError(cgroup.error().c_str());
        return;
    }
    const std::string runtime = (directory.path() / "run").string();
    const std::vector<std::string> environment = {
        "LODESTAR_RUNTIME_DIR=" + runtime, "LODESTAR_TRUST_ANCHORS=" + std::string(LODESTAR_IDENTITY_DIR) + "/anchors.pem",
        "LODESTAR_CGROUP=" + cgroup.path()};
    const std::string out = directory.path().string();
    testing::ChildProcess endpoint(LODESTAR_SIGNED_DAEMON, {}, environment, out);
    // unshare replaces itself with the daemon instead of forking, so the pid whose CPU time is
    // read is the daemon's own.
    testing::ChildProcess network("/usr/bin/unshare", {"--net", LODESTAR_SIGNED_NETWORK_DAEMON}, environment, out);
    // Retries a one-shot console command until it exits with zero, sleeping 50 ms after each of up
    // to 600 failures, so a daemon gets at least 30 seconds to come up.
    const auto answers = [&](const char* command) {
        for (int i = 0; i < 600; ++i) {
            if (testing::runToCompletion(LODESTAR_SIGNED_CONSOLE, {command, "--json"}, environment, out).exitStatus == 0) {
                return true;
            }
            std::this_thread::sleep_for(50ms);
        }
        return false;
    };
    if (!answers("endpoint") || !answers("network")) {
        state.SkipWithError("the daemons did not answer");
        return;
    }
    // Started before the idle window and kept through the `top` window, so the load is in both
    // figures and their difference is the cost of polling.
    ExecLoad load(static_cast<int>(state.range(0)));
    constexpr auto window = 12s;
    // CPU seconds used per second of the window, for both daemons over the same sleep: 0.6 s used
    // in 12 s gives 0.05, reported as 50 ms per second.
    const auto cpuOver = [&](auto duration) {
        const double e0 = cpuSeconds(endpoint.pid()), n0 = cpuSeconds(network.pid());
        std::this_thread::sleep_for(duration);
        const double seconds = std::chrono::duration<double>(duration).count();
        return std::pair{(cpuSeconds(endpoint.pid()) - e0) / seconds, (cpuSeconds(network.pid()) - n0) / seconds};
    };

    for (auto _ : state) {
        const auto [endpointIdle, networkIdle] = cpuOver(window);
        // A socket name of its own and an empty configuration keep this tmux server apart from one
        // the user runs, so kill-server ends only this one.
        const std::string socket = "lodestar-top-bench-" + std::to_string(::getpid());
        std::string command = "env";
        for (const auto& variable : environment) command += " '" + variable + "'";
        command += " TERM=xterm-256color " + std::string(LODESTAR_SIGNED_CONSOLE) + " top";
        const auto tmux = [&](std::vector<std::string> arguments) {
            arguments.insert(arguments.begin(), {"-L", socket, "-f", "/dev/null"});
            return testing::runToCompletion("/usr/bin/tmux", arguments, {"TMUX_TMPDIR=" + out}, out);
        };
        tmux({"new-session", "-d", "-s", "top", "-x", "120", "-y", "30", command});
        // The first rounds read the journals' backlog; measure after them.
        std::this_thread::sleep_for(3s);
        const auto [endpointTop, networkTop] = cpuOver(window);
        // The screen must be read before the server is killed, as the pane goes with it.
        const std::string screen = tmux({"capture-pane", "-p", "-t", "top"}).standardOutput;
        tmux({"kill-server"});
        const Cost endpointCost = costOf(screen, "endpoint");
        const Cost networkCost = costOf(screen, "network");
        // Reports the measured window as the iteration's time, leaving out the settling sleep and
        // tmux's own start and stop.
        state.SetIterationTime(std::chrono::duration<double>(window).count());
        state.counters["endpoint_cpu_ms_per_s_idle"] = endpointIdle * 1000;
        state.counters["endpoint_cpu_ms_per_s_top"] = endpointTop * 1000;
        state.counters["network_cpu_ms_per_s_idle"] = networkIdle * 1000;
        state.counters["network_cpu_ms_per_s_top"] = networkTop * 1000;
        state.counters["endpoint_calls_per_s"] = endpointCost.calls;
        state.counters["endpoint_bytes_per_s"] = endpointCost.bytes;
        state.counters["network_calls_per_s"] = networkCost.calls;
        state.counters["network_bytes_per_s"] = networkCost.bytes;
        if (endpointCost.calls == 0) state.SkipWithError(("no poll line on the screen: " + screen).c_str());
    }
    // Both are signalled before either is waited for, so they shut down side by side, while their
    // runtime directory and cgroup still exist.
    endpoint.signal(SIGTERM);
    network.signal(SIGTERM);
    endpoint.wait();
    network.wait();
}
// Arg: execs a second on the machine while it is measured.
BENCHMARK(BM_TopCostsTheDaemons)->Arg(0)->Arg(300)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// A flow made wholly from its number, so runs repeat exactly. Pid and executable share i % apps,
// giving that many distinct programs: flow 7 of 5 apps is pid 1002, app-2, outgoing.
NetworkConnectionEvent flowNumbered(std::size_t i, std::size_t apps) {
    NetworkConnectionEvent e;
    e.id = i;
    e.timestamp = Date{787000000.0 + static_cast<double>(i) / 100};
    e.source.userID = 501;
    e.source.pid = static_cast<std::int32_t>(1000 + i % apps);
    e.source.executable = "/usr/bin/app-" + std::to_string(i % apps);
    e.source.signatureVerified = true;
    e.direction = i % 3 == 0 ? NetworkFlowDirection::incoming : NetworkFlowDirection::outgoing;
    e.remoteAddress = "198.51.100." + std::to_string(i % 200);
    e.remotePort = "443";
    e.hostname = "host-" + std::to_string(i % 50) + ".example";
    e.transport = "TCP";
    e.addressFamily = "IPv4";
    return e;
}

// The view's work per flow read.
void BM_AppTableAddsAFlow(benchmark::State& state) {
    const auto apps = static_cast<std::size_t>(state.range(0));
    std::vector<NetworkConnectionEvent> flows;
    // Built before timing, so the cost of making the strings stays out of the figure.
    for (std::size_t i = 0; i < 4096; ++i) flows.push_back(flowNumbered(i, apps));
    AppTable table;
    std::size_t i = 0;
    for (auto _ : state) {
        // After 4096 adds the same flows come round again, ids and timestamps included, into a
        // table that is never emptied.
        table.add(flows[i++ % flows.size()]);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AppTableAddsAFlow)->Arg(10)->Arg(1000);

// One frame's worth of view: every row with its last minute, sorted.
void BM_TopViewOfApps(benchmark::State& state) {
    const auto apps = static_cast<std::size_t>(state.range(0));
    TopSession session;
    NetworkObservationSnapshot page;
    for (std::size_t i = 0; i < 4096; ++i) page.events.push_back(flowNumbered(i, apps));
    session.networkPage(page, false);
    // Flows are 10 ms apart, so 4096 of them span about 41 seconds and all fall within the last
    // minute at this time.
    const Date now{787000000.0 + 40};
    for (auto _ : state) {
        benchmark::DoNotOptimize(session.view(TopViewOptions{}, now));
    }
}
// The flow count is fixed, so more apps means fewer flows in each: about 410 with 10 apps, 4 or 5
// with 1000.
BENCHMARK(BM_TopViewOfApps)->Arg(10)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace lodestar

BENCHMARK_MAIN();
