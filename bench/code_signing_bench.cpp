// Installed packages as signed code: reading the package database, a
// packaged program's identity the first time (its contents hashed) and
// after (remembered by file identity).
#include <malloc.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

#include <benchmark/benchmark.h>

#include "platform/code_signing/code_signing.h"
#include "platform/code_signing/linux/dpkg_package_source.h"

namespace lodestar {
namespace {

// The program looked at: the package manager's own, present wherever the
// database is.
constexpr const char* program = "/usr/bin/dpkg";

bool usable(benchmark::State& state) {
    DpkgPackageSource packages;
    if (packages.problem() || !packages.recordedAt(program)) {
        state.SkipWithError("no usable package database here");
        return false;
    }
    return true;
}

// Resident memory of this process, in bytes.
double residentBytes() {
    std::ifstream statm("/proc/self/statm");
    double pages = 0;
    double resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<double>(::sysconf(_SC_PAGESIZE));
}

// The whole database read: status, every file list, apt's archive indexes;
// and the resident memory the reading holds once done.
void BM_PackageDatabaseLoad(benchmark::State& state) {
    if (!usable(state)) return;
    std::size_t files = 0;
    std::string origin;
    double held = 0;
    for (auto _ : state) {
        state.PauseTiming();
        ::malloc_trim(0);
        const double before = residentBytes();
        state.ResumeTiming();
        DpkgPackageSource packages;
        files = packages.recordedFiles();
        state.PauseTiming();
        ::malloc_trim(0);
        held = residentBytes() - before;
        const auto record = packages.recordedAt(program);
        origin = record ? record->origin + (record->platformBinary ? ", system's own" : "") : "";
        state.ResumeTiming();
    }
    state.counters["recordedFiles"] = static_cast<double>(files);
    state.counters["residentMiB"] = held / (1 << 20);
    state.SetLabel("dpkg from " + origin);
}
BENCHMARK(BM_PackageDatabaseLoad)->Unit(benchmark::kMillisecond);

// A program's contents hashed and looked up, as the first sight of it costs.
void BM_PackagedIdentityCold(benchmark::State& state) {
    if (!usable(state)) return;
    DpkgPackageSource packages;
    packages.recordedFiles();  // loaded before timing
    std::ifstream file(program, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const Bytes bytes(text.begin(), text.end());
    for (auto _ : state) {
        const auto match = packages.matching(MemoryByteSource(bytes));
        if (!match.file) state.SkipWithError("not matched");
        benchmark::DoNotOptimize(match);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(BM_PackagedIdentityCold)->Unit(benchmark::kMicrosecond);

// The identity and validity of a program seen before, through the
// code-signing service: the file opened, its identity taken, the
// remembered answers returned.
void BM_PackagedIdentityWarm(benchmark::State& state) {
    if (!usable(state)) return;
    const auto codeSigning = makeCodeSigning(std::make_shared<DpkgPackageSource>());
    SecStaticCodeRef first;
    codeSigning->SecStaticCodeCreateWithPath(program, kSecCSDefaultFlags, &first);
    codeSigning->SecStaticCodeCheckValidity(first, kSecCSDefaultFlags, nullptr);  // loaded and hashed before timing
    for (auto _ : state) {
        SecStaticCodeRef code;
        SecSigningInformation information;
        if (codeSigning->SecStaticCodeCreateWithPath(program, kSecCSDefaultFlags, &code) != errSecSuccess ||
            codeSigning->SecCodeCopySigningInformation(code, kSecCSSigningInformation, &information) != errSecSuccess ||
            !information.identifier ||
            codeSigning->SecStaticCodeCheckValidity(code, kSecCSDefaultFlags, nullptr) != errSecSuccess) {
            state.SkipWithError("no identity");
            break;
        }
    }
}
BENCHMARK(BM_PackagedIdentityWarm)->Unit(benchmark::kMicrosecond);

// The remembered identity alone: a look-up by path in the loaded database.
void BM_PackagedRecordByPath(benchmark::State& state) {
    if (!usable(state)) return;
    DpkgPackageSource packages;
    packages.recordedFiles();  // loaded before timing
    for (auto _ : state) benchmark::DoNotOptimize(packages.recordedAt(program));
}
BENCHMARK(BM_PackagedRecordByPath);

}  // namespace
}  // namespace lodestar

BENCHMARK_MAIN();
