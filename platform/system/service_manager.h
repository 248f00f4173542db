#pragma once

#include <string>

namespace lodestar {

// What a daemon tells the service manager that started it.
enum class ServiceManagerState {
    ready,     // the service answers polls
    stopping,  // a stop was asked for; the service is closing
};

// Tells the service manager, if one started this process and listens;
// otherwise does nothing. Defined by the backend an executable links.
void notifyServiceManager(ServiceManagerState state);
// The one line the service manager shows for the service (its status).
void describeToServiceManager(const std::string& status);

}  // namespace lodestar
