#pragma once

// What every part of the console shares: its exit statuses, its name and
// whether it was interrupted.

#include <atomic>

namespace lodestar {

// Exit statuses; the help lists them.
enum ExitStatus : int {
    exitSuccess = 0,
    exitRequestRefused = 1,  // a policy request was refused for any reason but its subject
    exitUsage = 2,
    exitNotRunning = 3,       // no service socket, or nobody listening on it
    exitNotAdmitted = 4,      // connected, but closed before any reply: this program is not admitted
    exitUnreadable = 5,       // an empty or undecodable reply
    exitClosed = 6,           // the connection ended after the observer had answered
    exitSubjectUnknown = 7,   // not found here, named by several subjects, or unavailable to the observer
    exitNotAuthorized = 8,    // the host's authority (polkit) did not authorise the change
    exitInterrupted = 130,    // SIGINT or SIGTERM during a policy command, as a shell reports SIGINT
};

inline constexpr const char* programName = "lodestar-console";

// Set from signal handlers, so it must be lock-free.
inline std::atomic<bool> interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free);

}  // namespace lodestar
