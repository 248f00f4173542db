#include <cmath>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "network/network_policy_engine.h"
#include "tests/support/network_builders.h"

namespace lodestar {
namespace {

using Action = NetworkPolicyRequest::Action;
using testing::makeAppSource;
using testing::requirementFor;

// One fixed instant both stamps the requests and judges them, which makes the expiry boundaries
// exact.
constexpr Date now{800'000'000.0};
constexpr std::uint32_t alice = 501;
constexpr std::uint32_t bob = 502;
// User ID 0 is the caller allowed to isolate and restore. It owns no subjects here, so its own
// rule list stays empty.
constexpr std::uint32_t admin = 0;

// An engine with both providers ready, a subject of alice with an incoming
// rule, an unruled subject of alice and a subject of bob with a rule.
struct Scenario {
    NetworkPolicyEngine engine;
    NetworkPolicySubject aliceRuled;
    NetworkPolicySubject aliceFree;
    NetworkPolicySubject bobRuled;

    // Setup spends one accepted change each for alice and bob. A test that passes its own limit
    // has to count those in.
    explicit Scenario(PolicyChangeLimit changeLimit = policyChangeLimitPerAccount)
        : engine(policySubjectLimit, policyRuleLimit, changeLimit) {
        // Must come before the rules: setting one is refused while the data provider is not ready.
        engine.setReadiness(true, true);
        aliceRuled = registerApp(alice, "com.example.ruled");
        aliceFree = registerApp(alice, "com.example.free");
        // Bob's app has the same signing ID as alice's ruled app, so the rows can show that rules
        // belong to an account's subject and not to the signing ID.
        bobRuled = registerApp(bob, "com.example.ruled");
        setRule(aliceRuled, NetworkAppBlock::incoming);
        setRule(bobRuled, NetworkAppBlock::both);
    }
    NetworkPolicySubject registerApp(std::uint32_t userID, const std::string& signingID) {
        // Dereferences the result directly, so the subject store must still have room.
        return *engine.registerSubject(makeAppSource(userID, signingID), requirementFor(signingID));
    }
    // The snapshot call wants proof that the lock is held. The lock ends with this method, so the
    // view is a copy that a later change leaves behind.
    NetworkPolicySnapshot view(std::uint32_t userID) const {
        const auto held = engine.lock();
        return engine.snapshot(held, userID, now);
    }
    void setRule(const NetworkPolicySubject& subject, NetworkAppBlock block) {
        // Takes a new view on each call, since the previous setRule has already advanced the
        // revision.
        NetworkPolicyRequest request = testing::makeRequest(view(subject.userID), Action::setAppRule, now);
        request.subjectID = subject.id;
        request.block = block;
        EXPECT_TRUE(engine.applyRequest(request, subject.userID, now).accepted);
    }
    // A request that passes the staleness checks, for a subject where the action takes one.
    NetworkPolicyRequest request(Action action, std::uint32_t caller, const NetworkPolicySubject& subject,
                                 std::optional<NetworkAppBlock> block = std::nullopt) const {
        NetworkPolicyRequest r = testing::makeRequest(view(caller), action, now);
        // Device-wide actions leave the subject out, which is why callers can pass {} for it.
        if (action == Action::setAppRule || action == Action::removeAppRule) r.subjectID = subject.id;
        r.block = block;
        return r;
    }
};

// One decision. The order is arrange, build the request from the caller's view, shape it, apply
// it, then run effect. Changes to the engine belong in arrange; made in shape, they would come
// after the view and turn the request stale.
struct Row {
    const char* name;
    Action action;
    std::uint32_t caller;
    // Adjusts the scenario before the request is built.
    std::function<void(Scenario&)> arrange;
    // Shapes the request, built from the caller's current view.
    std::function<void(NetworkPolicyRequest&, Scenario&)> shape;
    const char* detail;
    // For accepted rows: what must hold afterwards.
    std::function<void(Scenario&)> effect;
};

void none(Scenario&) {}
void keep(NetworkPolicyRequest&, Scenario&) {}
// This helper and the two below look up the identifier when the row runs, because the scenario
// does not exist yet when the table is built.
void forAliceRuled(NetworkPolicyRequest& r, Scenario& s) { r.subjectID = s.aliceRuled.id; }
void forAliceFree(NetworkPolicyRequest& r, Scenario& s) { r.subjectID = s.aliceFree.id; }
void forBobRuled(NetworkPolicyRequest& r, Scenario& s) { r.subjectID = s.bobRuled.id; }
// Joins a block to one of the subject helpers, so a row can state both in one expression.
auto blocking(NetworkAppBlock block, void (*subject)(NetworkPolicyRequest&, Scenario&)) {
    return [block, subject](NetworkPolicyRequest& r, Scenario& s) {
        subject(r, s);
        r.block = block;
    };
}
// Sets a block as well, so that with a subject of the caller's the expiry is the one thing that
// can be wrong. The default keep suits actions that take no subject.
auto expiringIn(double seconds, void (*subject)(NetworkPolicyRequest&, Scenario&) = keep) {
    return [seconds, subject](NetworkPolicyRequest& r, Scenario& s) {
        subject(r, s);
        r.block = NetworkAppBlock::both;
        // The accepted window begins just after now and includes 30 seconds ahead: offsets of 0.0
        // and 30.001 are stale, 30.0 is accepted.
        r.expiresAt = Date{now.secondsSinceReferenceDate + seconds};
    };
}
// Reports on the data provider alone; the empty optional says nothing about the packet provider.
void dataNotReady(Scenario& s) { s.engine.setReadiness(false, std::nullopt); }
void packetNotReady(Scenario& s) { s.engine.setReadiness(std::nullopt, false); }
// Sends a real request, so it also advances the revision. As an arrange step it runs before the
// row's own request is built, which keeps that one current.
void isolated(Scenario& s) {
    NetworkPolicyRequest r = testing::makeRequest(s.view(admin), Action::isolate, now);
    EXPECT_TRUE(s.engine.applyRequest(r, admin, now).accepted);
}
// Reads the view of the subject's owner, because a view lists only the rules of its own account.
// An empty result means there is no rule.
std::optional<NetworkAppBlock> ruleOf(const Scenario& s, const NetworkPolicySubject& subject) {
    for (const auto& rule : s.view(subject.userID).rules) {
        if (rule.subject.id == subject.id) return rule.block;
    }
    return std::nullopt;
}

const char* const stale = policyReplyStale;
const char* const subject = policyReplySubjectUnavailable;
const char* const rule = policyReplyRuleRefused;
const char* const adminIsolate = policyReplyIsolateNeedsAdministrator;
const char* const ready = policyReplyProvidersNotReady;
const char* const adminRestore = policyReplyRestoreNeedsAdministrator;
// Also marks the rows that must succeed: the test compares a row's detail with this text to choose
// which checks to run.
const char* const accepted = policyReplyAccepted;

// The groups follow the order of the engine's checks, and some rows break two rules at once to pin
// that order. A restore by alice with a foreign session is stale before it is unauthorised; an
// isolate by alice without the packet provider fails on her account; another account's subject
// without a block fails on the subject.
const Row rows[] = {
    // 1-4: staleness, before anything else.
    {"previous session, same revision", Action::setAppRule, alice, none,
     [](NetworkPolicyRequest& r, Scenario& s) {
         // Starts from a request that would be accepted, then spoils the session alone. The
         // revision still matches, so it cannot stand in for the session.
         blocking(NetworkAppBlock::both, forAliceFree)(r, s);
         r.sessionID = Uuid::random();
     },
     stale, nullptr},
    {"revision behind", Action::setAppRule, alice, none,
     [](NetworkPolicyRequest& r, Scenario& s) {
         blocking(NetworkAppBlock::both, forAliceFree)(r, s);
         // Cannot wrap below zero: one readiness report and two rules have brought the revision to
         // 3, so this asks for 2.
         r.expectedRevision -= 1;
     },
     stale, nullptr},
    {"revision ahead", Action::isolate, admin, none,
     [](NetworkPolicyRequest& r, Scenario&) { r.expectedRevision += 1; }, stale, nullptr},
    {"stale outranks the administrator check", Action::restoreAll, alice, none,
     [](NetworkPolicyRequest& r, Scenario&) { r.sessionID = Uuid::random(); }, stale, nullptr},
    {"expires exactly now", Action::setAppRule, alice, none, expiringIn(0.0, forAliceFree), stale, nullptr},
    {"expired a second ago", Action::setAppRule, alice, none, expiringIn(-1.0, forAliceFree), stale, nullptr},
    {"expires 30.001 s ahead", Action::setAppRule, alice, none, expiringIn(30.001, forAliceFree), stale, nullptr},
    {"expires far ahead", Action::restoreAll, admin, none, expiringIn(86400.0), stale, nullptr},
    {"expires exactly 30 s ahead", Action::setAppRule, alice, none, expiringIn(30.0, forAliceFree), accepted,
     [](Scenario& s) { EXPECT_EQ(ruleOf(s, s.aliceFree), NetworkAppBlock::both); }},
    // 5-7: the subject must be the caller's and the data provider ready.
    {"set while the data provider is not ready", Action::setAppRule, alice, dataNotReady,
     blocking(NetworkAppBlock::both, forAliceFree), subject, nullptr},
    {"remove while the data provider is not ready", Action::removeAppRule, alice, dataNotReady, forAliceFree,
     subject, nullptr},
    {"set without a subject", Action::setAppRule, alice, none,
     [](NetworkPolicyRequest& r, Scenario&) { r.block = NetworkAppBlock::both; }, subject, nullptr},
    {"remove without a subject", Action::removeAppRule, alice, none, keep, subject, nullptr},
    {"set for another account's subject", Action::setAppRule, alice, none,
     blocking(NetworkAppBlock::outgoing, forBobRuled), subject, nullptr},
    {"administrator sets for another account's subject", Action::setAppRule, admin, none,
     blocking(NetworkAppBlock::outgoing, forBobRuled), subject, nullptr},
    {"remove another account's rule", Action::removeAppRule, alice, none, forBobRuled, subject, nullptr},
    {"administrator removes another account's rule", Action::removeAppRule, admin, none, forBobRuled, subject,
     nullptr},
    {"subject never seen", Action::setAppRule, alice, none,
     [](NetworkPolicyRequest& r, Scenario&) {
         // The block is present, so the unknown identifier is what gets refused.
         r.subjectID = Uuid::random();
         r.block = NetworkAppBlock::both;
     },
     subject, nullptr},
    {"another account's subject without block", Action::setAppRule, alice, none, forBobRuled, subject, nullptr},
    // 8: remove.
    {"remove a rule", Action::removeAppRule, alice, none, forAliceRuled, accepted,
     [](Scenario& s) {
         EXPECT_FALSE(ruleOf(s, s.aliceRuled));
         // Bob's rule survives although his app has the same signing ID as the one just cleared.
         EXPECT_TRUE(ruleOf(s, s.bobRuled));
     }},
    {"remove where there is no rule", Action::removeAppRule, alice, none, forAliceFree, accepted,
     [](Scenario& s) { EXPECT_EQ(s.view(alice).rules.size(), 1u); }},
    {"remove ignores a block", Action::removeAppRule, alice, none, blocking(NetworkAppBlock::outgoing, forAliceRuled),
     accepted, [](Scenario& s) { EXPECT_FALSE(ruleOf(s, s.aliceRuled)); }},
    // 9-11: set.
    {"set without block", Action::setAppRule, alice, none, forAliceFree, rule, nullptr},
    {"set a new rule", Action::setAppRule, alice, none, blocking(NetworkAppBlock::outgoing, forAliceFree), accepted,
     [](Scenario& s) {
         EXPECT_EQ(ruleOf(s, s.aliceFree), NetworkAppBlock::outgoing);
         // The rule governs verdicts at once, with no further step. Passing false asks for the
         // verdict without counting a blocked attempt.
         EXPECT_TRUE(s.engine.shouldBlockFlow(s.aliceFree.id, NetworkFlowDirection::outgoing, false));
     }},
    {"replace a rule", Action::setAppRule, alice, none, blocking(NetworkAppBlock::both, forAliceRuled), accepted,
     [](Scenario& s) { EXPECT_EQ(ruleOf(s, s.aliceRuled), NetworkAppBlock::both); }},
    {"set the same rule again", Action::setAppRule, alice, none, blocking(NetworkAppBlock::incoming, forAliceRuled),
     accepted, [](Scenario& s) { EXPECT_EQ(ruleOf(s, s.aliceRuled), NetworkAppBlock::incoming); }},
    // 12-14: isolate.
    {"isolate by a user", Action::isolate, alice, none, keep, adminIsolate, nullptr},
    {"isolate by a user while not ready", Action::isolate, alice, packetNotReady, keep, adminIsolate, nullptr},
    {"isolate with both providers ready", Action::isolate, admin, none, keep, accepted,
     [](Scenario& s) {
         // Isolation covers the whole device, so it shows in alice's view although the
         // administrator set it.
         EXPECT_TRUE(s.view(alice).isolated);
         EXPECT_TRUE(s.engine.shouldDropPacket(false));
     }},
    {"isolate when already isolated", Action::isolate, admin, isolated, keep, accepted,
     [](Scenario& s) { EXPECT_TRUE(s.view(admin).isolated); }},
    {"isolate ignores subject and block", Action::isolate, admin, none, blocking(NetworkAppBlock::both, forBobRuled),
     accepted, [](Scenario& s) { EXPECT_EQ(ruleOf(s, s.bobRuled), NetworkAppBlock::both); }},
    {"isolate without the packet provider", Action::isolate, admin, packetNotReady, keep, ready, nullptr},
    {"isolate without the data provider", Action::isolate, admin, dataNotReady, keep, ready, nullptr},
    // 15-16: restore.
    {"restore by a user", Action::restoreAll, alice, isolated, keep, adminRestore, nullptr},
    {"restore everything", Action::restoreAll, admin, isolated, keep, accepted,
     [](Scenario& s) {
         // Restoring clears isolation and the rules of all accounts. Bob's rule blocked both
         // directions before, so the outgoing flow checked below is let through because the rule
         // is gone.
         EXPECT_FALSE(s.view(bob).anyRulesActive);
         EXPECT_FALSE(s.view(admin).isolated);
         EXPECT_FALSE(s.engine.shouldDropPacket(false));
         EXPECT_FALSE(s.engine.shouldBlockFlow(s.bobRuled.id, NetworkFlowDirection::outgoing, false));
     }},
    {"restore while a provider is not ready", Action::restoreAll, admin, packetNotReady, keep, accepted,
     [](Scenario& s) { EXPECT_FALSE(s.view(admin).anyRulesActive); }},
    {"restore with nothing set", Action::restoreAll, admin,
     [](Scenario& s) {
         // The first restore empties the policy, so the row's own restore has nothing left to
         // clear. It is still accepted and still advances the revision.
         NetworkPolicyRequest r = testing::makeRequest(s.view(admin), Action::restoreAll, now);
         EXPECT_TRUE(s.engine.applyRequest(r, admin, now).accepted);
     },
     keep, accepted, [](Scenario& s) { EXPECT_FALSE(s.view(admin).anyRulesActive); }},
};

TEST(PolicyRequests, DecisionRowsInOrder) {
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A new engine for each row keeps rules, revision and spent changes from carrying over.
        Scenario s;
        row.arrange(s);
        // Comes after arrange, so the request carries the revision that arrange left behind.
        NetworkPolicyRequest request = testing::makeRequest(s.view(row.caller), row.action, now);
        row.shape(request, s);
        // All three accounts are recorded because a refused request must leave the others' views
        // unchanged too, not just the caller's.
        const NetworkPolicySnapshot before[] = {s.view(alice), s.view(bob), s.view(admin)};

        const NetworkPolicyReply reply = s.engine.applyRequest(request, row.caller, now);
        EXPECT_EQ(reply.requestID, request.id);
        EXPECT_EQ(reply.detail, row.detail);
        // Goes through string_view to compare the characters; two plain pointers would be compared
        // by address.
        const bool isAccepted = std::string_view(row.detail) == accepted;
        EXPECT_EQ(reply.accepted, isAccepted);
        // The reply shows the caller's state right after, stamped now.
        EXPECT_EQ(reply.policy, s.view(row.caller));
        EXPECT_EQ(reply.policy.heartbeat, now);
        if (isAccepted) {
            // Alice's earlier view serves for any caller, since the revision is common to all
            // accounts.
            EXPECT_EQ(reply.policy.revision, before[0].revision + 1);
            // Reached for accepted rows alone. Refused rows hold an empty function, and calling
            // that would throw.
            row.effect(s);
        } else {
            // A refusal changes nothing, the revision included.
            EXPECT_EQ(s.view(alice), before[0]);
            EXPECT_EQ(s.view(bob), before[1]);
            EXPECT_EQ(s.view(admin), before[2]);
        }
    }
}

TEST(PolicyRequests, TwoRequestsFromOneSnapshotOnlyTheFirstApplies) {
    Scenario s;
    // Both requests come from this one view. They concern different apps and do not conflict, yet
    // the second is refused: the revision guards the policy as a whole, not single rules.
    const NetworkPolicySnapshot seen = s.view(alice);
    NetworkPolicyRequest first = testing::makeRequest(seen, Action::setAppRule, now);
    first.subjectID = s.aliceFree.id;
    first.block = NetworkAppBlock::both;
    NetworkPolicyRequest second = testing::makeRequest(seen, Action::removeAppRule, now);
    second.subjectID = s.aliceRuled.id;

    const NetworkPolicyReply one = s.engine.applyRequest(first, alice, now);
    ASSERT_TRUE(one.accepted);
    EXPECT_EQ(one.policy.revision, seen.revision + 1);
    const NetworkPolicyReply two = s.engine.applyRequest(second, alice, now);
    EXPECT_FALSE(two.accepted);
    EXPECT_EQ(two.detail, stale);
    // The refusal carries the current revision, which is what the sender needs to try again.
    EXPECT_EQ(two.policy.revision, seen.revision + 1);
    EXPECT_TRUE(ruleOf(s, s.aliceRuled));

    // Rebuilt from the reply's snapshot, it goes through.
    second.expectedRevision = two.policy.revision;
    // Session and expiry were still good, so renewing the revision was enough.
    EXPECT_TRUE(s.engine.applyRequest(second, alice, now).accepted);
}

TEST(PolicyRequests, ProviderRestartVoidsRequestsBuiltBeforeIt) {
    Scenario s;
    NetworkPolicyRequest request = s.request(Action::setAppRule, alice, s.aliceFree, NetworkAppBlock::both);
    // The packet provider was ready already, so no readiness value changes, yet the report alone
    // advances the revision. It voids even an app rule request, which does not depend on that
    // provider.
    s.engine.setReadiness(std::nullopt, true);
    EXPECT_EQ(s.engine.applyRequest(request, alice, now).detail, stale);
}

TEST(PolicyRequests, RuleLimitRefusesNewRulesButAllowsReplacing) {
    // Holds two rules already; filling the store at one instant takes more
    // changes than an account may make at once.
    Scenario s(PolicyChangeLimit{1, 1000});
    // Kept so that one filled rule can be replaced later and another removed.
    std::vector<NetworkPolicySubject> more;
    // Counts both accounts because they share one limit. It starts from the two rules of the setup
    // and stops when the total reaches policyRuleLimit.
    for (int i = 0; static_cast<std::int64_t>(s.view(alice).rules.size() + s.view(bob).rules.size()) < policyRuleLimit;
         ++i) {
        more.push_back(s.registerApp(alice, "app" + std::to_string(i)));
        s.setRule(more.back(), NetworkAppBlock::both);
    }
    // Registering still works with the rule store full, since subjects have a limit of their own.
    const NetworkPolicySubject extra = s.registerApp(alice, "extra");
    NetworkPolicyReply refused =
        s.engine.applyRequest(s.request(Action::setAppRule, alice, extra, NetworkAppBlock::both), alice, now);
    EXPECT_FALSE(refused.accepted);
    EXPECT_EQ(refused.detail, rule);
    // Another account finds the store full too.
    const NetworkPolicySubject bobsExtra = s.registerApp(bob, "extra");
    // Bob has a single rule himself, so this refusal comes from the shared total and not from a
    // share per account.
    EXPECT_EQ(s.engine.applyRequest(s.request(Action::setAppRule, bob, bobsExtra, NetworkAppBlock::both), bob, now)
                  .detail,
              rule);

    // Replacing keeps the total at the limit, so a full store does not stand in its way.
    const NetworkPolicyReply replaced = s.engine.applyRequest(
        s.request(Action::setAppRule, alice, more.front(), NetworkAppBlock::outgoing), alice, now);
    EXPECT_TRUE(replaced.accepted);
    EXPECT_EQ(ruleOf(s, more.front()), NetworkAppBlock::outgoing);

    // Removing one makes room for the new one.
    ASSERT_TRUE(s.engine.applyRequest(s.request(Action::removeAppRule, alice, more.back()), alice, now).accepted);
    // The request refused earlier for lack of room now succeeds with the same subject and block.
    EXPECT_TRUE(
        s.engine.applyRequest(s.request(Action::setAppRule, alice, extra, NetworkAppBlock::both), alice, now).accepted);
}

TEST(PolicyRequests, ReplyListsOnlyTheCallersRules) {
    Scenario s;
    const NetworkPolicyReply reply =
        s.engine.applyRequest(s.request(Action::setAppRule, alice, s.aliceFree, NetworkAppBlock::both), alice, now);
    ASSERT_TRUE(reply.accepted);
    // The rule from the setup and the one just added; bob's is left out.
    ASSERT_EQ(reply.policy.rules.size(), 2u);
    for (const auto& r : reply.policy.rules) EXPECT_EQ(r.subject.userID, alice);

    const NetworkPolicyReply adminReply = s.engine.applyRequest(s.request(Action::isolate, admin, {}), admin, now);
    // The administrator owns no rules, so the list is empty, while the flag still tells that other
    // accounts have some.
    EXPECT_TRUE(adminReply.policy.rules.empty());
    EXPECT_TRUE(adminReply.policy.anyRulesActive);
    EXPECT_TRUE(adminReply.policy.isolated);
}

// Each account has its own allowance of accepted changes: spent, its
// requests are refused with their own text and change nothing, while other
// accounts go on; it comes back at the steady rate.
TEST(PolicyRequests, AnAccountPastItsChangeLimitIsRefusedAndOthersAreNot) {
    Scenario s(PolicyChangeLimit{5, 4});  // alice spent one on her rule already
    // Flips the rule of one subject at the given date, so repeated calls are real changes and each
    // is built from the current revision.
    const auto toggle = [&](std::uint32_t caller, const NetworkPolicySubject& subject, Date at) {
        // The inner function ends the hold on the lock before s.request takes the lock again
        // through view.
        const bool ruled = [&] {
            const auto held = s.engine.lock();
            for (const auto& r : s.engine.snapshot(held, caller, at).rules) {
                if (r.subject.id == subject.id) return true;
            }
            return false;
        }();
        NetworkPolicyRequest r = s.request(ruled ? Action::removeAppRule : Action::setAppRule, caller, subject,
                                           ruled ? std::nullopt : std::optional(NetworkAppBlock::both));
        // The request was stamped from now, so its expiry is moved to 10 seconds after the date it
        // is judged at. Without that, the step back by an hour would put the expiry far beyond the
        // 30 second window.
        r.expiresAt = Date{at.secondsSinceReferenceDate + 10.0};
        return s.engine.applyRequest(r, caller, at);
    };
    // The burst is four and setup took one, so these three empty alice's allowance. They set,
    // remove and set again, which leaves the rule in place.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(toggle(alice, s.aliceFree, now).accepted) << i;
    const std::uint64_t revision = s.view(alice).revision;
    const NetworkPolicyReply refused = toggle(alice, s.aliceFree, now);
    EXPECT_FALSE(refused.accepted);
    EXPECT_STREQ(refused.detail.c_str(), policyReplyTooManyChanges);
    EXPECT_EQ(refused.policy.revision, revision);
    // Refused before any other check: even a stale request gets this text.
    NetworkPolicyRequest staleRequest = s.request(Action::removeAppRule, alice, s.aliceRuled);
    // Stale on its own account, so the text in the reply shows which check comes first.
    staleRequest.expectedRevision = revision + 7;
    EXPECT_STREQ(s.engine.applyRequest(staleRequest, alice, now).detail.c_str(), policyReplyTooManyChanges);

    // Bob has used one change in setup and the administrator none, so both still have an allowance
    // at the same instant.
    EXPECT_TRUE(toggle(bob, s.bobRuled, now).accepted);
    EXPECT_TRUE(s.engine.applyRequest(s.request(Action::isolate, admin, {}), admin, now).accepted);

    const Date later{now.secondsSinceReferenceDate + 0.2};  // one change back at 5 a second
    EXPECT_TRUE(toggle(alice, s.aliceFree, later).accepted);
    // The one change regained in 0.2 seconds has just been spent, and no time has passed since.
    EXPECT_FALSE(toggle(alice, s.aliceFree, later).accepted);

    // The clock steps back an hour: nothing is refilled by it, and refilling
    // goes on from the new time instead of waiting an hour; a date that is
    // not a number refills nothing and spoils nothing.
    const Date stepped{later.secondsSinceReferenceDate - 3600};
    EXPECT_FALSE(toggle(alice, s.aliceFree, stepped).accepted);
    EXPECT_FALSE(toggle(alice, s.aliceFree, Date{std::nan("")}).accepted);
    // Counts 0.2 seconds from the stepped time, although a date that is not a number came in
    // between: 0.2 times 5 gives back one change.
    EXPECT_TRUE(toggle(alice, s.aliceFree, Date{stepped.secondsSinceReferenceDate + 0.2}).accepted);
}

// One account changing its own rule as fast as it can, between the
// administrator's every snapshot and request: once its allowance is spent
// it gets a change through only now and then, so the administrator's
// request, rebuilt from a fresh snapshot as the console does, gets through.
TEST(PolicyRequests, ChurnByOneAccountDoesNotKeepTheAdministratorStale) {
    // Uses the default limit, so this holds for the allowance that accounts get in practice.
    Scenario s;
    std::uint64_t churned = 0;
    for (int round = 0; round < 20; ++round) {
        // Twenty rounds a quarter of a second apart run from 0 to 4.75 seconds. At five a second
        // alice regains about 1.25 changes from one round to the next.
        const Date at{now.secondsSinceReferenceDate + 0.25 * round};
        const auto churn = [&] {
            for (int i = 0; i < 100; ++i) {
                // Built from a fresh view each time, so alice's requests are not refused as stale.
                // Removing an absent rule is accepted too, so either action spends a change
                // whenever one is left.
                NetworkPolicyRequest r =
                    s.request(i % 2 == 0 ? Action::removeAppRule : Action::setAppRule, alice, s.aliceFree,
                              i % 2 == 0 ? std::nullopt : std::optional(NetworkAppBlock::both));
                r.expiresAt = Date{at.secondsSinceReferenceDate + 10.0};
                churned += s.engine.applyRequest(r, alice, at).accepted ? 1 : 0;
            }
        };
        NetworkPolicyReply reply;
        // All attempts of a round share one date, so nothing is refilled between them. The first
        // churn uses up what alice has, and a later attempt then meets no new change.
        for (int attempt = 0; attempt < 3 && !reply.accepted; ++attempt) {
            // Built before the churn on purpose: any change alice gets through in between makes
            // this request stale.
            NetworkPolicyRequest r = s.request(round % 2 == 0 ? Action::isolate : Action::restoreAll, admin, {});
            r.expiresAt = Date{at.secondsSinceReferenceDate + 10.0};
            churn();
            reply = s.engine.applyRequest(r, admin, at);
            if (!reply.accepted) {
                // Being overtaken is the one refusal allowed here. The administrator's own
                // allowance must not run out, and the providers stay ready throughout.
                EXPECT_EQ(reply.detail, policyReplyStale);
            }
        }
        EXPECT_TRUE(reply.accepted) << round << ": " << reply.detail;
    }
    // Five seconds at five a second, on top of the burst.
    EXPECT_LE(churned, static_cast<std::uint64_t>(policyChangeLimitPerAccount.burst + 5 * 5 + 1));
}

// What each change does to its account's protection decides what must be
// authorised; a change the allowance leaves out is refused with its own text
// and changes nothing, while a request refused anyway keeps its own reason.
TEST(PolicyRequests, AChangeIsAuthorisedByWhatItLoosens) {
    using Kind = PolicyChangeKind;
    struct Case {
        const char* name;
        Action action;
        std::uint32_t caller;
        std::function<const NetworkPolicySubject&(Scenario&)> subject;
        std::optional<NetworkAppBlock> block;
        Kind kind;
        const char* refusedAnywayWith = nullptr;  // a row before authorisation refuses it
    };
    const auto ruled = [](Scenario& s) -> const NetworkPolicySubject& { return s.aliceRuled; };
    const auto free = [](Scenario& s) -> const NetworkPolicySubject& { return s.aliceFree; };
    const auto bobs = [](Scenario& s) -> const NetworkPolicySubject& { return s.bobRuled; };
    const Case cases[] = {
        {"a new block", Action::setAppRule, alice, free, NetworkAppBlock::outgoing, Kind::tightening},
        {"a widened block", Action::setAppRule, alice, ruled, NetworkAppBlock::both, Kind::tightening},
        {"the same block again", Action::setAppRule, alice, ruled, NetworkAppBlock::incoming, Kind::tightening},
        {"removing no rule", Action::removeAppRule, alice, free, std::nullopt, Kind::tightening},
        {"the block turned to the other direction", Action::setAppRule, alice, ruled, NetworkAppBlock::outgoing,
         Kind::loosening},
        {"a narrowed block", Action::setAppRule, bob, bobs, NetworkAppBlock::outgoing, Kind::loosening},
        {"an unblock", Action::removeAppRule, alice, ruled, std::nullopt, Kind::loosening},
        {"another account's subject", Action::removeAppRule, alice, bobs, std::nullopt, Kind::none,
         policyReplySubjectUnavailable},
        {"a rule without a block", Action::setAppRule, alice, ruled, std::nullopt, Kind::none, policyReplyRuleRefused},
        {"isolation by an account", Action::isolate, alice, free, std::nullopt, Kind::none,
         policyReplyIsolateNeedsAdministrator},
        {"isolation by the administrator", Action::isolate, admin, free, std::nullopt, Kind::none},
        {"restoring by the administrator", Action::restoreAll, admin, free, std::nullopt, Kind::none},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const PolicyChangeAllowance allowed : {PolicyChangeAllowance{true, false}, PolicyChangeAllowance{false, false}}) {
            Scenario s;
            const NetworkPolicyRequest request = s.request(c.action, c.caller, c.subject(s), c.block);
            EXPECT_EQ(s.engine.changeKind(request, c.caller, now), c.kind);
            const NetworkPolicySnapshot before[] = {s.view(alice), s.view(bob)};
            const NetworkPolicyReply reply = s.engine.applyRequest(request, c.caller, now, allowed);
            const bool permitted = c.kind == Kind::none || (c.kind == Kind::tightening ? allowed.tightening
                                                                                       : allowed.loosening);
            if (c.refusedAnywayWith != nullptr) {
                EXPECT_EQ(reply.detail, c.refusedAnywayWith);
            } else if (permitted) {
                EXPECT_TRUE(reply.accepted) << reply.detail;
            } else {
                EXPECT_FALSE(reply.accepted);
                EXPECT_EQ(reply.detail, policyReplyNotAuthorized);
            }
            if (!reply.accepted) {
                EXPECT_EQ(s.view(alice), before[0]);
                EXPECT_EQ(s.view(bob), before[1]);
            }
        }
    }
}

// The administrator's own rules are never put to anyone, and a stale request
// is refused as stale before anything would be asked.
TEST(PolicyRequests, TheAdministratorAndAStaleRequestNeedNoAuthorisation) {
    Scenario s;
    const NetworkPolicySubject rootApp = s.registerApp(admin, "com.example.root");
    s.setRule(rootApp, NetworkAppBlock::both);
    const NetworkPolicyRequest unblock = s.request(Action::removeAppRule, admin, rootApp);
    EXPECT_EQ(s.engine.changeKind(unblock, admin, now), PolicyChangeKind::none);

    NetworkPolicyRequest stale = s.request(Action::removeAppRule, alice, s.aliceRuled);
    stale.expectedRevision += 1;
    EXPECT_EQ(s.engine.changeKind(stale, alice, now), PolicyChangeKind::none);
    EXPECT_EQ(s.engine.applyRequest(stale, alice, now, {false, false}).detail, policyReplyStale);
}

}  // namespace
}  // namespace lodestar
