#include "network/policy_authorization.h"

#include <utility>

namespace lodestar {

PolicyAuthorization::PolicyAuthorization(std::shared_ptr<Authority> authority, Logger log,
                                         std::function<void(std::optional<std::string>)> noteStatus)
    : log_(std::move(log)), noteStatus_(std::move(noteStatus)), authority_(std::move(authority)) {}

void PolicyAuthorization::probe() {
    authority_->probe(tightenRuleAction, [this](const AuthorizationAnswer& answer) { noteAnswer(answer); });
}

void PolicyAuthorization::authorize(std::uint32_t userID, const std::optional<ProcessSubject>& subject,
                                    PolicyChangeKind kind, AuthorizationDetails details,
                                    std::function<void(PolicyChangeAllowance)> done) {
    constexpr PolicyChangeAllowance nothing{false, false};
    if (kind == PolicyChangeKind::none) {
        done({});
        return;
    }
    // A peer the transport cannot name cannot be asked about.
    if (!subject || subject->userID != userID) {
        done(nothing);
        return;
    }
    {
        std::lock_guard guard(lock_);
        std::size_t& waiting = waiting_[userID];
        if (waiting >= authorizationsPerAccount) {
            done(nothing);
            return;
        }
        ++waiting;
    }
    const char* action = kind == PolicyChangeKind::loosening ? loosenRuleAction : tightenRuleAction;
    authority_->check(*subject, action, std::move(details),
                      [this, userID, kind, done = std::move(done)](const AuthorizationAnswer& answer) {
                          {
                              std::lock_guard guard(lock_);
                              if (--waiting_[userID] == 0) waiting_.erase(userID);
                          }
                          noteAnswer(answer);
                          switch (answer.outcome) {
                              case AuthorizationOutcome::authorized:
                                  done(kind == PolicyChangeKind::loosening ? PolicyChangeAllowance{}
                                                                           : PolicyChangeAllowance{true, false});
                                  return;
                              case AuthorizationOutcome::noAuthority:
                                  done({});
                                  return;
                              case AuthorizationOutcome::notAuthorized:
                                  done(nothing);
                                  return;
                          }
                      });
}

void PolicyAuthorization::noteAnswer(const AuthorizationAnswer& answer) {
    const bool absent = answer.outcome == AuthorizationOutcome::noAuthority;
    {
        std::lock_guard guard(lock_);
        const Presence now = absent ? Presence::absent : Presence::present;
        // An authority that fails or refuses still decides here.
        if (presence_ == now) return;
        const bool wasAbsent = presence_ == Presence::absent;
        presence_ = now;
        if (!absent && !wasAbsent) return;  // present from the first answer: nothing to say
    }
    if (absent) {
        log_.error(std::string("Rule changes are not authorised by polkit on this host (") + answer.reason +
                   "): every account's change is applied as its own account asks, with nobody prompted.");
        if (noteStatus_) noteStatus_(std::string(authorizationAbsentNote));
    } else {
        log_.error("Rule changes are authorised by polkit again.");
        if (noteStatus_) noteStatus_(std::nullopt);
    }
}

}  // namespace lodestar
