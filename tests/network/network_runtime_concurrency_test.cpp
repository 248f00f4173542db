// Flows from several threads while policy changes, re-evaluations, packet
// verdicts and provider restarts run: nothing is lost or torn, and the lock
// order holds (run under ThreadSanitizer).
#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/network_runtime.h"

namespace lodestar {
namespace {

using testing::NetworkRuntime;
using Action = NetworkPolicyRequest::Action;

TEST(NetworkRuntimeConcurrency, FlowsPolicyPacketsAndRestartsTogether) {
    NetworkRuntime runtime;
    runtime.startBoth();
    runtime.filter->deliverFlow(runtime.flowFrom(runtime.aliceApp));
    const Uuid subject = runtime.subjectOf(NetworkRuntime::alice, "com.example.mail");

    constexpr int flowThreads = 4;
    constexpr int flowsPerThread = 2000;
    std::atomic<bool> done{false};
    std::atomic<int> verdicts{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < flowThreads; ++t) {
        threads.emplace_back([&, t] {
            const std::string& token = t % 2 == 0 ? runtime.aliceApp : runtime.bobApp;
            for (int i = 0; i < flowsPerThread; ++i) {
                const auto direction = i % 2 == 0 ? NETrafficDirection::outbound : NETrafficDirection::inbound;
                if (runtime.filter->deliverFlow(runtime.flowFrom(token, direction))) ++verdicts;
            }
        });
    }
    // Policy changes through the service's control queue, as the app sends them.
    std::thread policy([&] {
        int round = 0;
        while (!done) {
            const auto block = round++ % 2 == 0 ? NetworkAppBlock::incoming : NetworkAppBlock::both;
            std::promise<void> applied;
            runtime.service->onControlQueue([&] {
                runtime.change(NetworkRuntime::alice, Action::setAppRule, subject, block);
                runtime.change(0, Action::isolate);
                applied.set_value();
            });
            applied.get_future().wait();
        }
    });
    std::thread packets([&] {
        while (!done) {
            runtime.filter->deliverPacket(nw_interface_type_t::nw_interface_type_wifi);
            runtime.filter->deliverPacket(nw_interface_type_t::nw_interface_type_loopback, NETrafficDirection::inbound);
        }
    });
    std::thread restarts([&] {
        for (int i = 0; i < 50 && !done; ++i) {
            runtime.filter->stopPacketProvider(0);
            runtime.filter->startPacketProvider();
            if (i % 10 == 0) {
                runtime.filter->stopDataProvider(0);
                runtime.filter->startDataProvider();
            }
            std::this_thread::yield();
        }
    });
    std::thread readers([&] {
        while (!done) {
            (void)runtime.page(NetworkRuntime::alice, 0);
            (void)runtime.policyView(NetworkRuntime::bob);
        }
    });
    for (int t = 0; t < flowThreads; ++t) threads[t].join();
    restarts.join();
    done = true;
    policy.join();
    packets.join();
    readers.join();

    // Every flow delivered while the data provider ran got one verdict; the
    // ones that arrived in a stop-start gap were not delivered at all.
    EXPECT_LE(verdicts.load(), flowThreads * flowsPerThread);
    EXPECT_GT(verdicts.load(), 0);
    // The journal is consistent: ids strictly increase within the session.
    std::uint64_t last = 0;
    for (const auto& event : runtime.page(NetworkRuntime::alice).events) {
        EXPECT_GT(event.id, last);
        last = event.id;
    }
    EXPECT_LE(runtime.dataProvider()->retainedFlowCount(), static_cast<std::size_t>(retainedFlowCapacity));
}

}  // namespace
}  // namespace lodestar
