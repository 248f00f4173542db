#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/observation_journal.h"
#include "network/network_records.h"
#include "tools/app_row_order.h"
#include "tools/app_table.h"
#include "tools/process_feed.h"

namespace lodestar {

// What one observer cost over the last seconds of polling.
struct PollCost {
    double callsPerSecond = 0;
    double bytesPerSecond = 0;
    double millisecondsPerCall = 0;

    friend bool operator==(const PollCost&, const PollCost&) = default;
};

// How the person looks at the view: kept by the screen, handed in.
struct TopViewOptions {
    AppColumn sort = AppColumn::minuteBytesOut;
    bool descending = true;
    std::string filter;
    // The selected app's row key; the first row when empty or gone.
    std::string selectedKey;

    friend bool operator==(const TopViewOptions&, const TopViewOptions&) = default;
};

// Everything one frame of the live view shows, as plain values.
struct TopView {
    Date now;
    std::vector<AppRow> apps;
    // The selected app (empty key when the table is empty) and its recent flows.
    std::string selectedKey;
    std::vector<AppFlow> selectedFlows;
    std::vector<ProcessLine> startupChanges;
    std::uint64_t startupChangeCount = 0;
    std::vector<ProcessLine> execs;
    std::string endpointStatus;
    std::string networkStatus;
    std::string pollStatus;
    std::string message;
    std::optional<NetworkPolicySnapshot> policy;

    friend bool operator==(const TopView&, const TopView&) = default;
};

enum class Observer { endpoint, network };

// The live view's state, fed by the poller thread and read by the screen:
// a shared object, so its own lock guards it. No I/O.
class TopSession {
public:
    // A page read from cursor 0 (the view's start, or a new observer
    // session) may say the history was overwritten: that is the backlog
    // before the view, not something it missed, and is not shown.
    void endpointPage(const ObservationSnapshot& page, bool fromStart);
    void networkPage(const NetworkObservationSnapshot& page, bool fromStart);
    // Texts from the observers are kept to this many bytes.
    static constexpr std::size_t textLimit = 512;
    // A policy from a request's reply: newer than the last page's.
    void policy(const NetworkPolicySnapshot& policy);
    // The observer could not be polled; the text says why (escaped when shown).
    void observerUnavailable(Observer observer, const std::string& why);
    void pollCost(Observer observer, const PollCost& cost);
    // The reply to the person's last action, or a prompt's outcome.
    void message(const std::string& text);
    std::optional<NetworkPolicySnapshot> latestPolicy() const;

    TopView view(const TopViewOptions& options, Date now) const;

private:
    struct ObserverState {
        std::string state = "connecting";
        std::string detail;
        std::optional<std::string> unavailable;
        PollCost cost;
    };

    mutable std::mutex lock_;
    AppTable apps_;
    ProcessFeed processes_;
    ObserverState endpoint_;
    ObserverState network_;
    std::optional<EndpointDiagnostics> diagnostics_;
    std::uint64_t kernelDropped_ = 0;
    bool endpointTruncated_ = false;
    bool networkTruncated_ = false;
    std::optional<NetworkPolicySnapshot> policy_;
    std::string message_;
};

}  // namespace lodestar
