// The endpoint observer's per-message hot path and its byte prefilter.
#include <memory>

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
// delivery queue runs them for each message.
void handleRepeatedly(benchmark::State& state, const MessagePointer& message) {
    auto journal = std::make_shared<ObservationJournal>(endpointJournalCapacity, systemClock());
    EndpointMessageHandler handler(journal, systemClock());
    std::uint64_t sequence = 0;
    for (auto _ : state) {
        ++sequence;
        message->message().seq_num = sequence;
        message->message().global_seq_num = sequence;
        message->message().mach_time = systemClock()->mach_absolute_time();
        handler.handleMessage(*message->get());
    }
}

void BM_HandleExecMessage(benchmark::State& state) {
    handleRepeatedly(state, makeExecMessage(typicalProcess("/Applications/Example.app/Contents/MacOS"),
                                            typicalProcess("/usr/local/Cellar/example/1.2.3/bin/exam")));
}
BENCHMARK(BM_HandleExecMessage);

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
