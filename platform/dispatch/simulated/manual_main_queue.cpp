/*
 * Plays a main queue by hand on a virtual clock. Posted work, timers and signal sources share one
 * mutex, which is released before work or a handler is called, so a handler can post, cancel or
 * create sources without deadlocking. A raised signal becomes posted work, whereas timer handlers
 * run directly inside advance. Cancelling marks an entry but leaves it in its list.
 */
#include "platform/dispatch/simulated/manual_main_queue.h"

#include <limits>

namespace lodestar {

class ManualMainQueue::Source final : public DispatchSource {
public:
    explicit Source(std::function<void()> onCancel) : onCancel_(std::move(onCancel)) {}
    ~Source() override { cancel(); }
    void cancel() override {
        // Cleared after the call, so an explicit cancel followed by destruction runs the callback
        // once.
        if (onCancel_) onCancel_();
        onCancel_ = nullptr;
    }

private:
    std::function<void()> onCancel_;
};

ManualMainQueue::ManualMainQueue() : mainThread_(std::this_thread::get_id()) {}

void ManualMainQueue::async(std::function<void()> work) {
    std::lock_guard guard(lock_);
    pending_.push_back(std::move(work));
}

std::unique_ptr<DispatchSource> ManualMainQueue::makeTimer(Duration firstDeadline, Duration interval, Duration leeway,
                                                           std::function<void()> handler) {
    auto timer = std::make_shared<Timer>(Timer{{firstDeadline, interval, leeway, false},
                                               Duration{},
                                               std::make_shared<std::function<void()>>(std::move(handler))});
    {
        std::lock_guard guard(lock_);
        // The first deadline counts from virtual now: 10 requested at time 5 fires at 15.
        timer->nextDeadline = now_ + firstDeadline;
        timers_.push_back(timer);
    }
    // The queue's list owns the timer, so after the queue is destroyed the weak pointer no longer
    // locks and this is not touched.
    return std::make_unique<Source>([this, weak = std::weak_ptr<Timer>(timer)] {
        if (const auto t = weak.lock()) {
            std::lock_guard guard(lock_);
            t->info.cancelled = true;
            t->handler = nullptr;  // releases what the handler holds, as a cancelled source does
        }
    });
}

std::unique_ptr<DispatchSource> ManualMainQueue::makeSignalSource(int signal, std::function<void()> handler) {
    auto source = std::make_shared<Signal>(Signal{signal, false, std::move(handler)});
    {
        std::lock_guard guard(lock_);
        signals_.push_back(source);
    }
    return std::make_unique<Source>([this, weak = std::weak_ptr<Signal>(source)] {
        if (const auto s = weak.lock()) {
            std::lock_guard guard(lock_);
            s->cancelled = true;
            s->handler = nullptr;
        }
    });
}

bool ManualMainQueue::isCurrent() const { return std::this_thread::get_id() == mainThread_; }

bool ManualMainQueue::runOne() {
    std::function<void()> work;
    {
        std::lock_guard guard(lock_);
        if (pending_.empty()) return false;
        work = std::move(pending_.front());
        pending_.pop_front();
    }
    work();
    return true;
}

// Includes items posted by the items it runs, so work that keeps reposting itself never lets this
// return.
std::size_t ManualMainQueue::runUntilIdle() {
    std::size_t ran = 0;
    while (runOne()) ++ran;
    return ran;
}

void ManualMainQueue::advance(Duration by) {
    Duration target;
    {
        std::lock_guard guard(lock_);
        target = now_ + by;
    }
    for (;;) {
        // The earliest live deadline not after target fires next.
        std::shared_ptr<Timer> due;
        std::shared_ptr<std::function<void()>> handler;
        {
            std::lock_guard guard(lock_);
            Duration earliest = Duration::max();
            for (const auto& timer : timers_) {
                // The strict comparison gives equal deadlines to the timer created first.
                if (!timer->info.cancelled && timer->nextDeadline <= target && timer->nextDeadline < earliest) {
                    earliest = timer->nextDeadline;
                    due = timer;
                }
            }
            if (!due) {
                now_ = target;
                break;
            }
            now_ = due->nextDeadline;
            // A one-shot timer moves to Duration::max(), which the strict search above never
            // picks. A repeating one with deadline 10 and interval 10 fires at 10 and 20 during
            // advance(25) from zero, leaving 30 as its next.
            due->nextDeadline += due->info.interval > Duration::zero() ? due->info.interval : Duration::max() - now_;
            handler = due->handler;
        }
        if (handler) (*handler)();
        // Posted work runs at this deadline's virtual time, before the next search, so timers it
        // cancels or creates are taken into account.
        runUntilIdle();
    }
    runUntilIdle();
}

void ManualMainQueue::raise(int signal) {
    std::vector<std::shared_ptr<Signal>> targets;
    {
        std::lock_guard guard(lock_);
        for (const auto& s : signals_) {
            if (s->signal == signal && !s->cancelled) targets.push_back(s);
        }
    }
    for (const auto& s : targets) {
        async([s, this] {
            std::function<void()> handler;
            {
                std::lock_guard guard(lock_);
                // Checked again when the item runs: a source cancelled after raise stays silent,
                // though its item still counts as run. The copy keeps the handler alive if it
                // cancels itself.
                if (!s->cancelled) handler = s->handler;
            }
            if (handler) handler();
        });
    }
}

std::vector<ManualMainQueue::TimerInfo> ManualMainQueue::timers() const {
    std::lock_guard guard(lock_);
    std::vector<TimerInfo> result;
    for (const auto& timer : timers_) result.push_back(timer->info);
    return result;
}

}  // namespace lodestar
