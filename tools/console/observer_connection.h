#pragma once

#include <chrono>
#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/xpc/linux/unix_socket_xpc.h"
#include "platform/xpc/xpc_client.h"
#include "tools/console/console_status.h"
#include "tools/console_text.h"

namespace lodestar {

inline constexpr const char* networkServiceSuffix = ".com.lanternworks.lodestar.network.observer.";

// One connection to an observer, telling apart the ways a call can fail.
class ObserverConnection {
public:
    ObserverConnection(std::string observer, std::string serviceName)
        : observer_(std::move(observer)), serviceName_(std::move(serviceName)) {}

    // exitSuccess, or exitNotRunning after saying so.
    int open() {
        std::string error;
        client_ = connectToService(serviceName_, &error);
        if (client_) return exitSuccess;
        std::cerr << programName << ": the " << observer_ << " is not running (" << escapedText(error) << ")\n";
        return exitNotRunning;
    }

    // The reply's bytes, or the exit status after saying what went wrong.
    // Interrupted while waiting (the call was sent): exitInterrupted, said by
    // the caller, who knows what the call was.
    std::pair<std::optional<std::string>, int> call(const std::string& selector, XPCArgument argument) {
        auto pending = client_->call(selector, std::move(argument));
        while (pending.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
            if (interrupted) return {std::nullopt, exitInterrupted};
        }
        auto reply = pending.get();
        if (!reply) {
            if (answered_) {
                std::cerr << programName << ": the connection to the " << observer_
                          << " was closed (the observer stopped or dropped this client)\n";
                return {std::nullopt, exitClosed};
            }
            if (const auto refusal = client_->refusal()) {
                std::cerr << programName << ": the " << observer_ << " " << refusalText(*refusal) << "\n";
            } else {
                std::cerr << programName << ": the " << observer_
                          << " refused this client: it closed the connection before any reply (this program must be "
                             "the Lodestar app signed by the observer's team, and the observer may be full)\n";
            }
            return {std::nullopt, exitNotAdmitted};
        }
        answered_ = true;
        if (reply->empty()) {
            std::cerr << programName << ": the " << observer_ << " could not answer this call\n";
            return {std::nullopt, exitUnreadable};
        }
        return {std::move(reply), exitSuccess};
    }

private:
    const std::string observer_;
    const std::string serviceName_;
    std::unique_ptr<XPCServiceClient> client_;
    bool answered_ = false;
};

// The network observer's service: named after the team, which this program
// shares with the observer when it is genuine. Of several versions the
// newest: an older socket may be left from before an update.
std::string networkServiceName();

}  // namespace lodestar
