// The content filter on this machine, measured across a veth pair between
// two network namespaces the benchmark makes and removes (root only); the
// benchmarks are in content_filter_*_bench.cpp, their world in
// content_filter_world.h. The program signs a copy of itself first, so
// identity resolution takes the signed path, warm.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <benchmark/benchmark.h>

#include "bench/content_filter_world.h"

namespace lodestar::content_filter_bench {
namespace {

// Signs a copy of this program and runs that, so that the flows it makes
// resolve to a verified identity as an app's would.
void runSigned(int argc, char** argv) {
    if (std::getenv("LODESTAR_BENCH_SIGNED") != nullptr || ::geteuid() != 0) return;
    const fs::path directory = fs::temp_directory_path() / ("lodestar-bench-" + suffix);
    fs::create_directories(directory);
    const fs::path copy = directory / "content_filter_bench";
    fs::copy_file("/proc/self/exe", copy, fs::copy_options::overwrite_existing);
    const std::string identity = LODESTAR_IDENTITY_DIR;
    if (run({LODESTAR_SIGN_TOOL, "sign", "--identifier", "com.lanternworks.lodestar.bench", "--key",
             identity + "/team.key", "--cert", identity + "/team.pem", "--chain", identity + "/developer-ca.pem",
             copy.string()}) != 0) {
        return;  // measured unsigned instead
    }
    // The signature cache does not keep files changed in the last two
    // seconds; the figures are for a warm cache.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    ::setenv("LODESTAR_BENCH_SIGNED", "1", 1);
    ::setenv("LODESTAR_TRUST_ANCHORS", (identity + "/anchors.pem").c_str(), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        argv[0] = const_cast<char*>(copy.c_str());
        ::execv(copy.c_str(), argv);
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    fs::remove_all(directory);
    std::exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
    (void)argc;
}


}  // namespace
}  // namespace lodestar::content_filter_bench


int main(int argc, char** argv) {
    lodestar::content_filter_bench::runSigned(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

