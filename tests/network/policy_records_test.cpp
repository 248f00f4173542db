/*
 * Pins the JSON form of the network policy records in both directions. Encoding tests compare the
 * output with a golden file, a set of keys or a fragment of text, then send the record through a
 * round trip. Decoding tests copy one valid request, change it, dump it to text and decode that,
 * so a refusal can be traced to the change made. A separate table fixes which flow directions a
 * block covers.
 */
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/record_testing.h"

#include "network/network_records.h"
#include "network/network_policy_engine.h"
#include "network/policy_records.h"

namespace lodestar {
namespace {

using testing::expectRoundTrip;
using testing::golden;
using testing::keysOf;

// Leaves teamID unset, so the key test can see that an absent team is omitted.
NetworkPolicySubject mailSubject() {
    NetworkPolicySubject subject;
    subject.id = *Uuid::parse("0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D");
    subject.userID = 501;
    subject.name = "Mail Tool";
    subject.signingID = "com.example.mail";
    return subject;
}

TEST(PolicyRecords, ReplyMatchesGoldenForm) {
    NetworkPolicyReply reply;
    // The identifiers are fixed because the output is compared with a stored file; random ones
    // would differ on each run.
    reply.requestID = *Uuid::parse("11111111-2222-4333-8444-555555555555");
    reply.accepted = true;
    reply.detail = policyReplyAccepted;
    reply.policy.sessionID = *Uuid::parse("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee");
    // The largest 64-bit value. Passing through a double on the way would round it up to
    // 18446744073709551616.
    reply.policy.revision = 18446744073709551615ull;
    // Negative and fractional, so the sign and the fraction both have to survive. The value is
    // exact in binary, which keeps rounding out of the golden text.
    reply.policy.heartbeat = Date{-1.25};
    reply.policy.dataReady = true;
    reply.policy.anyRulesActive = true;
    reply.policy.rules = {NetworkAppRule{mailSubject(), NetworkAppBlock::both}};
    reply.policy.blockedAttempts = 3;
    EXPECT_EQ(encodeJson(reply), golden("network", "policy_reply.json"));
    expectRoundTrip(reply);
}

TEST(PolicyRecords, OptionalMembersAreOmittedAndRulesAlwaysWritten) {
    // The exact set is compared, so an extra key such as a null teamID would fail too.
    EXPECT_EQ(keysOf(encodeJson(mailSubject())), (std::set<std::string>{"id", "userID", "name", "signingID"}));
    NetworkPolicySubject withTeam = mailSubject();
    withTeam.teamID = "ABCDE12345";
    expectRoundTrip(withTeam);

    NetworkPolicySnapshot empty;
    empty.sessionID = Uuid::random();
    // Set although the rule list is empty. That is a real state, since the list holds the caller's
    // rules while the flag also covers other accounts, so decoding must not derive one from the
    // other.
    empty.anyRulesActive = true;
    const std::string json = encodeJson(empty);
    // A reader can count on the list and the counter being present: empty and zero are written
    // out, not dropped.
    EXPECT_NE(json.find(R"("rules":[])"), std::string::npos);
    EXPECT_NE(json.find(R"("blockedAttempts":0)"), std::string::npos);
    expectRoundTrip(empty);

    NetworkPolicyRequest request;
    request.id = Uuid::random();
    request.sessionID = Uuid::random();
    request.expectedRevision = 2;
    request.action = NetworkPolicyRequest::Action::restoreAll;
    // expiresAt appears although it was not assigned here, while the unset subjectID and block
    // leave no key behind.
    EXPECT_EQ(keysOf(encodeJson(request)),
              (std::set<std::string>{"id", "sessionID", "expectedRevision", "expiresAt", "action"}));
    expectRoundTrip(request);
    // The same request now carries both optional members, so the second round trip covers them as
    // well.
    request.action = NetworkPolicyRequest::Action::setAppRule;
    request.subjectID = Uuid::random();
    request.block = NetworkAppBlock::incoming;
    expectRoundTrip(request);
}

TEST(PolicyRecords, BlockCoversItsOwnDirectionOrBoth) {
    // Each block value listed is paired with both directions, so a one-way block is also shown to
    // let the opposite direction through.
    const struct {
        NetworkAppBlock block;
        NetworkFlowDirection direction;
        bool covered;
    } cases[] = {
        {NetworkAppBlock::both, NetworkFlowDirection::outgoing, true},
        {NetworkAppBlock::both, NetworkFlowDirection::incoming, true},
        {NetworkAppBlock::outgoing, NetworkFlowDirection::outgoing, true},
        {NetworkAppBlock::outgoing, NetworkFlowDirection::incoming, false},
        {NetworkAppBlock::incoming, NetworkFlowDirection::incoming, true},
        {NetworkAppBlock::incoming, NetworkFlowDirection::outgoing, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(covers(c.block, c.direction), c.covered) << rawString(c.block) << " " << rawString(c.direction);
    }
}

// A request as the app would send it; each case changes one thing.
class PolicyRequestDecoding : public ::testing::Test {
protected:
    // Differs from what text() prints in one respect: subjectID is in lower case, which lets a
    // test see how the case is handled.
    JsonValue valid = JsonValue::parse(R"({
        "id": "C0FFEE00-1111-4222-8333-444455556666",
        "sessionID": "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D",
        "expectedRevision": 12,
        "expiresAt": 800000020.5,
        "action": "setAppRule",
        "subjectID": "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee",
        "block": "outgoing"
    })");

    // Works on a copy, so cases cannot affect each other. Decoding the dumped text takes the case
    // through the parser too, and a change may replace the whole value, as the array case does.
    Decoded<NetworkPolicyRequest> decodeWith(const std::function<void(JsonValue&)>& change) const {
        JsonValue json = valid;
        change(json);
        return decodeJson<NetworkPolicyRequest>(json.dump());
    }
};

TEST_F(PolicyRequestDecoding, ValidRequestReadsEveryMember) {
    const auto decoded = decodeWith([](JsonValue&) {});
    ASSERT_TRUE(decoded.ok()) << decoded.error();
    const NetworkPolicyRequest& r = decoded.value();
    EXPECT_EQ(r.id.text(), "C0FFEE00-1111-4222-8333-444455556666");
    EXPECT_EQ(r.expectedRevision, 12u);
    EXPECT_EQ(r.expiresAt, Date{800'000'020.5});
    EXPECT_EQ(r.action, NetworkPolicyRequest::Action::setAppRule);
    ASSERT_TRUE(r.subjectID);
    // Identifiers are read in either case and written in upper case.
    EXPECT_EQ(r.subjectID->text(), "AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE");
    EXPECT_EQ(r.block, NetworkAppBlock::outgoing);

    // The top of the accepted range, read without loss; the table of broken requests holds its
    // counterpart, 2 to the power of 64.
    const auto largest = decodeWith([](JsonValue& j) { j["expectedRevision"] = 18446744073709551615ull; });
    ASSERT_TRUE(largest.ok()) << largest.error();
    EXPECT_EQ(largest.value().expectedRevision, 18446744073709551615ull);
}

TEST_F(PolicyRequestDecoding, DeviceWideActionsNeedNoSubjectOrBlock) {
    const auto missing = decodeWith([](JsonValue& j) {
        j["action"] = "isolate";
        j.erase("subjectID");
        j.erase("block");
    });
    // An explicit null must mean the same as a missing key, so both variants are decoded and
    // compared as whole records.
    const auto nulls = decodeWith([](JsonValue& j) {
        j["action"] = "isolate";
        j["subjectID"] = nullptr;
        j["block"] = nullptr;
    });
    ASSERT_TRUE(missing.ok()) << missing.error();
    ASSERT_TRUE(nulls.ok()) << nulls.error();
    EXPECT_FALSE(missing.value().subjectID);
    EXPECT_FALSE(missing.value().block);
    EXPECT_EQ(missing.value(), nulls.value());
}

TEST_F(PolicyRequestDecoding, BrokenRequestsFailWhole) {
    // These refusals mean something because the unchanged request decodes. Action and block names
    // must match in case, and a revision must be a whole number from 0 to 18446744073709551615.
    // The sessionID row keeps all 32 hexadecimal digits and drops just the hyphens, so the hyphens
    // are required.
    const struct {
        const char* name;
        std::function<void(JsonValue&)> change;
    } cases[] = {
        {"action missing", [](JsonValue& j) { j.erase("action"); }},
        {"action null", [](JsonValue& j) { j["action"] = nullptr; }},
        {"action in another case", [](JsonValue& j) { j["action"] = "SetAppRule"; }},
        {"action all lower case", [](JsonValue& j) { j["action"] = "setapprule"; }},
        {"unknown action", [](JsonValue& j) { j["action"] = "allowAll"; }},
        {"block in another case", [](JsonValue& j) { j["block"] = "Both"; }},
        {"unknown block", [](JsonValue& j) { j["block"] = "none"; }},
        {"block not a string", [](JsonValue& j) { j["block"] = true; }},
        {"revision negative", [](JsonValue& j) { j["expectedRevision"] = -1; }},
        {"revision fractional", [](JsonValue& j) { j["expectedRevision"] = 12.5; }},
        {"revision as text", [](JsonValue& j) { j["expectedRevision"] = "12"; }},
        {"revision beyond 64 bits", [](JsonValue& j) { j["expectedRevision"] = 18446744073709551616.0; }},
        {"revision missing", [](JsonValue& j) { j.erase("expectedRevision"); }},
        {"expiresAt missing", [](JsonValue& j) { j.erase("expiresAt"); }},
        {"expiresAt as text", [](JsonValue& j) { j["expiresAt"] = "soon"; }},
        {"sessionID not a UUID", [](JsonValue& j) { j["sessionID"] = "0A1B2C3D4E5F4A6B8C7D9E0F1A2B3C4D"; }},
        {"id missing", [](JsonValue& j) { j.erase("id"); }},
        {"subjectID not a UUID", [](JsonValue& j) { j["subjectID"] = "mail"; }},
        {"not an object", [](JsonValue& j) { j = JsonValue::array(); }},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(decodeWith(c.change).ok()) << c.name;
    }
    // Text that is no JSON at all gives a failed result, like a bad member does.
    EXPECT_FALSE(decodeJson<NetworkPolicyRequest>("").ok());
    // The byte 0xFF cannot occur in valid UTF-8, so this fails on the encoding of the string.
    EXPECT_FALSE(decodeJson<NetworkPolicyRequest>("{\"id\":\"\xff\"}").ok());
}

}  // namespace
}  // namespace lodestar
