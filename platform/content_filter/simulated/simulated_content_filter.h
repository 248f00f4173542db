#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/content_filter/content_filter.h"

namespace lodestar {

// A content filter driven by tests. It makes the providers through the
// factories it is run with, starts and stops them on request, delivers
// flows and packets on the caller's thread (call it from several threads
// to deliver concurrently), answers settings as scripted and records every
// call the providers make. Thread-safe.
class SimulatedContentFilter final : public ContentFilterHost,
                                     public ContentFilterBackend,
                                     public std::enable_shared_from_this<SimulatedContentFilter> {
public:
    // How the next applySettings is answered.
    enum class SettingsAnswer {
        inForce,   // completion at once, no error
        refused,   // completion at once with an error
        deferred,  // completion held until completeDeferredSettings
        never,     // completion dropped (held, never called)
    };

    struct FlowUpdate {
        NEFilterSocketFlowRef flow;
        NEFilterDataVerdict verdict;
        NETrafficDirection direction;
    };

    explicit SimulatedContentFilter(int operatingSystemMajorVersion = 15);

    // ContentFilterHost
    void applySettings(NEFilterSettings settings, NEFilterSettingsCompletion completion) override;
    void updateFlow(const NEFilterSocketFlowRef& flow, NEFilterDataVerdict verdict,
                    NETrafficDirection direction) override;
    void setPacketHandler(std::optional<NEFilterPacketHandler> handler) override;
    int operatingSystemMajorVersion() const override;
    void forgetLearnedVerdicts() override;
    void forgetChangedVerdicts(const LearnedVerdictCheck& stillHolds) override;
    void noteVerdictSubject(const Uuid& flow, const std::optional<Uuid>& subject) override;
    std::shared_ptr<NEFilterPacketSwitch> packetSwitch() override;
    bool countsTraffic() const override;
    std::optional<std::vector<NEFilterTrafficCount>> trafficCounts() override;

    // ContentFilterBackend
    void run(NEProviderFactories factories) override;
    void stopProviders(NEProviderStopReason reason) override;

    // Scripting.
    void setOperatingSystemMajorVersion(int version);
    // The kernel packet switch offered to the packet provider; none by default.
    void offerPacketSwitch(std::shared_ptr<NEFilterPacketSwitch> packetSwitch);
    // Counts traffic from now on, answering these totals until set again
    // (none: a read that fails).
    void setTrafficCounts(std::optional<std::vector<NEFilterTrafficCount>> counts);
    // Answers for the next applySettings calls, in order; then inForce.
    void scriptSettings(SettingsAnswer answer);
    // Completes the oldest deferred settings call; false when none waits.
    bool completeDeferredSettings(std::optional<NEFilterError> error = std::nullopt);

    // Driving. Providers are made on their first start and kept, as the
    // platform keeps a provider object across stop and start. A start or
    // stop answers whether the provider completed (and with what error).
    std::optional<std::optional<NEFilterError>> startDataProvider();
    bool stopDataProvider(NEProviderStopReason reason);
    std::optional<std::optional<NEFilterError>> startPacketProvider();
    bool stopPacketProvider(NEProviderStopReason reason);
    // Forgets the data provider object (as the platform releases it).
    void releaseDataProvider();

    // The verdict, or none when no data provider is running.
    std::optional<NEFilterNewFlowVerdict> deliverFlow(const NEFilterFlowRef& flow);
    // The handler's verdict, or none when no handler is set.
    std::optional<NEFilterPacketProviderVerdict> deliverPacket(
        nw_interface_type_t interfaceType, NETrafficDirection direction = NETrafficDirection::outbound);

    // Records.
    std::vector<NEFilterSettings> appliedSettings() const;
    std::vector<FlowUpdate> flowUpdates() const;
    bool hasPacketHandler() const;
    // How often a provider said learned verdicts no longer hold, and how
    // many flow updates had been made by the last time.
    std::size_t forgetCount() const;
    std::size_t updatesAtLastForget() const;
    // The check the last forget came with (none: everything was forgotten).
    std::optional<LearnedVerdictCheck> lastVerdictCheck() const;
    // The subject the provider noted for a flow, if it noted one.
    std::optional<std::optional<Uuid>> notedSubject(const Uuid& flow) const;
    std::shared_ptr<NEFilterDataProvider> dataProvider() const;

private:
    std::shared_ptr<NEFilterDataProvider> ensureDataProvider();
    std::shared_ptr<NEFilterPacketProvider> ensurePacketProvider();

    mutable std::mutex lock_;
    int osVersion_;
    NEProviderFactories factories_;
    std::shared_ptr<NEFilterDataProvider> dataProvider_;
    bool dataRunning_ = false;
    std::shared_ptr<NEFilterPacketProvider> packetProvider_;
    std::shared_ptr<const NEFilterPacketHandler> packetHandler_;
    std::deque<SettingsAnswer> settingsScript_;
    std::deque<NEFilterSettingsCompletion> deferred_;
    std::vector<NEFilterSettingsCompletion> neverCalled_;
    std::vector<NEFilterSettings> applied_;
    std::vector<FlowUpdate> updates_;
    std::shared_ptr<NEFilterPacketSwitch> packetSwitch_;
    bool countsTraffic_ = false;
    std::optional<std::vector<NEFilterTrafficCount>> trafficCounts_;
    std::size_t forgets_ = 0;
    std::size_t updatesAtLastForget_ = 0;
    std::optional<LearnedVerdictCheck> lastCheck_;
    std::map<std::array<std::uint8_t, 16>, std::optional<Uuid>> notedSubjects_;  // by the flow's identifier
};

// The error a refused settings request completes with.
inline const NEFilterError simulatedSettingsRefusal{1, "The filter configuration is invalid."};

}  // namespace lodestar
