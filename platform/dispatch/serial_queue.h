#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace lodestar {

// A serial queue with its own thread: work runs one item at a time, in the
// order it was enqueued, from whichever thread (work queued ahead first). Destruction runs what is
// already queued, then joins the thread; when the last owner lets go from
// inside a work item, the thread finishes on its own instead.
class SerialQueue {
public:
    explicit SerialQueue(std::string label);
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    void async(std::function<void()> work);
    // Runs work ahead of what is queued: after the item running now and
    // after what was queued ahead before it, in the order it came.
    void asyncFirst(std::function<void()> work);
    const std::string& label() const { return label_; }

private:
    // Shared with the thread, which may outlive this object (see above).
    struct State {
        std::mutex lock;
        std::condition_variable wake;
        std::deque<std::function<void()>> work;
        // How many items at the front were queued ahead.
        std::size_t ahead = 0;
        bool stopping = false;
    };
    static void drain(const std::shared_ptr<State>& state);

    const std::string label_;
    const std::shared_ptr<State> state_;
    std::thread thread_;
};

}  // namespace lodestar
