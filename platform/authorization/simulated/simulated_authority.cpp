#include "platform/authorization/simulated/simulated_authority.h"

#include <utility>

namespace lodestar {

void SimulatedAuthority::answerAtOnce(std::optional<AuthorizationAnswer> answer) {
    std::lock_guard guard(lock_);
    atOnce_ = std::move(answer);
}

bool SimulatedAuthority::answerOldest(AuthorizationAnswer answer) {
    std::function<void(AuthorizationAnswer)> done;
    {
        std::lock_guard guard(lock_);
        if (held_.empty()) return false;
        done = std::move(held_.front());
        held_.pop_front();
    }
    done(std::move(answer));
    return true;
}

std::size_t SimulatedAuthority::heldQuestions() const {
    std::lock_guard guard(lock_);
    return held_.size();
}

std::vector<SimulatedAuthority::Question> SimulatedAuthority::questions() const {
    std::lock_guard guard(lock_);
    return questions_;
}

void SimulatedAuthority::check(const ProcessSubject& subject, const std::string& action, AuthorizationDetails details,
                               std::function<void(AuthorizationAnswer)> done) {
    std::optional<AuthorizationAnswer> answer;
    {
        std::lock_guard guard(lock_);
        questions_.push_back(Question{subject, action, std::move(details)});
        if (!atOnce_) {
            held_.push_back(std::move(done));
            return;
        }
        answer = atOnce_;
    }
    done(std::move(*answer));
}

void SimulatedAuthority::probe(const std::string&, std::function<void(AuthorizationAnswer)> done) {
    AuthorizationAnswer answer;
    {
        std::lock_guard guard(lock_);
        answer = probeAnswer_;
    }
    done(std::move(answer));
}

void SimulatedAuthority::setProbeAnswer(AuthorizationAnswer answer) {
    std::lock_guard guard(lock_);
    probeAnswer_ = std::move(answer);
}

}  // namespace lodestar
