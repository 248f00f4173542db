/*
 * Drives the packet side of the network filter from outside: the tests start and stop its
 * providers through NetworkRuntime, deliver packets by interface type and read the outcome back
 * from policy views. Dropping needs isolation, and isolation needs both providers started before
 * the request is made. Readiness, isolation and the revision are shared between accounts, so a
 * change made under one user id shows in another's view. RecordingSwitch plays a kernel that drops
 * packets itself, which lets its state be compared with the handler's verdicts.
 */
#include <gtest/gtest.h>

#include "network/network_packet_provider.h"
#include "tests/support/network_runtime.h"

namespace lodestar {
namespace {

using testing::NetworkRuntime;
using Action = NetworkPolicyRequest::Action;
using Type = nw_interface_type_t;
using Verdict = NEFilterPacketProviderVerdict;

constexpr std::uint32_t admin = 0;

class NetworkPacketProviderTest : public ::testing::Test {
protected:
    NetworkRuntime runtime;

    // Empty when no handler is installed to answer, which differs from a handler that answers
    // allow.
    std::optional<Verdict> packet(Type type, NETrafficDirection direction = NETrafficDirection::outbound) {
        return runtime.filter->deliverPacket(type, direction);
    }
    std::uint64_t dropped() const { return runtime.policyView(admin).droppedPackets; }
};

TEST_F(NetworkPacketProviderTest, StartInstallsTheHandlerAndReportsReadiness) {
    EXPECT_FALSE(runtime.filter->hasPacketHandler());
    const auto revision = runtime.policyView(admin).revision;
    // The outer optional holds a value and the inner one is empty: the start gave its answer, and
    // the answer carries no error.
    EXPECT_EQ(runtime.filter->startPacketProvider(), std::optional<std::optional<NEFilterError>>(std::in_place));
    EXPECT_TRUE(runtime.filter->hasPacketHandler());
    EXPECT_TRUE(runtime.policyView(admin).packetReady);
    // A start moves the revision by one, which is what makes a request built on an earlier view
    // stale.
    EXPECT_EQ(runtime.policyView(admin).revision, revision + 1);
}

TEST_F(NetworkPacketProviderTest, WithoutIsolationEveryPacketPasses) {
    runtime.startBoth();
    for (const Type type : {Type::nw_interface_type_wifi, Type::nw_interface_type_wired,
                            Type::nw_interface_type_loopback, Type::nw_interface_type_other}) {
        EXPECT_EQ(packet(type), Verdict::allow);
    }
    EXPECT_EQ(dropped(), 0u);
}

TEST_F(NetworkPacketProviderTest, IsolationDropsAndCountsEveryNonLoopbackPacketInBothDirections) {
    runtime.startBoth();
    ASSERT_TRUE(runtime.change(admin, Action::isolate).accepted);
    EXPECT_EQ(packet(Type::nw_interface_type_wifi, NETrafficDirection::outbound), Verdict::drop);
    EXPECT_EQ(packet(Type::nw_interface_type_wired, NETrafficDirection::inbound), Verdict::drop);
    EXPECT_EQ(packet(Type::nw_interface_type_cellular), Verdict::drop);
    EXPECT_EQ(packet(Type::nw_interface_type_loopback), Verdict::allow);
    // Wi-Fi out, wired in and cellular out make three; the loopback packet was allowed and adds
    // nothing.
    EXPECT_EQ(dropped(), 3u);
}

TEST_F(NetworkPacketProviderTest, StoppingItClearsIsolationAndRulesAndRemovesTheHandler) {
    runtime.startBoth();
    runtime.filter->deliverFlow(runtime.flowFrom(runtime.aliceApp));
    // The rule needs a subject id, so a flow of the app is delivered before the id is looked up.
    const Uuid subject = runtime.subjectOf(NetworkRuntime::alice, "com.example.mail");
    ASSERT_TRUE(runtime.change(NetworkRuntime::alice, Action::setAppRule, subject, NetworkAppBlock::both).accepted);
    ASSERT_TRUE(runtime.change(admin, Action::isolate).accepted);
    const auto revision = runtime.policyView(admin).revision;

    EXPECT_TRUE(runtime.filter->stopPacketProvider(0));
    const auto view = runtime.policyView(NetworkRuntime::alice);
    EXPECT_FALSE(view.isolated);
    EXPECT_FALSE(view.packetReady);
    EXPECT_TRUE(view.rules.empty());
    // Losing the rule, the isolation and the readiness is one step of the revision, not three. The
    // earlier value came from the admin's view and is compared with alice's, since the revision is
    // not kept per account.
    EXPECT_EQ(view.revision, revision + 1);
    EXPECT_FALSE(runtime.filter->hasPacketHandler());
    EXPECT_EQ(packet(Type::nw_interface_type_wifi), std::nullopt);

    // The data provider still runs, yet isolation is refused: one ready provider is not enough.
    const auto refused = runtime.change(admin, Action::isolate);
    EXPECT_FALSE(refused.accepted);
    EXPECT_EQ(refused.detail, policyReplyProvidersNotReady);
}

TEST_F(NetworkPacketProviderTest, StoppingTheDataProviderEndsIsolationWhileTheHandlerStays) {
    runtime.startBoth();
    ASSERT_TRUE(runtime.change(admin, Action::isolate).accepted);
    runtime.filter->stopDataProvider(0);
    EXPECT_TRUE(runtime.filter->hasPacketHandler());
    // The handler still answers here, so the result is allow and not the empty one seen after the
    // packet provider stops.
    EXPECT_EQ(packet(Type::nw_interface_type_wifi), Verdict::allow);
    EXPECT_FALSE(runtime.policyView(admin).isolated);
}

// A switch as a backend offers one: the kernel's drop rule and its count.
class RecordingSwitch final : public NEFilterPacketSwitch {
public:
    void setDropping(bool on) override { dropping = on; }
    std::uint64_t droppedPackets() const override { return drops; }
    bool dropping = false;
    std::uint64_t drops = 0;
};

// Where the kernel drops packets itself, it is kept to the handler's rule
// in the same step as each change, and its drops are the engine's count.
TEST_F(NetworkPacketProviderTest, AKernelSwitchFollowsTheDropRuleAndItsDropsAreCounted) {
    auto kernel = std::make_shared<RecordingSwitch>();
    kernel->drops = 5;  // from before the provider took it: not counted
    runtime.filter->offerPacketSwitch(kernel);
    runtime.startBoth();
    EXPECT_FALSE(kernel->dropping);

    ASSERT_TRUE(runtime.change(admin, Action::isolate).accepted);
    EXPECT_TRUE(kernel->dropping);
    kernel->drops += 7;
    EXPECT_EQ(packet(Type::nw_interface_type_wifi), Verdict::drop);  // the handler still agrees
    // The switch went from 5 to 12, which gives 7, and the packet dropped by the handler adds 1.
    EXPECT_EQ(dropped(), 8u);
    ASSERT_TRUE(runtime.change(admin, Action::restoreAll).accepted);
    EXPECT_FALSE(kernel->dropping);

    ASSERT_TRUE(runtime.change(admin, Action::isolate).accepted);
    runtime.filter->stopDataProvider(0);
    EXPECT_FALSE(kernel->dropping);
    runtime.filter->startDataProvider();
    // Restarting the data provider does not bring isolation back, so it has to be requested again.
    ASSERT_TRUE(runtime.change(admin, Action::isolate).accepted);
    EXPECT_TRUE(kernel->dropping);

    // Stopped, the provider lets go of the switch, off, and its drops stay
    // counted; no verdict learned under the old rules survives.
    const std::size_t forgets = runtime.filter->forgetCount();
    kernel->drops += 2;
    EXPECT_TRUE(runtime.filter->stopPacketProvider(0));
    EXPECT_FALSE(kernel->dropping);
    EXPECT_GT(runtime.filter->forgetCount(), forgets);
    kernel->drops += 100;
    // The switch stood at 14 when it was let go: 14 less the initial 5 is 9, and the handler's one
    // drop makes 10. The 100 added afterwards are left out.
    EXPECT_EQ(dropped(), 10u);
}

TEST_F(NetworkPacketProviderTest, ARequestFromBeforeTheStartIsStale) {
    runtime.filter->startDataProvider();
    // Built while only the data provider runs, so it carries the revision of that moment. By the
    // time it is applied both providers are ready, which leaves the outdated revision as the
    // reason to refuse it.
    NetworkPolicyRequest request =
        testing::makeRequest(runtime.policyView(admin), Action::isolate, runtime.clock->now());
    runtime.filter->startPacketProvider();
    const auto reply = runtime.service->policy()->applyRequest(request, admin, runtime.clock->now());
    EXPECT_FALSE(reply.accepted);
    EXPECT_EQ(reply.detail, policyReplyStale);
}

}  // namespace
}  // namespace lodestar
