/*
 * Exercises the policy engine without any filter around it: subjects are registered, readiness is
 * reported, rules and isolation are requested, and then flows and packets are put to it for a
 * verdict. Order matters, because rules and isolation are accepted only once the providers are
 * reported ready, and a rule needs the id of a subject registered before it. Each request is built
 * from a fresh snapshot, since the engine refuses one made from an older revision. The tests also
 * fix what outlives a lost provider: subjects and counters stay, while rules and isolation go.
 * Death tests at the end cover misuse that stops the process.
 */
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "network/network_policy_engine.h"
#include "tests/support/network_builders.h"

namespace lodestar {
namespace {

using Action = NetworkPolicyRequest::Action;
using testing::makeAppSource;
using testing::requirementFor;

// One fixed instant serves for requests, their application and snapshots, so no result depends on
// how long a test runs.
constexpr Date now{800'000'000.0};

// Drives an engine through its public operations, making rules through the
// request path as the app would.
class PolicyEngineTest : public ::testing::Test {
protected:
    // These tests make rules at one instant as fast as they like; how fast
    // an account may change policy is tested with the requests.
    static constexpr PolicyChangeLimit unlimitedChanges{1, 1e9};

    // Replaces the whole engine, so it has to come first in a test: subjects, rules and readiness
    // given to the previous one are gone.
    void useLimits(std::int64_t subjects, std::int64_t rules) {
        engine = std::make_unique<NetworkPolicyEngine>(subjects, rules, unlimitedChanges);
    }
    // The snapshot demands the engine's lock as an argument. It is released on return and the
    // result is a copy, so a caller can go straight on to another engine call.
    NetworkPolicySnapshot view(std::uint32_t userID = 501) const {
        const auto held = engine->lock();
        return engine->snapshot(held, userID, now);
    }
    std::optional<NetworkPolicySubject> tryRegister(std::uint32_t userID, const std::string& signingID) {
        return engine->registerSubject(makeAppSource(userID, signingID), requirementFor(signingID));
    }
    // For tests that count on success. A refusal is recorded as a failure and an empty subject
    // returned, so the test carries on without reading an optional that holds nothing.
    NetworkPolicySubject registerApp(std::uint32_t userID, const std::string& signingID) {
        const auto subject = tryRegister(userID, signingID);
        EXPECT_TRUE(subject) << signingID;
        return subject.value_or(NetworkPolicySubject{});
    }
    // Makes the request from the view of the subject's own account, taken anew on each call,
    // because the previous rule may have moved the revision. ASSERT_TRUE leaves just this helper
    // when it fails; the calling test continues.
    void setRule(const NetworkPolicySubject& subject, NetworkAppBlock block) {
        NetworkPolicyRequest request = testing::makeRequest(view(subject.userID), Action::setAppRule, now);
        request.subjectID = subject.id;
        request.block = block;
        ASSERT_TRUE(engine->applyRequest(request, subject.userID, now).accepted);
    }
    // The counterpart of setRule. The subject itself stays registered, but without a rule it can
    // be evicted again.
    void removeRule(const NetworkPolicySubject& subject) {
        NetworkPolicyRequest request = testing::makeRequest(view(subject.userID), Action::removeAppRule, now);
        request.subjectID = subject.id;
        ASSERT_TRUE(engine->applyRequest(request, subject.userID, now).accepted);
    }
    // Sent as user 0. Both providers must have been reported ready before, or the request is
    // refused.
    void isolate() {
        ASSERT_TRUE(engine->applyRequest(testing::makeRequest(view(0), Action::isolate, now), 0, now).accepted);
    }

    std::unique_ptr<NetworkPolicyEngine> engine =
        std::make_unique<NetworkPolicyEngine>(policySubjectLimit, policyRuleLimit, unlimitedChanges);
};

TEST_F(PolicyEngineTest, NewEngineStartsEmptyAtRevisionZero) {
    const NetworkPolicySnapshot s = view();
    EXPECT_EQ(s.sessionID, engine->sessionID());
    EXPECT_EQ(s.revision, 0u);
    EXPECT_EQ(s.heartbeat, now);
    EXPECT_FALSE(s.dataReady || s.packetReady || s.isolated || s.anyRulesActive);
    EXPECT_TRUE(s.rules.empty());
    EXPECT_EQ(s.blockedAttempts, 0u);
    EXPECT_EQ(s.droppedPackets, 0u);
    // A second engine gets a session id of its own, so snapshots of two engines can be told apart
    // even when both are at revision zero.
    EXPECT_NE(NetworkPolicyEngine(policySubjectLimit, policyRuleLimit).sessionID(), engine->sessionID());
}

TEST_F(PolicyEngineTest, OneSubjectPerAccountAndRequirement) {
    const NetworkPolicySubject first = registerApp(501, "com.example.mail");
    EXPECT_EQ(first.userID, 501u);
    EXPECT_EQ(first.name, "Mail Tool");
    EXPECT_EQ(first.signingID, "com.example.mail");
    EXPECT_EQ(first.teamID, "ABCDE12345");

    // Another process of the same app under the same account is the same
    // subject, named after the first sighting.
    NetworkSource otherProcess = makeAppSource(501, "com.example.mail");
    otherProcess.pid = 990;
    otherProcess.executable = "/Users/ann/Apps/Renamed.app/Contents/MacOS/mailtool";
    const auto again = engine->registerSubject(otherProcess, requirementFor("com.example.mail"));
    ASSERT_TRUE(again);
    // Compares the whole subject, so the name must still be the one from the first sighting
    // although the executable path has changed.
    EXPECT_EQ(*again, first);

    // The same signing id and requirement under another account make a separate subject, which
    // keeps one account's rules off another's apps.
    const NetworkPolicySubject otherAccount = registerApp(502, "com.example.mail");
    EXPECT_NE(otherAccount.id, first.id);
    EXPECT_EQ(otherAccount.userID, 502u);
    const NetworkPolicySubject otherApp = registerApp(501, "com.example.browser");
    EXPECT_NE(otherApp.id, first.id);

    NetworkSource noTeam = makeAppSource(501, "com.example.unsigned-team");
    noTeam.teamID.reset();
    // A team id is optional: without one the app still registers, and the subject leaves it
    // absent.
    const auto withoutTeam = engine->registerSubject(noTeam, requirementFor("com.example.unsigned-team"));
    ASSERT_TRUE(withoutTeam);
    EXPECT_FALSE(withoutTeam->teamID);

    EXPECT_EQ(view().revision, 0u);  // registration is not a policy change
}

TEST_F(PolicyEngineTest, RegistrationRefusesUnverifiedOrOversizedIdentities) {
    // Both limits take their last allowed size and refuse one byte more. This two-byte character
    // shows that signing ids are measured in bytes: 513 of them are 1026 bytes and are refused,
    // though a count of characters would stay far below 1024.
    const std::string twoByteChar = "\xC3\xA9";  // é, two UTF-8 bytes
    std::string twoByteID;
    for (int i = 0; i < 512; ++i) twoByteID += twoByteChar;  // 512 characters, 1024 bytes
    const struct {
        const char* name;
        std::function<void(NetworkSource&)> change;
        std::string requirement;
        bool registers;
    } cases[] = {
        {"verified, ordinary", [](NetworkSource&) {}, "req", true},
        {"unverified", [](NetworkSource& s) { s.signatureVerified = false; }, "req", false},
        {"no signing identifier", [](NetworkSource& s) { s.signingID.reset(); }, "req", false},
        {"empty signing identifier", [](NetworkSource& s) { s.signingID = ""; }, "req", false},
        {"signing identifier of 1024 bytes", [](NetworkSource& s) { s.signingID = std::string(1024, 'a'); }, "req",
         true},
        {"signing identifier of 1025 bytes", [](NetworkSource& s) { s.signingID = std::string(1025, 'a'); }, "req",
         false},
        {"1024 bytes in 512 characters", [&](NetworkSource& s) { s.signingID = twoByteID; }, "req", true},
        {"1026 bytes in 513 characters", [&](NetworkSource& s) { s.signingID = twoByteID + twoByteChar; }, "req",
         false},
        {"empty requirement", [](NetworkSource&) {}, "", false},
        {"requirement of 16384 bytes", [](NetworkSource&) {}, std::string(16384, 'r'), true},
        {"requirement of 16385 bytes", [](NetworkSource&) {}, std::string(16385, 'r'), false},
    };
    for (const auto& c : cases) {
        NetworkSource source = makeAppSource(501, "com.example.mail");
        c.change(source);
        // A new engine for each case, so that a subject registered by one row cannot be found
        // again by the next.
        NetworkPolicyEngine fresh(policySubjectLimit, policyRuleLimit);
        const auto subject = fresh.registerSubject(source, c.requirement);
        EXPECT_EQ(subject.has_value(), c.registers) << c.name;
        if (subject) {
            EXPECT_EQ(subject->signingID, *source.signingID) << c.name;
        }
    }
}

// Eviction goes by order of first registration and passes over subjects that have a rule. Looking
// up a known subject does not renew its place, which the counts in this test depend on.
TEST_F(PolicyEngineTest, FullStoreEvictsTheOldestSubjectWithoutARule) {
    engine->setReadiness(true, true);
    std::vector<NetworkPolicySubject> apps;
    for (int i = 0; i < policySubjectLimit; ++i) apps.push_back(registerApp(501, "app" + std::to_string(i)));
    setRule(apps[0], NetworkAppBlock::both);
    setRule(apps[1], NetworkAppBlock::outgoing);
    // Taken after the two rules were set, to show further down that neither registration nor
    // eviction moves it.
    const std::uint64_t revision = view().revision;

    const NetworkPolicySubject fresh = registerApp(501, "fresh");
    // app2 was the oldest without a rule: it is gone, the ruled ones stay.
    EXPECT_EQ(registerApp(501, "app0").id, apps[0].id);
    EXPECT_EQ(registerApp(501, "app1").id, apps[1].id);
    // This finds app3 and leaves it in its old place. Had it moved to the end, the loop below
    // would push out fresh one step too early.
    EXPECT_EQ(registerApp(501, "app3").id, apps[3].id);
    EXPECT_EQ(view().rules.size(), 2u);
    EXPECT_EQ(view().revision, revision);

    // The newcomer went to the end: the remaining old subjects go first.
    for (int i = 0; i < policySubjectLimit - 3; ++i) registerApp(501, "newcomer" + std::to_string(i));
    EXPECT_EQ(registerApp(501, "fresh").id, fresh.id);
    // With the limit called N, the store held app0, app1, the N - 3 apps from app3 on, and fresh.
    // The N - 3 newcomers replaced those apps one for one, so fresh is now the oldest without a
    // rule and this registration evicts it.
    registerApp(501, "one more");
    // Registering again after eviction creates a new subject with a new id; the old id is not
    // reused.
    EXPECT_NE(registerApp(501, "fresh").id, fresh.id);
    EXPECT_EQ(registerApp(501, "app0").id, apps[0].id);

    // An evicted id names nothing any more.
    NetworkPolicyRequest request = testing::makeRequest(view(), Action::setAppRule, now);
    request.subjectID = apps[2].id;
    request.block = NetworkAppBlock::both;
    EXPECT_EQ(engine->applyRequest(request, 501, now).detail, std::string(policyReplySubjectUnavailable));
}

TEST_F(PolicyEngineTest, EvictingAnAccountsLastSubjectDropsItsAttemptCount) {
    // Room for three subjects and one rule, so the fourth registration already evicts and each
    // step can be followed by hand.
    useLimits(3, 1);
    engine->setReadiness(true, true);
    const NetworkPolicySubject a = registerApp(502, "a");
    registerApp(502, "b");
    registerApp(501, "c");
    setRule(a, NetworkAppBlock::both);
    ASSERT_TRUE(engine->shouldBlockFlow(a.id, NetworkFlowDirection::outgoing, true));
    // While a has a rule it cannot be evicted and b would go first. Removing the rule puts a back
    // at the head of the queue, and its counted attempt stays with account 502.
    removeRule(a);
    ASSERT_EQ(view(502).blockedAttempts, 1u);

    registerApp(501, "d");  // evicts a; 502 still has b
    EXPECT_EQ(view(502).blockedAttempts, 1u);
    registerApp(501, "e");  // evicts b, the last subject of 502
    EXPECT_EQ(view(502).blockedAttempts, 0u);
}

TEST_F(PolicyEngineTest, StoreWhoseEverySubjectHasARuleRefusesNewcomers) {
    // Equal limits are allowed, and they let each subject in the store have a rule, which leaves
    // nothing to evict.
    useLimits(2, 2);
    engine->setReadiness(true, true);
    const NetworkPolicySubject a = registerApp(501, "a");
    const NetworkPolicySubject b = registerApp(501, "b");
    setRule(a, NetworkAppBlock::both);
    setRule(b, NetworkAppBlock::both);
    EXPECT_FALSE(tryRegister(501, "c"));
    EXPECT_EQ(registerApp(501, "a").id, a.id);
    EXPECT_EQ(registerApp(501, "b").id, b.id);
    // Once the rules go, the store makes room again.
    engine->setReadiness(false, std::nullopt);
    // The data provider is reported as not ready here, and the app is registered all the same:
    // registration does not wait for readiness.
    EXPECT_TRUE(tryRegister(501, "c"));
}

TEST_F(PolicyEngineTest, FlowVerdictsFollowRuleDirectionAndReadiness) {
    engine->setReadiness(true, true);
    const NetworkPolicySubject in = registerApp(501, "in");
    const NetworkPolicySubject out = registerApp(501, "out");
    const NetworkPolicySubject both = registerApp(502, "both");
    const NetworkPolicySubject none = registerApp(501, "none");
    setRule(in, NetworkAppBlock::incoming);
    setRule(out, NetworkAppBlock::outgoing);
    setRule(both, NetworkAppBlock::both);

    // Covers each block setting against the directions it does and does not include. An app
    // without a rule, an id the engine has never seen and a flow without a subject all pass.
    const struct {
        std::optional<Uuid> subject;
        NetworkFlowDirection direction;
        bool blocked;
    } cases[] = {
        {in.id, NetworkFlowDirection::incoming, true},     {in.id, NetworkFlowDirection::outgoing, false},
        {out.id, NetworkFlowDirection::outgoing, true},    {out.id, NetworkFlowDirection::incoming, false},
        {both.id, NetworkFlowDirection::outgoing, true},   {both.id, NetworkFlowDirection::incoming, true},
        {none.id, NetworkFlowDirection::outgoing, false},  {Uuid::random(), NetworkFlowDirection::outgoing, false},
        {std::nullopt, NetworkFlowDirection::outgoing, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(engine->shouldBlockFlow(c.subject, c.direction, false), c.blocked)
            << (c.subject ? c.subject->text() : "no subject") << " " << rawString(c.direction);
    }
    // Re-evaluations do not count; new flows count for the rule's account.
    EXPECT_EQ(view(501).blockedAttempts, 0u);
    EXPECT_EQ(view(502).blockedAttempts, 0u);
    for (const auto& c : cases) engine->shouldBlockFlow(c.subject, c.direction, true);
    // Of the cases, in blocks once and out blocks once, which gives 2 for account 501; both blocks
    // in two directions, which gives 2 for 502. Flows that pass are not counted.
    EXPECT_EQ(view(501).blockedAttempts, 2u);
    EXPECT_EQ(view(502).blockedAttempts, 2u);
    // Blocked attempts belong to the account of the rule, and user 0 gets no sum of the others.
    // Dropped packets, in contrast, are one total shown to each account.
    EXPECT_EQ(view(0).blockedAttempts, 0u);

    // Readiness reports of true keep the rules in force.
    engine->setReadiness(std::nullopt, true);
    // An empty optional leaves that provider's readiness as it was, so the data provider still
    // counts as ready. The flow is asked about with false, which keeps it out of the count checked
    // later.
    EXPECT_TRUE(engine->shouldBlockFlow(both.id, NetworkFlowDirection::incoming, false));
    // Without the data provider nothing is judged, and its report wiped the rules.
    const std::uint64_t revision = view().revision;
    engine->setReadiness(false, std::nullopt);
    EXPECT_EQ(view().revision, revision + 1);
    // Passed as a new flow, yet it is neither blocked nor counted, so the total for 502 stays at
    // 2.
    EXPECT_FALSE(engine->shouldBlockFlow(both.id, NetworkFlowDirection::incoming, true));
    EXPECT_FALSE(view(502).anyRulesActive);
    EXPECT_EQ(view(502).blockedAttempts, 2u);  // counters survive
    engine->setReadiness(true, std::nullopt);
    // Readiness alone restores nothing: the rule was wiped and would have to be set again.
    EXPECT_FALSE(engine->shouldBlockFlow(both.id, NetworkFlowDirection::incoming, true));
    // Subjects survive the wipe.
    EXPECT_EQ(registerApp(502, "both").id, both.id);
}

TEST_F(PolicyEngineTest, PacketsDropOnlyWhileIsolatedOffLoopback) {
    EXPECT_FALSE(engine->shouldDropPacket(false));
    engine->setReadiness(true, true);
    EXPECT_FALSE(engine->shouldDropPacket(false));  // ready but not isolated
    isolate();
    // The argument says whether the packet is on loopback. Such packets pass even under isolation
    // and do not count, so the two calls after this one make the total of 2.
    EXPECT_FALSE(engine->shouldDropPacket(true));
    EXPECT_TRUE(engine->shouldDropPacket(false));
    EXPECT_TRUE(engine->shouldDropPacket(false));
    EXPECT_EQ(view().droppedPackets, 2u);
    EXPECT_EQ(view(502).droppedPackets, 2u);  // all accounts together

    // Losing the packet provider ends isolation at once, while the drop count stays.
    engine->setReadiness(std::nullopt, false);
    EXPECT_FALSE(view().isolated);
    EXPECT_FALSE(engine->shouldDropPacket(false));
    engine->setReadiness(std::nullopt, true);
    EXPECT_FALSE(engine->shouldDropPacket(false));  // isolation does not come back by itself
    EXPECT_EQ(view().droppedPackets, 2u);
}

TEST_F(PolicyEngineTest, EveryReadinessReportAdvancesTheRevision) {
    engine->setReadiness(true, true);
    setRule(registerApp(501, "a"), NetworkAppBlock::both);
    isolate();
    const std::uint64_t revision = view().revision;

    engine->setReadiness(std::nullopt, true);
    EXPECT_EQ(view().revision, revision + 1);
    EXPECT_EQ(view().rules.size(), 1u);
    EXPECT_TRUE(view().isolated);

    // A report that says nothing about either provider still moves the revision, so a request
    // built before it would be stale.
    engine->setReadiness(std::nullopt, std::nullopt);
    EXPECT_EQ(view().revision, revision + 2);
    EXPECT_TRUE(view().isolated);

    // The rules, the isolation and the data readiness go in one step, hence a single advance. The
    // packet provider was not mentioned and stays ready.
    engine->setReadiness(false, std::nullopt);
    const NetworkPolicySnapshot after = view();
    EXPECT_EQ(after.revision, revision + 3);
    EXPECT_FALSE(after.isolated);
    EXPECT_FALSE(after.anyRulesActive);
    EXPECT_FALSE(after.dataReady);
    EXPECT_TRUE(after.packetReady);
}

TEST_F(PolicyEngineTest, SnapshotShowsTheCallersRulesInTextualIdOrder) {
    engine->setReadiness(true, true);
    std::vector<NetworkPolicySubject> mine;
    for (int i = 0; i < 20; ++i) {
        mine.push_back(registerApp(501, "mine" + std::to_string(i)));
        // Alternates the two settings, so the list is not made of identical rules.
        setRule(mine.back(), i % 2 ? NetworkAppBlock::incoming : NetworkAppBlock::both);
    }
    const NetworkPolicySubject theirs = registerApp(502, "theirs");
    setRule(theirs, NetworkAppBlock::outgoing);

    const NetworkPolicySnapshot s = view(501);
    ASSERT_EQ(s.rules.size(), mine.size());
    std::vector<std::string> texts;
    for (const auto& rule : s.rules) {
        EXPECT_EQ(rule.subject.userID, 501u);
        texts.push_back(rule.subject.id.text());
    }
    // The ids are compared as text, in the same form a reader of the snapshot sees.
    EXPECT_TRUE(std::is_sorted(texts.begin(), texts.end()));
    // Checks the full subject and not just its id, as the snapshot has to name the app by itself.
    EXPECT_EQ(s.rules.front().subject,
              *std::find_if(mine.begin(), mine.end(), [&](const auto& m) { return m.id == s.rules.front().subject.id; }));

    const NetworkPolicySnapshot other = view(503);
    EXPECT_TRUE(other.rules.empty());
    // Account 503 has no rules, yet the flag is set: it speaks for the engine as a whole, while
    // the list holds the caller's own rules.
    EXPECT_TRUE(other.anyRulesActive);
    EXPECT_EQ(other.blockedAttempts, 0u);
    EXPECT_EQ(view(502).rules, (std::vector<NetworkAppRule>{{theirs, NetworkAppBlock::outgoing}}));
}

TEST(PolicyEngineDeathTest, LimitsOutOfOrderStopTheProcess) {
    // The rows break one bound or the other: a rule limit of zero or below, or more rules than
    // subjects. The pair -1, -1 shows that equal limits do not help when they are not positive.
    const struct {
        std::int64_t subjects;
        std::int64_t rules;
    } cases[] = {{0, 0}, {512, 0}, {128, 512}, {-1, -1}, {512, -128}};
    for (const auto& c : cases) {
        // The statement runs in a child process and its error output is matched against the text,
        // so the loop survives each stop and goes on.
        EXPECT_DEATH(NetworkPolicyEngine(c.subjects, c.rules), "0 < ruleLimit <= subjectLimit")
            << c.subjects << ", " << c.rules;
    }
}

TEST(PolicyEngineDeathTest, SnapshotWithoutTheEngineLockStopsTheProcess) {
    NetworkPolicyEngine engine(policySubjectLimit, policyRuleLimit);
    NetworkPolicyEngine other(policySubjectLimit, policyRuleLimit);
    // A lock object that names the right engine is not enough; after unlock it no longer holds
    // anything.
    EXPECT_DEATH(
        {
            auto held = engine.lock();
            held.unlock();
            engine.snapshot(held, 501, now);
        },
        "snapshot needs the policy engine's lock held");
    // Here the lock is held, but it belongs to another engine and so does not protect this one's
    // state.
    EXPECT_DEATH(
        {
            const auto held = other.lock();
            engine.snapshot(held, 501, now);
        },
        "snapshot needs the policy engine's lock held");
}

}  // namespace
}  // namespace lodestar
