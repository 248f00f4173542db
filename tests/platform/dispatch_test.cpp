/*
 * Exercises two main queues, one simulated and one real. The manual queue moves only when the test
 * drives it: runOne and runUntilIdle run posted work, and advance fires timers on virtual time.
 * The asio queue uses real time and real signals, so its test must end run() itself by calling
 * stop() from a handler.
 */
#include <csignal>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "platform/dispatch/linux/asio_main_queue.h"
#include "platform/dispatch/simulated/manual_main_queue.h"

namespace lodestar {
namespace {

using namespace std::chrono_literals;

TEST(ManualMainQueue, RunsPostedWorkStepByStepAndFiresTimersOnVirtualTime) {
    ManualMainQueue queue;
    std::vector<int> order;
    queue.async([&] { order.push_back(1); });
    queue.async([&] { order.push_back(2); });
    EXPECT_TRUE(queue.runOne());
    EXPECT_EQ(order, std::vector<int>{1});
    EXPECT_EQ(queue.runUntilIdle(), 1u);
    EXPECT_FALSE(queue.runOne());

    int fired = 0;
    auto timer = queue.makeTimer(1000ms, 500ms, 100ms, [&] { ++fired; });
    queue.advance(999ms);
    EXPECT_EQ(fired, 0);
    queue.advance(1ms);
    EXPECT_EQ(fired, 1);
    queue.advance(1000ms);  // deadlines at 1.5 s and 2.0 s
    EXPECT_EQ(fired, 3);
    timer->cancel();
    queue.advance(10s);
    EXPECT_EQ(fired, 3);
    EXPECT_TRUE(queue.timers().at(0).cancelled);
}

TEST(ManualMainQueue, SignalsReachLiveSourcesOnTheQueue) {
    ManualMainQueue queue;
    int terms = 0;
    auto source = queue.makeSignalSource(SIGTERM, [&] { ++terms; });
    queue.raise(SIGINT);
    queue.raise(SIGTERM);
    EXPECT_EQ(terms, 0);  // delivered through the queue, not inline
    queue.runUntilIdle();
    EXPECT_EQ(terms, 1);
    // Dropping the source ends its registration, so the SIGTERM raised next finds no handler and
    // terms stays at 1.
    source.reset();
    queue.raise(SIGTERM);
    queue.runUntilIdle();
    EXPECT_EQ(terms, 1);
}

TEST(AsioMainQueue, RunsWorkTimersAndSignalsOnTheMainThreadUntilStopped) {
    AsioMainQueue queue;
    EXPECT_TRUE(queue.isCurrent());
    bool offMainIsCurrent = true;
    std::thread([&] { offMainIsCurrent = queue.isCurrent(); }).join();
    EXPECT_FALSE(offMainIsCurrent);

    int ticks = 0;
    bool signalled = false;
    std::unique_ptr<DispatchSource> timer;
    // This source has to exist before the timer raises SIGUSR1, because that signal's default
    // action ends the process. The third tick cancels the timer and raises; this handler then
    // stops the queue, which lets run() return.
    auto signal = queue.makeSignalSource(SIGUSR1, [&] {
        signalled = true;
        queue.stop();
    });
    timer = queue.makeTimer(1ms, 1ms, 0ms, [&] {
        EXPECT_TRUE(queue.isCurrent());
        if (++ticks == 3) {
            timer->cancel();
            std::raise(SIGUSR1);
        }
    });
    queue.run();
    EXPECT_EQ(ticks, 3);
    EXPECT_TRUE(signalled);
}

}  // namespace
}  // namespace lodestar
