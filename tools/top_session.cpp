#include "tools/top_session.h"

#include <cstdio>

#include "tools/console_text.h"

namespace lodestar {

namespace {

std::string fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// The unit is chosen before rounding: 1536 gives "1.5 KiB/s", while 1048575 is still below the MiB
// limit and gives "1024.0 KiB/s".
std::string bytesRate(double bytesPerSecond) {
    if (bytesPerSecond >= 1024 * 1024) return fixed(bytesPerSecond / (1024 * 1024), 1) + " MiB/s";
    if (bytesPerSecond >= 1024) return fixed(bytesPerSecond / 1024, 1) + " KiB/s";
    return fixed(bytesPerSecond, 0) + " B/s";
}

std::string costText(const char* name, const PollCost& cost) {
    return std::string(name) + " " + fixed(cost.callsPerSecond, 1) + " calls/s " + bytesRate(cost.bytesPerSecond) +
           " " + fixed(cost.millisecondsPerCall, 1) + " ms/call";
}

// Bounds the memory a text can hold; substr clamps the count, so shorter text passes whole.
std::string cut(std::string_view text) { return std::string(text.substr(0, TopSession::textLimit)); }

}  // namespace

void TopSession::endpointPage(const ObservationSnapshot& page, bool fromStart) {
    std::lock_guard guard(lock_);
    for (const auto& event : page.events) processes_.add(event);
    endpoint_.state = rawString(page.state);
    endpoint_.detail = cut(page.detail);
    // A page that arrives proves the observer answers again, so the stored reason must go or view
    // would keep showing it instead of the state.
    endpoint_.unavailable.reset();
    diagnostics_ = page.diagnostics;
    kernelDropped_ = page.kernelDroppedEvents;
    // Sticky: once a later page reports a loss, no further page clears the flag.
    endpointTruncated_ = endpointTruncated_ || (page.historyTruncated && !fromStart);
}

void TopSession::networkPage(const NetworkObservationSnapshot& page, bool fromStart) {
    std::lock_guard guard(lock_);
    for (const auto& event : page.events) apps_.add(event);
    if (page.policy) {
        apps_.setPolicy(*page.policy);
        policy_ = page.policy;
    }
    if (page.traffic) apps_.setTraffic(*page.traffic, page.trafficCountedAt.value_or(page.heartbeat));
    network_.state = rawString(page.state);
    network_.detail = cut(page.detail);
    network_.unavailable.reset();
    networkTruncated_ = networkTruncated_ || (page.historyTruncated && !fromStart);
}

void TopSession::policy(const NetworkPolicySnapshot& policy) {
    std::lock_guard guard(lock_);
    apps_.setPolicy(policy);
    policy_ = policy;
}

// State, detail and cost keep their last values; only the reason is set, and it lasts until the
// observer's next page.
void TopSession::observerUnavailable(Observer observer, const std::string& why) {
    std::lock_guard guard(lock_);
    (observer == Observer::endpoint ? endpoint_ : network_).unavailable = cut(why);
}

void TopSession::pollCost(Observer observer, const PollCost& cost) {
    std::lock_guard guard(lock_);
    (observer == Observer::endpoint ? endpoint_ : network_).cost = cost;
}

void TopSession::message(const std::string& text) {
    std::lock_guard guard(lock_);
    message_ = cut(text);
}

// Returns a copy made under the lock, so the caller can use it while new pages arrive.
std::optional<NetworkPolicySnapshot> TopSession::latestPolicy() const {
    std::lock_guard guard(lock_);
    return policy_;
}

TopView TopSession::view(const TopViewOptions& options, Date now) const {
    TopView view;
    view.now = now;
    std::lock_guard guard(lock_);
    view.apps = apps_.rows(now);
    // Filtering comes before the selection below, so a row hidden by the filter cannot stay
    // selected.
    std::erase_if(view.apps, [&](const AppRow& row) { return !appRowMatchesText(row, options.filter); });
    sortAppRows(view.apps, options.sort, options.descending);
    if (!view.apps.empty()) {
        // Falls back to the first row: with rows a, b, c a wanted key b selects b, while a
        // vanished x selects a.
        view.selectedKey = view.apps.front().key;
        for (const AppRow& row : view.apps) {
            if (row.key == options.selectedKey) view.selectedKey = row.key;
        }
        view.selectedFlows = apps_.recentFlows(view.selectedKey);
    }
    view.startupChanges = processes_.startupChanges();
    view.startupChangeCount = processes_.startupChangeCount();
    view.execs = processes_.execs();
    // The filter narrows the processes as it narrows the apps, but a
    // startup change is always shown.
    if (!options.filter.empty()) {
        // Only the name is filled in, so programs go through the same matching function as app
        // rows.
        AppRow probe;
        std::erase_if(view.execs, [&](const ProcessLine& line) {
            probe.name = line.program;
            return !appRowMatchesText(probe, options.filter);
        });
    }

    // The figures before the detail text, which is long: a narrow
    // terminal cuts the text, not the figures.
    const auto observerText = [](const char* name, const ObserverState& o, const std::string& figures) {
        // The reason replaces state, figures and detail, which would be out of date.
        if (o.unavailable) return std::string(name) + ": " + escapedText(*o.unavailable);
        return std::string(name) + ": " + o.state + figures + " | " + escapedText(o.detail);
    };
    std::string endpointFigures;
    // Empty until the first endpoint page; the lag is converted from nanoseconds, so 2500000 shows
    // as 2.5 ms.
    if (diagnostics_) {
        endpointFigures = " | lost " + std::to_string(kernelDropped_) + " (" +
                          std::to_string(diagnostics_->recentKernelDroppedEvents) + " in the last minute), lag max " +
                          fixed(static_cast<double>(diagnostics_->deliveryLagMaxNanoseconds) / 1e6, 1) +
                          " ms, slow callbacks " + std::to_string(diagnostics_->slowCallbacks);
    }
    if (endpointTruncated_) endpointFigures += " | history overwritten before it was read";
    view.endpointStatus = observerText("endpoint", endpoint_, endpointFigures);
    std::string networkFigures;
    if (policy_) {
        networkFigures = std::string(" | isolation ") + (policy_->isolated ? "ON" : "off") + ", revision " +
                         std::to_string(policy_->revision) + ", rules " + std::to_string(policy_->rules.size()) +
                         ", blocked attempts " + std::to_string(policy_->blockedAttempts) + ", dropped packets " +
                         std::to_string(policy_->droppedPackets);
    }
    if (networkTruncated_) networkFigures += " | history overwritten before it was read";
    view.networkStatus = observerText("network", network_, networkFigures);
    view.pollStatus = "poll: " + costText("endpoint", endpoint_.cost) + "; " + costText("network", network_.cost);
    view.message = message_;
    view.policy = policy_;
    return view;
}

}  // namespace lodestar
