#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "core/observation_journal.h"
#include "endpoint/message_translation.h"
#include "endpoint/startup_locations.h"
#include "platform/system/clock.h"
#include "platform/dispatch/dispatch.h"
#include "platform/endpoint_security/endpoint_security.h"
#include "platform/system/unified_log.h"

namespace lodestar {

inline constexpr const char* endpointSubsystem = "com.lanternworks.lodestar.endpoint";
inline constexpr double retryInterval = 10.0;  // seconds between start attempts
inline constexpr std::chrono::milliseconds diagnosticTimerFirstDeadline{1000};
inline constexpr std::chrono::milliseconds diagnosticTimerInterval{1000};
inline constexpr std::chrono::milliseconds diagnosticTimerLeeway{100};

// The endpoint journal, whose visibility rule takes root's changes in the
// kernel event client's system-wide startup locations as every account's.
std::shared_ptr<ObservationJournal> makeEndpointJournal(const EndpointSecurity& endpointSecurity,
                                                        std::shared_ptr<const Clock> clock);

// Owns the one kernel event client: creates it, installs the target
// selection, subscribes, and keeps the journal's state and detail saying
// what is happening. start, stop and reportDeliveryLoss run on the main
// thread only, so the members below need no lock.
class EndpointSensor : public std::enable_shared_from_this<EndpointSensor> {
public:
    static std::shared_ptr<EndpointSensor> create(std::shared_ptr<ObservationJournal> journal,
                                                  std::shared_ptr<EndpointSecurity> endpointSecurity,
                                                  std::shared_ptr<MainQueue> mainQueue,
                                                  std::shared_ptr<LogSink> logSink,
                                                  std::shared_ptr<const Clock> clock);
    ~EndpointSensor();
    EndpointSensor(const EndpointSensor&) = delete;
    EndpointSensor& operator=(const EndpointSensor&) = delete;

    // A new attempt when no client exists and retryInterval has passed.
    void start();
    void stop();
    // The diagnostic timer's work: logs losses newer than lastReportedLoss,
    // the counter the timer owns, and advances it.
    void reportDeliveryLoss(std::uint64_t& lastReportedLoss);

    const std::shared_ptr<ObservationJournal>& journal() const { return journal_; }

private:
    EndpointSensor(std::shared_ptr<ObservationJournal> journal, std::shared_ptr<EndpointSecurity> endpointSecurity,
                   std::shared_ptr<MainQueue> mainQueue, std::shared_ptr<LogSink> logSink,
                   std::shared_ptr<const Clock> clock);
    void startDiagnosticTimer();

    const std::shared_ptr<ObservationJournal> journal_;
    const std::shared_ptr<EndpointSecurity> endpointSecurity_;
    const std::shared_ptr<MainQueue> mainQueue_;
    const std::shared_ptr<const Clock> clock_;
    // The startup locations of the platform in force, for the selection and
    // the handler's file tests.
    const std::shared_ptr<const StartupLocationTable> locations_;
    const std::shared_ptr<EndpointMessageHandler> handler_;
    es_client_t* client_ = nullptr;
    std::unique_ptr<DispatchSource> diagnosticTimer_;
    Logger logger_;
    std::optional<Date> lastAttempt_;  // absent: the distant past
};

}  // namespace lodestar
