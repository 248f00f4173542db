#pragma once

// polkit, asked over the system bus with sd-bus: the authority desktops and
// servers already configure (actions' defaults, administrators' rules, the
// agents that ask the person).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/authorization/authorization.h"

namespace lodestar {

struct PolkitAuthorityOptions {
    // How long a question may wait for the person; then it is refused and
    // polkit told to stop asking.
    std::chrono::milliseconds answerLimit{60'000};
    // Questions waiting at once, beyond which one is refused at once.
    std::size_t pendingLimit = 256;
};

// One thread owns the bus connection (sd-bus objects are not shared between
// threads); check and probe only hand it the question. The connection is
// opened at the first question and again after it was lost. What the
// thread uses lives apart from this object, so an answer that drops the
// last reference to it, on the thread itself, ends nothing too early.
class PolkitAuthority final : public Authority {
public:
    explicit PolkitAuthority(PolkitAuthorityOptions options = {});
    // Refuses every question still waiting, then ends the thread.
    ~PolkitAuthority() override;
    PolkitAuthority(const PolkitAuthority&) = delete;
    PolkitAuthority& operator=(const PolkitAuthority&) = delete;

    void check(const ProcessSubject& subject, const std::string& action, AuthorizationDetails details,
               std::function<void(AuthorizationAnswer)> done) override;
    void probe(const std::string& action, std::function<void(AuthorizationAnswer)> done) override;

    struct Question {
        ProcessSubject subject;
        std::string action;
        AuthorizationDetails details;
        bool allowInteraction = true;
        std::function<void(AuthorizationAnswer)> done;
    };
    struct State;

private:
    void ask(Question question);

    const std::shared_ptr<State> state_;
    std::thread thread_;
};

// The subject this process names itself by; none when /proc cannot say.
std::optional<ProcessSubject> ownProcessSubject();

}  // namespace lodestar
