#include "endpoint/endpoint_sensor.h"

#include <map>
#include <string>
#include <utility>

#include "core/json_writer.h"
#include "endpoint/startup_locations.h"

namespace lodestar {

namespace {

// These texts become the journal's detail, each set in start or stop together with its matching
// state.
constexpr const char* notEntitledDetail =
    "The observer needs a signature and provisioning profile containing Apple's Endpoint Security entitlement.";
constexpr const char* notPermittedDetail =
    "Allow Lodestar's observer in System Settings \u2192 Privacy & Security \u2192 Full Disk Access, then reconnect.";
constexpr const char* notPrivilegedDetail =
    "The observer must be launched by macOS as a system extension. Do not run the app as root.";
constexpr const char* tooManyClientsDetail =
    "macOS cannot create another Endpoint Security client. Review other installed security products.";
constexpr const char* selectionFailedDetail =
    "Kernel event selection failed. Observation is unavailable; reconnect to retry.";
constexpr const char* subscribeFailedDetail =
    "The observer could not subscribe to notification events. No observation is active.";
constexpr const char* observingDetail =
    "Observation only. Process lifecycle and selected startup-file changes are being recorded; nothing is blocked.";
constexpr const char* stoppedDetail = "The observer has stopped.";

// Pairs two parallel arrays by index, so eventTypeNames must list its names in the order of
// subscribedEventTypes and be at least as long.
std::map<std::uint32_t, std::string> subscribedEventTypeNames() {
    std::map<std::uint32_t, std::string> names;
    for (std::size_t i = 0; i < subscribedEventTypes.size(); ++i) {
        names.emplace(subscribedEventTypes[i], std::string(eventTypeNames[i]));
    }
    return names;
}

}  // namespace

std::shared_ptr<ObservationJournal> makeEndpointJournal(const EndpointSecurity& endpointSecurity,
                                                        std::shared_ptr<const Clock> clock) {
    auto locations = startupLocationsOf(endpointSecurity);
    return std::make_shared<ObservationJournal>(
        endpointJournalCapacity, std::move(clock),
        [locations](std::string_view path) { return locations->isSystemStartupPath(path); });
}

// The sensor has to be owned by a shared_ptr, because startDiagnosticTimer calls weak_from_this.
// Without such an owner that pointer would be empty and the timer would report nothing.
std::shared_ptr<EndpointSensor> EndpointSensor::create(std::shared_ptr<ObservationJournal> journal,
                                                       std::shared_ptr<EndpointSecurity> endpointSecurity,
                                                       std::shared_ptr<MainQueue> mainQueue,
                                                       std::shared_ptr<LogSink> logSink,
                                                       std::shared_ptr<const Clock> clock) {
    return std::shared_ptr<EndpointSensor>(new EndpointSensor(std::move(journal), std::move(endpointSecurity),
                                                              std::move(mainQueue), std::move(logSink),
                                                              std::move(clock)));
}

EndpointSensor::EndpointSensor(std::shared_ptr<ObservationJournal> journal,
                               std::shared_ptr<EndpointSecurity> endpointSecurity,
                               std::shared_ptr<MainQueue> mainQueue, std::shared_ptr<LogSink> logSink,
                               std::shared_ptr<const Clock> clock)
    : journal_(std::move(journal)),
      endpointSecurity_(std::move(endpointSecurity)),
      mainQueue_(std::move(mainQueue)),
      clock_(std::move(clock)),
      locations_(startupLocationsOf(*endpointSecurity_)),
      handler_(std::make_shared<EndpointMessageHandler>(journal_, clock_, locations_)),
      logger_(endpointSubsystem, "delivery", std::move(logSink)) {}

EndpointSensor::~EndpointSensor() {
    // The sensor lives as long as the process; this only matters to tests,
    // which must not leave a client delivering into a dead journal.
    diagnosticTimer_.reset();
    if (client_ != nullptr) endpointSecurity_->es_delete_client(client_);
}

void EndpointSensor::start() {
    dispatchAssertMainQueue(*mainQueue_);
    if (client_ != nullptr) return;
    const Date now = clock_->now();
    // A clock set back before the last attempt holds attempts off as well.
    if (lastAttempt_ && now.secondsSinceReferenceDate - lastAttempt_->secondsSinceReferenceDate < retryInterval) {
        return;
    }
    lastAttempt_ = now;
    journal_->resetSession();

    es_client_t* client = nullptr;
    const es_new_client_result_t result = endpointSecurity_->es_new_client(
        &client, [handler = handler_](es_client_t*, const es_message_t* message) { handler->handleMessage(*message); });
    if (result != ES_NEW_CLIENT_RESULT_SUCCESS || client == nullptr) {
        switch (result) {
            case ES_NEW_CLIENT_RESULT_ERR_NOT_ENTITLED:
                journal_->updateState(SensorState::entitlementMissing, notEntitledDetail);
                return;
            case ES_NEW_CLIENT_RESULT_ERR_NOT_PERMITTED:
                journal_->updateState(SensorState::fullDiskAccessRequired, notPermittedDetail);
                return;
            case ES_NEW_CLIENT_RESULT_ERR_NOT_PRIVILEGED:
                journal_->updateState(SensorState::rootRequired, notPrivilegedDetail);
                return;
            case ES_NEW_CLIENT_RESULT_ERR_TOO_MANY_CLIENTS:
                journal_->updateState(SensorState::clientLimitReached, tooManyClientsDetail);
                return;
            default:
                journal_->updateState(SensorState::unavailable, "Endpoint Security could not start (result " +
                                                                    std::to_string(result) +
                                                                    "). Reconnect to retry.");
                return;
        }
    }

    if (!configureTargetSelection(*endpointSecurity_, client, *locations_)) {
        endpointSecurity_->es_delete_client(client);
        journal_->updateState(SensorState::subscriptionFailed, selectionFailedDetail);
        return;
    }
    journal_->diagnostics().configure(subscribedEventTypeNames(), locations_->selectionDescription());
    if (endpointSecurity_->es_subscribe(client, subscribedEventTypes.data(),
                                        static_cast<std::uint32_t>(subscribedEventTypes.size())) !=
        ES_RETURN_SUCCESS) {
        endpointSecurity_->es_delete_client(client);
        journal_->updateState(SensorState::subscriptionFailed, subscribeFailedDetail);
        return;
    }
    client_ = client;
    startDiagnosticTimer();
    journal_->updateState(SensorState::observing, observingDetail);
}

void EndpointSensor::startDiagnosticTimer() {
    // The handler holds the sensor weakly and owns its own loss counter.
    diagnosticTimer_ = mainQueue_->makeTimer(
        diagnosticTimerFirstDeadline, diagnosticTimerInterval, diagnosticTimerLeeway,
        [weak = weak_from_this(), lastReportedLoss = std::uint64_t{0}]() mutable {
            if (const auto sensor = weak.lock()) sensor->reportDeliveryLoss(lastReportedLoss);
        });
}

// Can be called when nothing is running, or twice: both steps are skipped and the state still
// becomes stopped, replacing any earlier failure state.
void EndpointSensor::stop() {
    dispatchAssertMainQueue(*mainQueue_);
    if (diagnosticTimer_) {
        diagnosticTimer_->cancel();
        diagnosticTimer_.reset();
    }
    if (client_ != nullptr) {
        endpointSecurity_->es_delete_client(client_);
        client_ = nullptr;
    }
    journal_->updateState(SensorState::stopped, stoppedDetail);
}

// Logs only what was lost since the previous report. With 10 already reported and 14 now, the line
// says new=4 cumulative=14; with no increase nothing is logged.
void EndpointSensor::reportDeliveryLoss(std::uint64_t& lastReportedLoss) {
    const CapturedDiagnostics captured = journal_->diagnostics().captureDiagnostics(clock_->now());
    const std::uint64_t cumulative = captured.kernelDroppedEvents;
    if (cumulative <= lastReportedLoss) return;
    const std::uint64_t newLoss = cumulative - lastReportedLoss;
    // Updated before the log level is checked, so losses found while error logging is off are not
    // reported as new later.
    lastReportedLoss = cumulative;
    // The writer always produces valid UTF-8, so the text is never rejected.
    const std::string json = encodeJson(captured.diagnostics);
    if (!logger_.isEnabled(LogLevel::error)) return;
    logger_.error("Endpoint delivery loss new=" + std::to_string(newLoss) + " cumulative=" + std::to_string(cumulative) +
                  " diagnostics=" + json);
}

}  // namespace lodestar
