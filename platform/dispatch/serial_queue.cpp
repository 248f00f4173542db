#include "platform/dispatch/serial_queue.h"

#include <utility>

namespace lodestar {

SerialQueue::SerialQueue(std::string label)
    : label_(std::move(label)), state_(std::make_shared<State>()), thread_([state = state_] { drain(state); }) {}

SerialQueue::~SerialQueue() {
    {
        std::lock_guard guard(state_->lock);
        state_->stopping = true;
    }
    state_->wake.notify_one();
    // Work may drop the last owner of its own queue; a thread cannot join itself, so it is left to
    // drain alone.
    if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();
    } else {
        thread_.join();
    }
}

void SerialQueue::async(std::function<void()> work) {
    {
        std::lock_guard guard(state_->lock);
        state_->work.push_back(std::move(work));
    }
    state_->wake.notify_one();
}

void SerialQueue::asyncFirst(std::function<void()> work) {
    {
        std::lock_guard guard(state_->lock);
        state_->work.insert(state_->work.begin() + static_cast<std::ptrdiff_t>(state_->ahead), std::move(work));
        ++state_->ahead;
    }
    state_->wake.notify_one();
}

void SerialQueue::drain(const std::shared_ptr<State>& state) {
    std::unique_lock guard(state->lock);
    for (;;) {
        state->wake.wait(guard, [&] { return state->stopping || !state->work.empty(); });
        if (state->work.empty()) return;  // stopping, and everything queued has run
        auto next = std::move(state->work.front());
        state->work.pop_front();
        if (state->ahead > 0) --state->ahead;
        guard.unlock();
        next();
        next = nullptr;  // its captures go before the lock is taken again
        guard.lock();
    }
}

}  // namespace lodestar
