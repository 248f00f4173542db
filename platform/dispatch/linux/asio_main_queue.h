#pragma once

#include <memory>
#include <thread>

#include "platform/dispatch/dispatch.h"

namespace lodestar {

// The main queue on an asio io_context run by the main thread. run() is
// dispatch_main: it returns only after stop().
class AsioMainQueue final : public MainQueue {
public:
    // The constructing thread is the main thread.
    AsioMainQueue();
    ~AsioMainQueue() override;

    void async(std::function<void()> work) override;
    std::unique_ptr<DispatchSource> makeTimer(Duration firstDeadline, Duration interval, Duration leeway,
                                              std::function<void()> handler) override;
    std::unique_ptr<DispatchSource> makeSignalSource(int signal, std::function<void()> handler) override;
    bool isCurrent() const override;

    void run();
    // Ends run(); safe from any thread.
    void stop();

private:
    struct State;
    std::shared_ptr<State> state_;
    std::thread::id mainThread_;
};

}  // namespace lodestar
