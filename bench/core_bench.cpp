// Hot paths of the observation core: journal append, delivery bookkeeping,
// and one snapshot page encoded to JSON.
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/diagnostics_store.h"
#include "core/observation_journal.h"

namespace lodestar {
namespace {

ObservedProcess typicalProcess(std::int32_t pid, std::string executable) {
    ObservedProcess p;
    p.pid = pid;
    p.pidVersion = 12;
    p.parentPID = 1;
    p.parentPIDVersion = 1;
    p.userID = 501;
    p.executable = std::move(executable);
    p.signingID = "com.example.tool";
    p.teamID = "ABCDE12345";
    p.cdHash = "0123456789abcdef0123456789abcdef01234567";
    p.codeSigningFlags = 0x2200'0005;
    return p;
}

// Two processes with paths of about 40 bytes, as an exec message produces.
ObservationEvent typicalExecution() {
    ObservationEvent event;
    event.timestamp = Date{787'654'321.123456};
    event.kind = ObservationEvent::Kind::execution;
    event.process = typicalProcess(4242, "/Applications/Example.app/Contents/MacOS");
    event.relatedProcess = typicalProcess(4242, "/usr/local/Cellar/example/1.2.3/bin/exam");
    return event;
}

// Events are built outside the timed region, as translation builds them
// before it appends; the timed work is the append itself and freeing the
// event it overwrites. Each iteration appends a batch; perEvent is the time
// per event.
constexpr int appendBatch = 1024;

void appendBatches(benchmark::State& state, ObservationJournal& journal) {
    const ObservationEvent prototype = typicalExecution();
    std::vector<ObservationEvent> batch;
    for (auto _ : state) {
        batch.assign(appendBatch, prototype);
        const auto start = std::chrono::steady_clock::now();
        for (auto& event : batch) benchmark::DoNotOptimize(journal.append(std::move(event)));
        const auto end = std::chrono::steady_clock::now();
        batch.clear();
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
    // Seconds per appended event (shown in ns by the console reporter's units).
    state.counters["perEvent"] = benchmark::Counter(
        appendBatch, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_JournalAppend(benchmark::State& state) {
    ObservationJournal journal(endpointJournalCapacity, systemClock());
    for (int i = 0; i < endpointJournalCapacity; ++i) journal.append(typicalExecution());  // steady state: full ring
    appendBatches(state, journal);
}
BENCHMARK(BM_JournalAppend)->UseManualTime();

// The same with the copy of the event included, for comparison.
void BM_JournalAppendCopy(benchmark::State& state) {
    ObservationJournal journal(endpointJournalCapacity, systemClock());
    const ObservationEvent event = typicalExecution();
    for (auto _ : state) {
        benchmark::DoNotOptimize(journal.append(event));
    }
}
BENCHMARK(BM_JournalAppendCopy);

void BM_JournalAppendWithSnapshotReader(benchmark::State& state) {
    ObservationJournal journal(endpointJournalCapacity, systemClock());
    for (int i = 0; i < endpointJournalCapacity; ++i) journal.append(typicalExecution());
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop.load(std::memory_order_relaxed)) {
            benchmark::DoNotOptimize(journal.snapshot(0, 501, snapshotPageLimit));
        }
    });
    appendBatches(state, journal);
    stop = true;
    reader.join();
}
BENCHMARK(BM_JournalAppendWithSnapshotReader)->UseManualTime();

// What the two lock-wait readings of append and recordDelivery cost here.
void BM_MonotonicClockRead(benchmark::State& state) {
    const auto clock = systemClock();
    for (auto _ : state) benchmark::DoNotOptimize(clock->uptimeNanoseconds());
}
BENCHMARK(BM_MonotonicClockRead);

void BM_RecordDeliveryWithoutLoss(benchmark::State& state) {
    ObservationDiagnosticsStore store(systemClock());
    store.configure({{9, "EXEC"}, {11, "FORK"}, {15, "EXIT"}, {13, "CREATE"}, {12, "CLOSE"}, {25, "RENAME"},
                     {32, "UNLINK"}},
                    "benchmark");
    std::uint64_t sequence = 0;
    for (auto _ : state) {
        ++sequence;
        store.recordDelivery(9, 4, sequence, sequence, 800, 1500, 20);
    }
}
BENCHMARK(BM_RecordDeliveryWithoutLoss);

std::unique_ptr<ObservationJournal> fullJournal() {
    auto journal = std::make_unique<ObservationJournal>(endpointJournalCapacity, systemClock());
    const ObservationEvent event = typicalExecution();
    for (int i = 0; i < 4096; ++i) journal->append(event);
    return journal;
}

// Snapshot of a full page plus streaming encode: the work of one poll.
void BM_SnapshotPageStreamingEncode(benchmark::State& state) {
    const auto journal = fullJournal();
    std::string out;
    for (auto _ : state) {
        const ObservationSnapshot snapshot = journal->snapshot(0, 501, snapshotPageLimit);
        out.clear();
        encodeJsonInto(out, snapshot);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
    state.counters["jsonBytes"] = static_cast<double>(out.size());
}
BENCHMARK(BM_SnapshotPageStreamingEncode);

// The encode alone, to separate it from copying the page out of the ring.
void BM_PageStreamingEncodeOnly(benchmark::State& state) {
    const auto journal = fullJournal();
    const ObservationSnapshot snapshot = journal->snapshot(0, 501, snapshotPageLimit);
    std::string out;
    for (auto _ : state) {
        out.clear();
        encodeJsonInto(out, snapshot);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_PageStreamingEncodeOnly);

nlohmann::json processTree(const ObservedProcess& p) {
    nlohmann::json j = nlohmann::json::object();
    j["pid"] = p.pid;
    j["pidVersion"] = p.pidVersion;
    j["parentPID"] = p.parentPID;
    if (p.parentPIDVersion) j["parentPIDVersion"] = *p.parentPIDVersion;
    j["userID"] = p.userID;
    j["executable"] = p.executable;
    j["pathTruncated"] = p.pathTruncated;
    j["signingID"] = p.signingID;
    j["teamID"] = p.teamID;
    j["cdHash"] = p.cdHash;
    j["codeSigningFlags"] = p.codeSigningFlags;
    j["platformBinary"] = p.platformBinary;
    return j;
}

// The same page through the reading library's document tree, for comparison.
void BM_SnapshotPageDocumentTreeEncode(benchmark::State& state) {
    const auto journal = fullJournal();
    std::string out;
    for (auto _ : state) {
        const ObservationSnapshot s = journal->snapshot(0, 501, snapshotPageLimit);
        nlohmann::json j = nlohmann::json::object();
        j["protocolVersion"] = s.protocolVersion;
        j["sessionID"] = s.sessionID.text();
        j["state"] = std::string(rawString(s.state));
        j["detail"] = s.detail;
        j["heartbeat"] = s.heartbeat.secondsSinceReferenceDate;
        j["cursor"] = s.cursor;
        j["kernelDroppedEvents"] = s.kernelDroppedEvents;
        j["historyTruncated"] = s.historyTruncated;
        j["hasMore"] = s.hasMore;
        nlohmann::json events = nlohmann::json::array();
        for (const ObservationEvent& e : s.events) {
            nlohmann::json je = nlohmann::json::object();
            je["id"] = e.id;
            je["timestamp"] = e.timestamp.secondsSinceReferenceDate;
            je["kind"] = std::string(rawString(e.kind));
            je["process"] = processTree(e.process);
            if (e.relatedProcess) je["relatedProcess"] = processTree(*e.relatedProcess);
            events.push_back(std::move(je));
        }
        j["events"] = std::move(events);
        out = j.dump();
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_SnapshotPageDocumentTreeEncode);

}  // namespace
}  // namespace lodestar

BENCHMARK_MAIN();
