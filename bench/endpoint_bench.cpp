// The endpoint observer's per-message hot path, its floor (a bare ring
// append), the clock it reads, and its byte prefilter.
#include <time.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include <benchmark/benchmark.h>

#include "endpoint/message_translation.h"
#include "endpoint/startup_locations.h"
#include "platform/endpoint_security/simulated/endpoint_message_builders.h"

namespace lodestar {
namespace {

ProcessSpec typicalProcess(std::string executable) {
    ProcessSpec spec;
    spec.pid = 4242;
    spec.pidVersion = 17;
    spec.ppid = 4100;
    spec.euid = 501;
    spec.executable = std::move(executable);
    spec.signingID = "com.example.tool";
    spec.teamID = "ABCDE12345";
    for (std::uint8_t i = 0; i < 20; ++i) spec.cdhash[i] = static_cast<std::uint8_t>(i * 13);
    return spec;
}

// Translation, append to a full journal and delivery bookkeeping, as the
// delivery queue runs them for each message; the kernel's stamp of each
// message (one clock read) is part of the loop.
void handleRepeatedly(benchmark::State& state, const MessagePointer& message) {
    const auto clock = systemClock();
    auto journal = std::make_shared<ObservationJournal>(endpointJournalCapacity, clock);
    EndpointMessageHandler handler(journal, clock);
    std::uint64_t sequence = 0;
    for (auto _ : state) {
        ++sequence;
        message->message().seq_num = sequence;
        message->message().global_seq_num = sequence;
        message->message().mach_time = clock->mach_absolute_time();
        handler.handleMessage(*message->get());
    }
}

MessagePointer typicalExecMessage() {
    return makeExecMessage(typicalProcess("/Applications/Example.app/Contents/MacOS"),
                           typicalProcess("/usr/local/Cellar/example/1.2.3/bin/exam"));
}

void BM_HandleExecMessage(benchmark::State& state) { handleRepeatedly(state, typicalExecMessage()); }
BENCHMARK(BM_HandleExecMessage);

// The floor BM_HandleExecMessage is measured against: the event it stores,
// copied into a mutex-guarded ring of the journal's capacity whose slots
// already hold events of that size (so no allocation), with one clock read.
void BM_BareRingAppend(benchmark::State& state) {
    const ObservationEvent event = *translateMessage(*typicalExecMessage()->get());
    const auto clock = systemClock();
    std::vector<ObservationEvent> ring(static_cast<std::size_t>(endpointJournalCapacity), event);
    std::mutex mutex;
    std::size_t next = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(clock->mach_absolute_time());
        std::lock_guard guard(mutex);
        ring[next] = event;
        benchmark::DoNotOptimize(ring[next]);
        next = (next + 1) % ring.size();
    }
}
BENCHMARK(BM_BareRingAppend);

void BM_HandleForkMessage(benchmark::State& state) {
    handleRepeatedly(state, makeForkMessage(typicalProcess("/Applications/Example.app/Contents/MacOS"),
                                            typicalProcess("/Applications/Example.app/Contents/MacOS")));
}
BENCHMARK(BM_HandleForkMessage);

void BM_HandleExitMessage(benchmark::State& state) {
    handleRepeatedly(state, makeExitMessage(typicalProcess("/usr/local/Cellar/example/1.2.3/bin/exam"), 0));
}
BENCHMARK(BM_HandleExitMessage);

// A file event outside the startup locations: the prefilter turns it away
// before any text is built.
void BM_HandleUnrelatedCloseMessage(benchmark::State& state) {
    handleRepeatedly(state, makeCloseMessage(typicalProcess("/usr/bin/vim"),
                                             "/Users/alice/Documents/projects/notes/today.md", true));
}
BENCHMARK(BM_HandleUnrelatedCloseMessage);

void BM_MachAbsoluteTime(benchmark::State& state) {
    const auto clock = systemClock();
    for (auto _ : state) benchmark::DoNotOptimize(clock->mach_absolute_time());
}
BENCHMARK(BM_MachAbsoluteTime);

// What mach_absolute_time cost before it read the counter, and still costs
// where it cannot.
void BM_ClockGettimeMonotonic(benchmark::State& state) {
    for (auto _ : state) {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        benchmark::DoNotOptimize(ts);
    }
}
BENCHMARK(BM_ClockGettimeMonotonic);

void BM_IsStartupCandidateRejectsOrdinaryPath(benchmark::State& state) {
    const std::string path = "/Users/alice/Documents/projects/notes/today.md";
    for (auto _ : state) {
        benchmark::DoNotOptimize(isStartupCandidate(path, std::nullopt));
    }
}
BENCHMARK(BM_IsStartupCandidateRejectsOrdinaryPath);

}  // namespace
}  // namespace lodestar

BENCHMARK_MAIN();
