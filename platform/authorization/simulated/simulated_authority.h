#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/authorization/authorization.h"

namespace lodestar {

// An authority tests script: it answers every question at once with a
// chosen answer, or holds the questions until the test answers them.
class SimulatedAuthority final : public Authority {
public:
    struct Question {
        ProcessSubject subject;
        std::string action;
        AuthorizationDetails details;

        friend bool operator==(const Question&, const Question&) = default;
    };

    // Answered at once with answer; none: held until answerOldest.
    void answerAtOnce(std::optional<AuthorizationAnswer> answer);
    // Answers the oldest held question; false when none is held.
    bool answerOldest(AuthorizationAnswer answer);
    std::size_t heldQuestions() const;
    // Every question asked, in order.
    std::vector<Question> questions() const;

    void check(const ProcessSubject& subject, const std::string& action, AuthorizationDetails details,
               std::function<void(AuthorizationAnswer)> done) override;
    // Answers with probeAnswer, at once.
    void probe(const std::string& action, std::function<void(AuthorizationAnswer)> done) override;
    void setProbeAnswer(AuthorizationAnswer answer);

private:
    mutable std::mutex lock_;
    std::optional<AuthorizationAnswer> atOnce_ = AuthorizationAnswer{AuthorizationOutcome::authorized, {}};
    AuthorizationAnswer probeAnswer_{AuthorizationOutcome::authorized, {}};
    std::vector<Question> questions_;
    std::deque<std::function<void(AuthorizationAnswer)>> held_;
};

}  // namespace lodestar
