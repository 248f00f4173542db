// Hot paths of the network policy: the per-packet and per-flow verdicts,
// subject lookup on every resolved flow, and one policy change with its
// reply encoded for the wire. Run with --benchmark_repetitions and read the
// medians.
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/json_writer.h"
#include "network/network_policy_engine.h"

namespace lodestar {
namespace {

constexpr Date now{800'000'000.0};

NetworkSource appSource(std::uint32_t userID, const std::string& signingID) {
    NetworkSource source;
    source.userID = userID;
    source.pid = 4242;
    source.pidVersion = 12;
    source.executable = "/Applications/Example.app/Contents/MacOS/example";
    source.signingID = signingID;
    source.teamID = "ABCDE12345";
    source.signatureVerified = true;
    return source;
}

// About the size of a compiled requirement naming an identifier and a team.
std::string requirementFor(const std::string& signingID) {
    return std::string(96, '\x02') + "anchor apple generic and identifier \"" + signingID +
           "\" and certificate leaf[subject.OU] = \"ABCDE12345\"";
}

NetworkPolicyRequest requestFor(NetworkPolicyEngine& engine, std::uint32_t userID, const Uuid& subjectID,
                                NetworkAppBlock block) {
    NetworkPolicyRequest request;
    request.id = Uuid::random();
    {
        const auto held = engine.lock();
        const NetworkPolicySnapshot seen = engine.snapshot(held, userID, now);
        request.sessionID = seen.sessionID;
        request.expectedRevision = seen.revision;
    }
    request.expiresAt = Date{now.secondsSinceReferenceDate + 10.0};
    request.action = NetworkPolicyRequest::Action::setAppRule;
    request.subjectID = subjectID;
    request.block = block;
    return request;
}

// A full engine as the service builds it: 512 subjects of two accounts, the
// rule store full, both providers ready.
struct Populated {
    // Rules are made, and changed per iteration, faster than an account may
    // change policy: what is measured is the work of a change.
    NetworkPolicyEngine engine{policySubjectLimit, policyRuleLimit, PolicyChangeLimit{1, 1e18}};
    std::vector<NetworkPolicySubject> subjects;

    explicit Populated(bool isolate) {
        engine.setReadiness(true, true);
        for (int i = 0; i < policySubjectLimit; ++i) {
            const std::string id = "com.example.app" + std::to_string(i);
            subjects.push_back(*engine.registerSubject(appSource(i % 2 ? 502 : 501, id), requirementFor(id)));
        }
        for (int i = 0; i < policyRuleLimit; ++i) {
            const NetworkPolicySubject& s = subjects[static_cast<std::size_t>(i)];
            engine.applyRequest(requestFor(engine, s.userID, s.id, NetworkAppBlock::both), s.userID, now);
        }
        if (isolate) {
            NetworkPolicyRequest request = requestFor(engine, 0, Uuid{}, NetworkAppBlock::both);
            request.action = NetworkPolicyRequest::Action::isolate;
            engine.applyRequest(request, 0, now);
        }
    }
};

void BM_ShouldDropPacketIsolated(benchmark::State& state) {
    static Populated* shared = nullptr;
    if (state.thread_index() == 0) shared = new Populated(true);
    // The packet handler's common case while isolated: a non-loopback packet, dropped and counted.
    for (auto _ : state) benchmark::DoNotOptimize(shared->engine.shouldDropPacket(false));
    if (state.thread_index() == 0) {
        delete shared;
        shared = nullptr;
    }
}
BENCHMARK(BM_ShouldDropPacketIsolated);
BENCHMARK(BM_ShouldDropPacketIsolated)->Threads(2);

void BM_ShouldDropPacketNotIsolated(benchmark::State& state) {
    Populated p(false);
    for (auto _ : state) benchmark::DoNotOptimize(p.engine.shouldDropPacket(false));
}
BENCHMARK(BM_ShouldDropPacketNotIsolated);

void BM_ShouldBlockFlowCounted(benchmark::State& state) {
    Populated p(false);
    const std::optional<Uuid> subject = p.subjects[64].id;  // has a rule
    for (auto _ : state) benchmark::DoNotOptimize(p.engine.shouldBlockFlow(subject, NetworkFlowDirection::outgoing, true));
}
BENCHMARK(BM_ShouldBlockFlowCounted);

void BM_ShouldBlockFlowNoRule(benchmark::State& state) {
    Populated p(false);
    const std::optional<Uuid> subject = p.subjects[400].id;  // registered, no rule
    for (auto _ : state) benchmark::DoNotOptimize(p.engine.shouldBlockFlow(subject, NetworkFlowDirection::outgoing, true));
}
BENCHMARK(BM_ShouldBlockFlowNoRule);

// A hit on the newest subject: the scan passes all 511 others first.
void BM_RegisterSubjectHit512(benchmark::State& state) {
    Populated p(false);
    const std::string id = "com.example.app" + std::to_string(policySubjectLimit - 1);
    const NetworkSource source = appSource(502, id);
    const std::string requirement = requirementFor(id);
    for (auto _ : state) benchmark::DoNotOptimize(p.engine.registerSubject(source, requirement));
}
BENCHMARK(BM_RegisterSubjectHit512);

// One accepted rule change and its reply encoded as JSON, for an account
// holding 64 of the 128 rules. The next request names the revision the
// previous reply showed, as the app does.
void BM_ApplyRequestAndEncodeReply(benchmark::State& state) {
    Populated p(false);
    const NetworkPolicySubject& subject = p.subjects[2];  // account 501, holds a rule
    NetworkPolicyRequest request = requestFor(p.engine, subject.userID, subject.id, NetworkAppBlock::outgoing);
    std::string out;
    bool allAccepted = true;
    for (auto _ : state) {
        out.clear();
        const NetworkPolicyReply reply = p.engine.applyRequest(request, subject.userID, now);
        encodeJsonInto(out, reply);
        benchmark::DoNotOptimize(out.data());
        allAccepted = allAccepted && reply.accepted;
        request.expectedRevision = reply.policy.revision;
        request.block = request.block == NetworkAppBlock::both ? NetworkAppBlock::outgoing : NetworkAppBlock::both;
    }
    if (!allAccepted) state.SkipWithError("requests were refused");
}
BENCHMARK(BM_ApplyRequestAndEncodeReply);

}  // namespace
}  // namespace lodestar

int main(int argc, char** argv) {
    // The extension runs many threads; a process that never started one may
    // take cheaper lock paths and flatter the single-thread figures.
    std::thread([] {}).join();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
