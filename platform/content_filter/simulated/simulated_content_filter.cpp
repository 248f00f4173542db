#include "platform/content_filter/simulated/simulated_content_filter.h"

#include <utility>

#include "platform/system/precondition.h"

namespace lodestar {

SimulatedContentFilter::SimulatedContentFilter(int operatingSystemMajorVersion)
    : osVersion_(operatingSystemMajorVersion) {}

// Takes one scripted answer per call, so a script holding just refused makes the first call
// complete with simulatedSettingsRefusal and the second with no error. Deferred and never store
// the completion and return without calling it.
void SimulatedContentFilter::applySettings(NEFilterSettings settings, NEFilterSettingsCompletion completion) {
    SettingsAnswer answer = SettingsAnswer::inForce;
    {
        std::lock_guard guard(lock_);
        // Recorded before the answer is chosen, so refused and unanswered requests show up in
        // appliedSettings too.
        applied_.push_back(std::move(settings));
        if (!settingsScript_.empty()) {
            answer = settingsScript_.front();
            settingsScript_.pop_front();
        }
        if (answer == SettingsAnswer::deferred) {
            deferred_.push_back(std::move(completion));
            return;
        }
        if (answer == SettingsAnswer::never) {
            neverCalled_.push_back(std::move(completion));
            return;
        }
    }
    // Called outside the lock: the completion calls back into the provider.
    if (answer == SettingsAnswer::inForce) {
        completion(std::nullopt);
    } else {
        completion(simulatedSettingsRefusal);
    }
}

void SimulatedContentFilter::updateFlow(const NEFilterSocketFlowRef& flow, NEFilterDataVerdict verdict,
                                        NETrafficDirection direction) {
    std::lock_guard guard(lock_);
    updates_.push_back(FlowUpdate{flow, verdict, direction});
}

void SimulatedContentFilter::forgetLearnedVerdicts() {
    std::lock_guard guard(lock_);
    ++forgets_;
    updatesAtLastForget_ = updates_.size();
    lastCheck_.reset();
}

void SimulatedContentFilter::forgetChangedVerdicts(const LearnedVerdictCheck& stillHolds) {
    std::lock_guard guard(lock_);
    ++forgets_;
    updatesAtLastForget_ = updates_.size();
    lastCheck_ = stillHolds;
}

void SimulatedContentFilter::noteVerdictSubject(const Uuid& flow, const std::optional<Uuid>& subject) {
    std::lock_guard guard(lock_);
    notedSubjects_[flow.bytes] = subject;
}

std::optional<ContentFilterHost::LearnedVerdictCheck> SimulatedContentFilter::lastVerdictCheck() const {
    std::lock_guard guard(lock_);
    return lastCheck_;
}

std::optional<std::optional<Uuid>> SimulatedContentFilter::notedSubject(const Uuid& flow) const {
    std::lock_guard guard(lock_);
    const auto found = notedSubjects_.find(flow.bytes);
    if (found == notedSubjects_.end()) return std::nullopt;
    return found->second;
}

std::shared_ptr<NEFilterPacketSwitch> SimulatedContentFilter::packetSwitch() {
    std::lock_guard guard(lock_);
    return packetSwitch_;
}

bool SimulatedContentFilter::countsTraffic() const {
    std::lock_guard guard(lock_);
    return countsTraffic_;
}

std::optional<std::vector<NEFilterTrafficCount>> SimulatedContentFilter::trafficCounts() {
    std::lock_guard guard(lock_);
    return trafficCounts_;
}

void SimulatedContentFilter::setTrafficCounts(std::optional<std::vector<NEFilterTrafficCount>> counts) {
    std::lock_guard guard(lock_);
    countsTraffic_ = true;
    trafficCounts_ = std::move(counts);
}

void SimulatedContentFilter::offerPacketSwitch(std::shared_ptr<NEFilterPacketSwitch> packetSwitch) {
    std::lock_guard guard(lock_);
    packetSwitch_ = std::move(packetSwitch);
}

std::size_t SimulatedContentFilter::forgetCount() const {
    std::lock_guard guard(lock_);
    return forgets_;
}

std::size_t SimulatedContentFilter::updatesAtLastForget() const {
    std::lock_guard guard(lock_);
    return updatesAtLastForget_;
}

void SimulatedContentFilter::setPacketHandler(std::optional<NEFilterPacketHandler> handler) {
    // An empty argument clears the installed handler. Shared ownership lets a delivery that has
    // already picked the handler up finish after it is replaced.
    std::shared_ptr<const NEFilterPacketHandler> installed;
    if (handler) installed = std::make_shared<const NEFilterPacketHandler>(std::move(*handler));
    std::lock_guard guard(lock_);
    packetHandler_ = std::move(installed);
}

int SimulatedContentFilter::operatingSystemMajorVersion() const {
    std::lock_guard guard(lock_);
    return osVersion_;
}

void SimulatedContentFilter::run(NEProviderFactories factories) {
    std::lock_guard guard(lock_);
    factories_ = std::move(factories);
}

void SimulatedContentFilter::stopProviders(NEProviderStopReason reason) {
    stopDataProvider(reason);
    stopPacketProvider(reason);
}

void SimulatedContentFilter::setOperatingSystemMajorVersion(int version) {
    std::lock_guard guard(lock_);
    osVersion_ = version;
}

void SimulatedContentFilter::scriptSettings(SettingsAnswer answer) {
    std::lock_guard guard(lock_);
    settingsScript_.push_back(answer);
}

bool SimulatedContentFilter::completeDeferredSettings(std::optional<NEFilterError> error) {
    NEFilterSettingsCompletion completion;
    {
        std::lock_guard guard(lock_);
        if (deferred_.empty()) return false;
        // Taken off the queue first and called after the lock is released, so the completion may
        // itself apply settings or complete the next deferred call.
        completion = std::move(deferred_.front());
        deferred_.pop_front();
    }
    completion(std::move(error));
    return true;
}

// Reuses the provider until it is released. shared_from_this needs this object to be owned by a
// shared_ptr, and the factory must not call back into it on this thread, because the lock is still
// held.
std::shared_ptr<NEFilterDataProvider> SimulatedContentFilter::ensureDataProvider() {
    std::lock_guard guard(lock_);
    precondition(static_cast<bool>(factories_.makeDataProvider), "the simulated content filter was not run");
    if (!dataProvider_) dataProvider_ = factories_.makeDataProvider(shared_from_this());
    return dataProvider_;
}

std::shared_ptr<NEFilterPacketProvider> SimulatedContentFilter::ensurePacketProvider() {
    std::lock_guard guard(lock_);
    precondition(static_cast<bool>(factories_.makePacketProvider), "the simulated content filter was not run");
    if (!packetProvider_) packetProvider_ = factories_.makePacketProvider(shared_from_this());
    return packetProvider_;
}

namespace {

// A completion may come after the start call has returned (deferred
// settings), so its answer lives beside the call, not on its stack.
using StartAnswer = std::shared_ptr<std::optional<std::optional<NEFilterError>>>;

NEFilterStartCompletion recordInto(const StartAnswer& answer) {
    // Assigning even an empty error fills the outer optional, which tells "completed without
    // error" apart from "not completed yet".
    return [answer](std::optional<NEFilterError> error) { *answer = std::move(error); };
}

}  // namespace

std::optional<std::optional<NEFilterError>> SimulatedContentFilter::startDataProvider() {
    auto provider = ensureDataProvider();
    {
        std::lock_guard guard(lock_);
        // Set before startFilter runs, so flows delivered from another thread during the start
        // already reach the provider.
        dataRunning_ = true;
    }
    const auto answer = std::make_shared<std::optional<std::optional<NEFilterError>>>();
    provider->startFilter(recordInto(answer));
    // A copy taken once startFilter has returned: an empty outer optional means no completion so
    // far, and a later one does not change what the caller got.
    return *answer;
}

bool SimulatedContentFilter::stopDataProvider(NEProviderStopReason reason) {
    std::shared_ptr<NEFilterDataProvider> provider;
    {
        std::lock_guard guard(lock_);
        if (!dataRunning_) return false;
        // Cleared before stopFilter, so later deliveries get no verdict while the provider shuts
        // down, and a second stop returns false without reaching it.
        dataRunning_ = false;
        provider = dataProvider_;
    }
    auto completed = std::make_shared<bool>(false);
    provider->stopFilter(reason, [completed] { *completed = true; });
    return *completed;
}

std::optional<std::optional<NEFilterError>> SimulatedContentFilter::startPacketProvider() {
    auto provider = ensurePacketProvider();
    const auto answer = std::make_shared<std::optional<std::optional<NEFilterError>>>();
    provider->startFilter(recordInto(answer));
    return *answer;
}

// Keeps no running flag, unlike the data side, so a repeated stop reaches the provider again once
// it has been made.
bool SimulatedContentFilter::stopPacketProvider(NEProviderStopReason reason) {
    std::shared_ptr<NEFilterPacketProvider> provider;
    {
        std::lock_guard guard(lock_);
        provider = packetProvider_;
    }
    if (!provider) return false;
    auto completed = std::make_shared<bool>(false);
    provider->stopFilter(reason, [completed] { *completed = true; });
    return *completed;
}

// Does not call stopFilter. A delivery already under way holds its own reference, and the next
// startDataProvider makes a new provider.
void SimulatedContentFilter::releaseDataProvider() {
    std::lock_guard guard(lock_);
    dataProvider_.reset();
    dataRunning_ = false;
}

std::optional<NEFilterNewFlowVerdict> SimulatedContentFilter::deliverFlow(const NEFilterFlowRef& flow) {
    std::shared_ptr<NEFilterDataProvider> provider;
    {
        std::lock_guard guard(lock_);
        if (!dataRunning_) return std::nullopt;
        provider = dataProvider_;
    }
    return provider->handleNewFlow(flow);
}

std::optional<NEFilterPacketProviderVerdict> SimulatedContentFilter::deliverPacket(nw_interface_type_t interfaceType,
                                                                                   NETrafficDirection direction) {
    std::shared_ptr<const NEFilterPacketHandler> handler;
    {
        std::lock_guard guard(lock_);
        handler = packetHandler_;
    }
    if (!handler) return std::nullopt;
    static const unsigned char packet[40] = {0x45};
    // Lives on this stack frame, so the handler must not keep the pointer past its call.
    const nw_interface interface{interfaceType};
    return (*handler)(NEFilterPacketContext{}, &interface, direction, packet, sizeof packet);
}

std::vector<NEFilterSettings> SimulatedContentFilter::appliedSettings() const {
    std::lock_guard guard(lock_);
    return applied_;
}

std::vector<SimulatedContentFilter::FlowUpdate> SimulatedContentFilter::flowUpdates() const {
    std::lock_guard guard(lock_);
    return updates_;
}

bool SimulatedContentFilter::hasPacketHandler() const {
    std::lock_guard guard(lock_);
    return static_cast<bool>(packetHandler_);
}

std::shared_ptr<NEFilterDataProvider> SimulatedContentFilter::dataProvider() const {
    std::lock_guard guard(lock_);
    return dataProvider_;
}

}  // namespace lodestar
