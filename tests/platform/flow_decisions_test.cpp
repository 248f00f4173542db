// What the backend does with a flow the kernel reported: what the data
// provider is told, what is learned for the program and what is written for
// the socket, for every kind of report.
#include <netinet/in.h>
#include <sys/socket.h>

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "platform/content_filter/linux/flows/flow_decisions.h"
#include "platform/system/clock.h"

namespace lodestar {
namespace {

// Keeps what the backend hands the kernel.
class RecordingSocketOwners final : public SocketOwners {
public:
    struct Learned {
        bool allowed;
        std::uint64_t generation;
        LearnedFor learnedFor;
    };
    struct Judged {
        std::uint64_t cookie;
        bool allowed;
    };
    std::vector<Learned> learned;
    std::vector<Judged> judged;

    std::optional<audit_token_t> ownerOf(std::uint64_t, std::uint64_t) override { return std::nullopt; }
    const char* method() const override { return "recording"; }
    bool usesEbpf() const override { return true; }
    SocketOwnerCounts counts() const override { return {}; }
    void judgeSocket(std::uint64_t cookie, const SocketTuple&, bool allowed) override {
        judged.push_back({cookie, allowed});
    }
    std::uint64_t verdictGeneration() const override { return 7; }
    void learnVerdict(const ActingProgram&, std::uint32_t, bool allowed, std::uint64_t generation,
                      const LearnedFor& learnedFor) override {
        learned.push_back({allowed, generation, learnedFor});
    }
};

// Answers every flow the same, notes the subject it judged it as (as the
// provider does through its host), and keeps what it was given.
class AnsweringProvider final : public NEFilterDataProvider {
public:
    explicit AnsweringProvider(NEFilterNewFlowVerdict answer) : NEFilterDataProvider(nullptr), answer_(answer) {}
    void startFilter(NEFilterStartCompletion completion) override { completion(std::nullopt); }
    NEFilterNewFlowVerdict handleNewFlow(const NEFilterFlowRef& flow) override {
        if (notes) FlowDecisions::noteVerdictSubject(flow->identifier, subject);
        std::lock_guard guard(lock_);
        flows.push_back(flow);
        return answer_;
    }
    const Uuid subject = Uuid::random();
    bool notes = true;
    void stopFilter(NEProviderStopReason, NEFilterStopCompletion completion) override { completion(); }

    std::vector<NEFilterFlowRef> flows;

private:
    const NEFilterNewFlowVerdict answer_;
    std::mutex lock_;
};

KernelFlowReport reportOf(KernelFlowReport::Verdict verdict, bool otherNetwork) {
    KernelFlowReport report;
    report.flow.family = AF_INET;
    report.flow.protocol = IPPROTO_UDP;
    report.flow.localPort = 40000;
    report.flow.remotePort = 53;
    report.flow.local = {127, 0, 0, 1};
    report.flow.remote = {127, 0, 0, 2};
    report.socketCookie = 99;
    report.owner.token.val[1] = 1000;
    // A program no process runs now and no path leads to: not reachable,
    // but the backend does not look it up itself.
    ActingProgram program;
    program.device = 1;
    program.inode = 2;
    report.owner.program = program;
    report.verdict = verdict;
    report.otherNetwork = otherNetwork;
    return report;
}

TEST(FlowDecisions, AReportedFlowIsToldAsTheKernelActedAndItsVerdictKeptWhereItCounts) {
    using Verdict = KernelFlowReport::Verdict;
    constexpr auto allow = NEFilterNewFlowVerdict::allow;
    constexpr auto drop = NEFilterNewFlowVerdict::drop;
    struct Case {
        const char* what;
        Verdict kernel;
        bool otherNetwork;
        NEFilterNewFlowVerdict answer;
        bool toldDropped;                 // the provider is told the flow was dropped already
        std::optional<bool> learned;      // learned for the program (allowed?), in the generation asked in
        std::optional<bool> judgedSocket; // written for the socket's flow (allowed?)
    };
    const Case cases[] = {
        {"refused, then unblocked", Verdict::dropped, false, allow, true, std::nullopt, std::nullopt},
        {"refused in another namespace", Verdict::dropped, true, drop, true, std::nullopt, std::nullopt},
        {"allowed and still allowed", Verdict::allowed, false, allow, false, std::nullopt, std::nullopt},
        {"allowed, now blocked", Verdict::allowed, false, drop, false, false, false},
        {"held in another namespace, allowed", Verdict::seen, true, allow, false, true, true},
        {"held in another namespace, blocked", Verdict::seen, true, drop, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto owners = std::make_shared<RecordingSocketOwners>();
        auto provider = std::make_shared<AnsweringProvider>(c.answer);
        ContentFilterTally counters;
        FlowDecisionOptions options;
        options.socketOwners = owners;
        options.clock = std::make_shared<ManualClock>();
        FlowDecisions decisions(options, counters, [provider] { return provider; });
        decisions.setSocketsJudgedInKernel(true);
        decisions.startKernelJudging(1);
        SocketDiagnostics sockets;

        decisions.handleReport(sockets, reportOf(c.kernel, c.otherNetwork));

        ASSERT_EQ(provider->flows.size(), 1u);
        EXPECT_EQ(provider->flows[0]->droppedBeforeAsked, c.toldDropped);
        if (c.learned) {
            ASSERT_EQ(owners->learned.size(), 1u);
            EXPECT_EQ(owners->learned[0].allowed, *c.learned);
            EXPECT_EQ(owners->learned[0].generation, 7u);
            // Carried across a policy change that leaves the subject's rule as it was.
            EXPECT_EQ(owners->learned[0].learnedFor, (LearnedFor{true, provider->subject}));
        } else {
            EXPECT_TRUE(owners->learned.empty());
        }
        if (c.judgedSocket) {
            ASSERT_EQ(owners->judged.size(), 1u);
            EXPECT_EQ(owners->judged[0].cookie, 99u);
            EXPECT_EQ(owners->judged[0].allowed, *c.judgedSocket);
        } else {
            EXPECT_TRUE(owners->judged.empty());
        }
    }
}

// A later drop (a rule now covers the flow's subject) learns the program as
// blocked for the subject the flow was judged as, so a policy change that
// leaves that rule keeps the block; a note left for another flow counts for
// nothing.
TEST(FlowDecisions, ACutLearnsTheBlockForTheSubjectItsFlowWasJudgedAs) {
    auto owners = std::make_shared<RecordingSocketOwners>();
    auto provider = std::make_shared<AnsweringProvider>(NEFilterNewFlowVerdict::allow);
    ContentFilterTally counters;
    FlowDecisionOptions options;
    options.socketOwners = owners;
    options.clock = std::make_shared<ManualClock>();
    FlowDecisions decisions(options, counters, [provider] { return provider; });
    decisions.setSocketsJudgedInKernel(true);
    decisions.startKernelJudging(1);
    SocketDiagnostics sockets;

    // A provider that notes nothing: a stale note of another flow on this
    // thread is not taken for this one.
    provider->notes = false;
    FlowDecisions::noteVerdictSubject(Uuid::random(), Uuid::random());
    decisions.handleReport(sockets, reportOf(KernelFlowReport::Verdict::seen, true));
    ASSERT_EQ(owners->learned.size(), 1u);
    EXPECT_EQ(owners->learned[0].learnedFor, LearnedFor{});

    provider->notes = true;
    decisions.handleReport(sockets, reportOf(KernelFlowReport::Verdict::seen, true));
    ASSERT_EQ(provider->flows.size(), 2u);
    ASSERT_EQ(owners->learned.size(), 2u);
    EXPECT_EQ(owners->learned[1].learnedFor, (LearnedFor{true, provider->subject}));

    const auto flow = std::dynamic_pointer_cast<const NEFilterSocketFlow>(provider->flows[1]);
    ASSERT_TRUE(flow);
    decisions.cut(*flow);
    ASSERT_EQ(owners->learned.size(), 3u);
    EXPECT_FALSE(owners->learned[2].allowed);
    EXPECT_EQ(owners->learned[2].learnedFor, (LearnedFor{true, provider->subject}));
}

}  // namespace
}  // namespace lodestar
