/*
 * Runs posted work, timers and signal handlers on one asio io_context, in the thread that calls
 * run. Timers and signal sources re-arm themselves after each firing, and their pending waits hold
 * just a weak reference. The caller's handle owns the source, so dropping the handle ends it.
 */
#include "platform/dispatch/linux/asio_main_queue.h"

#include <asio.hpp>

namespace lodestar {

struct AsioMainQueue::State {
    asio::io_context context;
    // Keeps run from returning while nothing is pending. It is built from context, so it must be
    // declared after it.
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(context);
};

namespace {

// Fires on deadlines that follow each other by interval, so the timer does
// not drift by the handler's own run time. asio has no leeway; firing on
// time is within any leeway.
class AsioTimer final : public DispatchSource, public std::enable_shared_from_this<AsioTimer> {
public:
    AsioTimer(asio::io_context& context, std::function<void()> handler)
        : timer_(context), handler_(std::move(handler)) {}

    // Kept apart from the constructor because weak_from_this yields nothing until make_shared has
    // finished.
    void start(MainQueue::Duration firstDeadline, MainQueue::Duration interval) {
        interval_ = interval;
        timer_.expires_after(firstDeadline);
        arm();
    }
    void cancel() override {
        // The flag is needed besides the timer's cancel: a wait that has already expired may be
        // queued with no error and would still call the handler.
        cancelled_ = true;
        timer_.cancel();
    }

private:
    void arm() {
        timer_.async_wait([weak = weak_from_this()](const asio::error_code& error) {
            // The strong reference keeps the timer alive through the handler, even if the handler
            // destroys its handle.
            const auto self = weak.lock();
            if (!self || error || self->cancelled_) return;
            self->handler_();
            if (self->cancelled_) return;
            // Counts from the previous deadline, not from now: with a deadline at 10 s, an
            // interval of 5 s and a handler taking 2 s, the next firing is at 15 s, not 17 s.
            self->timer_.expires_at(self->timer_.expiry() + self->interval_);
            self->arm();
        });
    }

    asio::steady_timer timer_;
    std::function<void()> handler_;
    MainQueue::Duration interval_{};
    bool cancelled_ = false;
};

class AsioSignalSource final : public DispatchSource, public std::enable_shared_from_this<AsioSignalSource> {
public:
    AsioSignalSource(asio::io_context& context, int signal, std::function<void()> handler)
        : signals_(context, signal), handler_(std::move(handler)) {}

    void arm() {
        signals_.async_wait([weak = weak_from_this()](const asio::error_code& error, int) {
            const auto self = weak.lock();
            if (!self || error || self->cancelled_) return;
            self->handler_();
            // One wait reports one signal, so it is armed again unless the handler cancelled the
            // source.
            if (!self->cancelled_) self->arm();
        });
    }
    void cancel() override {
        cancelled_ = true;
        asio::error_code ignored;
        signals_.cancel(ignored);
    }

private:
    asio::signal_set signals_;
    std::function<void()> handler_;
    bool cancelled_ = false;
};

// Hands out unique ownership of an object that asio handlers track weakly.
template <typename T>
class SharedSource final : public DispatchSource {
public:
    explicit SharedSource(std::shared_ptr<T> source) : source_(std::move(source)) {}
    // Also runs after an explicit cancel, so cancelling a source twice has to stay harmless.
    ~SharedSource() override { source_->cancel(); }
    void cancel() override { source_->cancel(); }

private:
    std::shared_ptr<T> source_;
};

}  // namespace

AsioMainQueue::AsioMainQueue() : state_(std::make_shared<State>()), mainThread_(std::this_thread::get_id()) {}

AsioMainQueue::~AsioMainQueue() = default;

// post does not run work inline, so work queued from the main thread waits until the current item
// returns.
void AsioMainQueue::async(std::function<void()> work) { asio::post(state_->context, std::move(work)); }

std::unique_ptr<DispatchSource> AsioMainQueue::makeTimer(Duration firstDeadline, Duration interval, Duration,
                                                         std::function<void()> handler) {
    auto timer = std::make_shared<AsioTimer>(state_->context, std::move(handler));
    timer->start(firstDeadline, interval);
    return std::make_unique<SharedSource<AsioTimer>>(std::move(timer));
}

std::unique_ptr<DispatchSource> AsioMainQueue::makeSignalSource(int signal, std::function<void()> handler) {
    auto source = std::make_shared<AsioSignalSource>(state_->context, signal, std::move(handler));
    source->arm();
    return std::make_unique<SharedSource<AsioSignalSource>>(std::move(source));
}

bool AsioMainQueue::isCurrent() const { return std::this_thread::get_id() == mainThread_; }

void AsioMainQueue::run() { state_->context.run(); }

void AsioMainQueue::stop() {
    state_->work.reset();
    // Makes run return after the current handler; items still queued are not run by it.
    state_->context.stop();
}

}  // namespace lodestar
