#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace lodestar {

// A timer or signal source on a queue. Cancelling stops further handler
// calls; it must happen on the queue's own thread.
class DispatchSource {
public:
    virtual ~DispatchSource() = default;
    virtual void cancel() = 0;
};

// The main queue: everything that is not the kernel's delivery or an IPC
// read runs here, one item at a time, on the main thread.
class MainQueue {
public:
    using Duration = std::chrono::nanoseconds;

    virtual ~MainQueue() = default;

    // Runs work later on the main thread; safe from any thread.
    virtual void async(std::function<void()> work) = 0;
    // A repeating timer: first firing after firstDeadline, then every
    // interval; leeway is how late the system may fire it to save work.
    virtual std::unique_ptr<DispatchSource> makeTimer(Duration firstDeadline, Duration interval, Duration leeway,
                                                      std::function<void()> handler) = 0;
    // Calls handler on the main thread each time the process receives signal.
    virtual std::unique_ptr<DispatchSource> makeSignalSource(int signal, std::function<void()> handler) = 0;
    // Whether the caller is on the main thread.
    virtual bool isCurrent() const = 0;
};

// Stops the process when called off the main thread: a main-thread-only
// operation called elsewhere is a programming error.
void dispatchAssertMainQueue(const MainQueue& queue);

}  // namespace lodestar
