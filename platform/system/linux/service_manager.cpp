// systemd's readiness protocol, through libsystemd: without NOTIFY_SOCKET
// (started by hand, or by a manager that does not listen) sd_notify does
// nothing.
#include <systemd/sd-daemon.h>

#include "platform/system/service_manager.h"

namespace lodestar {

void notifyServiceManager(ServiceManagerState state) {
    switch (state) {
        case ServiceManagerState::ready:
            (void)sd_notify(0, "READY=1\nSTATUS=Answering polls");
            break;
        case ServiceManagerState::stopping:
            (void)sd_notify(0, "STOPPING=1\nSTATUS=Stopping");
            break;
    }
}

void describeToServiceManager(const std::string& status) {
    // One line: a line break would end the status and begin another field.
    std::string line = status;
    for (char& c : line) {
        if (c == '\n') c = ' ';
    }
    (void)sd_notifyf(0, "STATUS=%s", line.c_str());
}

}  // namespace lodestar
