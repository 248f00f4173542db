#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/dispatch/dispatch.h"

namespace lodestar {

// A main queue that runs only when a test tells it to, on virtual time.
// Work posted from any thread waits until runOne/runUntilIdle; timers fire
// when advance() moves the virtual clock past their deadlines.
class ManualMainQueue final : public MainQueue {
public:
    struct TimerInfo {
        Duration firstDeadline;
        Duration interval;
        Duration leeway;
        bool cancelled;
        friend bool operator==(const TimerInfo&, const TimerInfo&) = default;
    };

    // The constructing thread is the main thread.
    ManualMainQueue();

    void async(std::function<void()> work) override;
    std::unique_ptr<DispatchSource> makeTimer(Duration firstDeadline, Duration interval, Duration leeway,
                                              std::function<void()> handler) override;
    std::unique_ptr<DispatchSource> makeSignalSource(int signal, std::function<void()> handler) override;
    bool isCurrent() const override;

    // Runs one posted item; false when there was none.
    bool runOne();
    // Runs posted items until none is left; returns how many ran.
    std::size_t runUntilIdle();
    // Moves virtual time forward, firing every timer deadline passed on the
    // way in order, then runs what was posted.
    void advance(Duration by);
    // Delivers a signal to its sources, as the process receiving it would.
    void raise(int signal);

    // Every timer created so far, in creation order.
    std::vector<TimerInfo> timers() const;

private:
    struct Timer {
        TimerInfo info;
        Duration nextDeadline;
        // Shared so a firing keeps the one handler (and its state) alive
        // even if it cancels its own timer.
        std::shared_ptr<std::function<void()>> handler;
    };
    struct Signal {
        int signal;
        bool cancelled;
        std::function<void()> handler;
    };
    class Source;

    std::thread::id mainThread_;
    mutable std::mutex lock_;
    std::deque<std::function<void()>> pending_;
    std::vector<std::shared_ptr<Timer>> timers_;
    std::vector<std::shared_ptr<Signal>> signals_;
    Duration now_{0};
};

}  // namespace lodestar
