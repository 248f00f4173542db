#pragma once

// polkit's text agent (pkttyagent) for this process alone, so the person
// at the terminal can answer the authentication a rule change asks for.

#include <sys/types.h>

#include <string>

namespace lodestar {

class AuthenticationAgent {
public:
    // Starts the agent when this process has a terminal to prompt on and
    // the agent is installed, and waits (a few seconds at most) until it
    // has registered. started() says whether it did; why() why not.
    AuthenticationAgent();
    // Stops the agent.
    ~AuthenticationAgent();
    AuthenticationAgent(const AuthenticationAgent&) = delete;
    AuthenticationAgent& operator=(const AuthenticationAgent&) = delete;

    bool started() const { return agent_ > 0; }
    const std::string& why() const { return why_; }

private:
    pid_t agent_ = -1;
    std::string why_;
};

// The text agent the console starts.
inline constexpr const char* textAuthenticationAgent = "/usr/bin/pkttyagent";

}  // namespace lodestar
