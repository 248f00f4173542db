#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "network/network_policy_engine.h"
#include "tests/support/network_builders.h"

namespace lodestar {
namespace {

using Action = NetworkPolicyRequest::Action;

constexpr std::int64_t subjectLimit = 16;
constexpr std::int64_t ruleLimit = 4;
constexpr int requests = 3000;
constexpr std::uint32_t accounts[] = {501, 502};

// Packet and flow verdicts on their own threads while readiness reports and
// policy requests change the state underneath. Every operation is atomic, so
// the invariants hold in every snapshot and the counters add up exactly.
TEST(PolicyConcurrency, VerdictsStayConsistentWhileThePolicyChanges) {
    // Every request at one instant: no change limit, so all of them race.
    NetworkPolicyEngine engine(subjectLimit, ruleLimit, PolicyChangeLimit{1, 1e9});
    const Date now{800'000'000.0};
    std::vector<NetworkPolicySubject> subjects;
    for (std::uint32_t account : accounts) {
        for (int i = 0; i < 8; ++i) {
            const std::string id = "app" + std::to_string(i);
            subjects.push_back(*engine.registerSubject(testing::makeAppSource(account, id), testing::requirementFor(id)));
        }
    }

    std::atomic<bool> done{false};
    std::atomic<std::uint64_t> dropped{0};
    std::atomic<std::uint64_t> blocked[2] = {0, 0};
    std::atomic<std::uint64_t> readinessReports{0};
    std::atomic<std::uint64_t> violations{0};
    std::atomic<int> progress{0};

    auto packets = [&] {
        std::uint64_t mine = 0;
        for (std::uint64_t i = 0; !done.load(std::memory_order_relaxed); ++i) {
            if (engine.shouldDropPacket(i % 4 == 0)) ++mine;
        }
        dropped += mine;
    };
    auto flows = [&] {
        std::uint64_t mine[2] = {0, 0};
        for (std::size_t i = 0; !done.load(std::memory_order_relaxed); ++i) {
            const NetworkPolicySubject& s = subjects[i % subjects.size()];
            // Identity resolution runs first on a real flow thread.
            const std::string id = s.signingID;
            const auto again = engine.registerSubject(testing::makeAppSource(s.userID, id), testing::requirementFor(id));
            if (!again || again->id != s.id) violations++;
            const auto direction = i % 3 ? NetworkFlowDirection::outgoing : NetworkFlowDirection::incoming;
            if (engine.shouldBlockFlow(s.id, direction, true)) ++mine[s.userID == accounts[0] ? 0 : 1];
            engine.shouldBlockFlow(s.id, direction, false);
        }
        blocked[0] += mine[0];
        blocked[1] += mine[1];
    };
    auto readiness = [&] {
        int reportedAt = 0;
        for (std::uint64_t i = 0; !done.load(std::memory_order_relaxed); ++i) {
            // Paced by the control loop so that some requests find their revision still current.
            while (progress.load() < reportedAt + 2 && !done.load()) std::this_thread::yield();
            reportedAt = progress.load();
            switch (i % 5) {
                case 0: engine.setReadiness(true, true); break;
                case 1: engine.setReadiness(std::nullopt, false); break;
                case 2: engine.setReadiness(std::nullopt, true); break;
                case 3: engine.setReadiness(false, std::nullopt); break;
                default: engine.setReadiness(true, std::nullopt); break;
            }
            readinessReports++;
        }
    };

    std::thread threads[] = {std::thread(packets), std::thread(packets), std::thread(flows), std::thread(readiness)};

    // The control queue: requests one at a time, each built from the latest view.
    std::uint64_t acceptedCount = 0;
    for (int i = 0; i < requests; ++i) {
        const std::uint32_t caller = i % 3 == 0 ? 0 : accounts[i % 2];
        NetworkPolicySnapshot seen;
        {
            const auto held = engine.lock();
            seen = engine.snapshot(held, caller, now);
            // Invariants, over every account's view under one hold of the lock.
            std::size_t rules = seen.rules.size();
            for (std::uint32_t account : accounts) {
                if (account != caller) rules += engine.snapshot(held, account, now).rules.size();
            }
            if (rules > static_cast<std::size_t>(ruleLimit)) violations++;
            if (seen.isolated && !(seen.dataReady && seen.packetReady)) violations++;
            if (seen.anyRulesActive != (rules > 0)) violations++;
        }
        Action action = Action::setAppRule;
        if (caller == 0) action = i % 9 == 0 ? Action::restoreAll : Action::isolate;
        else if (i % 7 == 0) action = Action::removeAppRule;
        NetworkPolicyRequest request = testing::makeRequest(seen, action, now);
        request.subjectID = subjects[(static_cast<std::size_t>(i) * 5) % subjects.size()].id;
        request.block = static_cast<NetworkAppBlock>(i % 3);
        const NetworkPolicyReply reply = engine.applyRequest(request, caller, now);
        if (reply.accepted) {
            ++acceptedCount;
            if (reply.policy.revision != seen.revision + 1) violations++;
        }
        if (reply.policy.isolated && !(reply.policy.dataReady && reply.policy.packetReady)) violations++;
        progress++;
    }
    done = true;
    for (auto& t : threads) t.join();

    EXPECT_EQ(violations.load(), 0u);
    EXPECT_GT(acceptedCount, 0u);
    const auto held = engine.lock();
    const NetworkPolicySnapshot last = engine.snapshot(held, accounts[0], now);
    // Every readiness report and every accepted request advanced the revision once.
    EXPECT_EQ(last.revision, readinessReports.load() + acceptedCount);
    EXPECT_EQ(last.droppedPackets, dropped.load());
    EXPECT_EQ(last.blockedAttempts, blocked[0].load());
    EXPECT_EQ(engine.snapshot(held, accounts[1], now).blockedAttempts, blocked[1].load());
}

}  // namespace
}  // namespace lodestar
