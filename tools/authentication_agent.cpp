#include "tools/authentication_agent.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <vector>

#include "platform/authorization/linux/polkit_authority.h"

extern char** environ;

namespace lodestar {

namespace {

// The notify descriptor's number in the agent.
constexpr int notifyDescriptor = 3;

bool hasTerminal() {
    if (::isatty(STDIN_FILENO) == 0) return false;
    const int terminal = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (terminal < 0) return false;
    ::close(terminal);
    return true;
}

}  // namespace

AuthenticationAgent::AuthenticationAgent() {
    if (!hasTerminal()) {
        why_ = "no terminal";
        return;
    }
    if (::access(textAuthenticationAgent, X_OK) != 0) {
        why_ = std::string(textAuthenticationAgent) + " is not installed";
        return;
    }
    const std::optional<ProcessSubject> self = ownProcessSubject();
    if (!self) {
        why_ = "this process's start time cannot be read";
        return;
    }
    // The agent answers for this process only: its pid with its start time.
    const std::string process = std::to_string(self->pid) + "," + std::to_string(self->startTime);
    const std::string notify = std::to_string(notifyDescriptor);
    int registered[2];
    if (::pipe2(registered, O_CLOEXEC) != 0) {
        why_ = "no pipe";
        return;
    }
    const gid_t group = ::getgid();
    // Made before the fork: the child only makes system calls.
    std::vector<char*> arguments{const_cast<char*>(textAuthenticationAgent), const_cast<char*>("--process"),
                                 const_cast<char*>(process.c_str()), const_cast<char*>("--notify-fd"),
                                 const_cast<char*>(notify.c_str()), nullptr};
    const pid_t child = ::fork();
    if (child == 0) {
        // The agent runs as the person, without the console's group.
        if (::setresgid(group, group, group) != 0) ::_exit(127);
        if (registered[1] == notifyDescriptor) {
            if (::fcntl(notifyDescriptor, F_SETFD, 0) != 0) ::_exit(127);
        } else if (::dup2(registered[1], notifyDescriptor) < 0) {
            ::_exit(127);
        }
        ::execve(textAuthenticationAgent, arguments.data(), environ);
        ::_exit(127);
    }
    ::close(registered[1]);
    if (child < 0) {
        ::close(registered[0]);
        why_ = "it could not be started";
        return;
    }
    agent_ = child;
    // The agent closes the descriptor once polkit knows it, and goes on; one
    // that could not register closes it by ending, which its pidfd tells.
    pollfd waiting{registered[0], POLLIN, 0};
    const int ready = ::poll(&waiting, 1, 5000);
    ::close(registered[0]);
    bool ended = false;
    if (ready > 0) {
        const int process = static_cast<int>(::syscall(SYS_pidfd_open, agent_, 0));
        pollfd exiting{process, POLLIN, 0};
        ended = process >= 0 && ::poll(&exiting, 1, 100) > 0;
        if (process >= 0) ::close(process);
    }
    if (ready <= 0 || ended) {
        ::kill(agent_, SIGTERM);
        int status = 0;
        ::waitpid(agent_, &status, 0);
        agent_ = -1;
        why_ = ready <= 0 ? "it did not register in time" : "it could not register with polkit";
    }
}

AuthenticationAgent::~AuthenticationAgent() {
    if (agent_ <= 0) return;
    ::kill(agent_, SIGTERM);
    int status = 0;
    ::waitpid(agent_, &status, 0);
}

}  // namespace lodestar
