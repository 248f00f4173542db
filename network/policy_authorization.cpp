#include "network/policy_authorization.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/utf8.h"
#include "network/text_prefix.h"

namespace lodestar {

struct PolicyAuthorization::State {
    State(std::shared_ptr<const Clock> clockToUse, Logger logger,
          std::function<void(std::optional<std::string>)> note)
        : clock(std::move(clockToUse)), log(std::move(logger)), noteStatus(std::move(note)) {}

    // A question, when the account may ask one now: counted as waiting
    // until finished.
    bool begin(std::uint32_t userID);
    void finish(std::uint32_t userID);
    void noteAnswer(const AuthorizationAnswer& answer);
    // What an answer of no authority allows: everything where none ever
    // answered, nothing once one had.
    bool absenceAllows();

    struct Account {
        std::size_t waiting = 0;
        double questions = authorizationQuestionLimit.burst;
        double refilledAt = NAN;
    };
    enum class Presence { unknown, present, absent, gone };

    const std::shared_ptr<const Clock> clock;
    Logger log;
    const std::function<void(std::optional<std::string>)> noteStatus;
    std::mutex lock;
    std::unordered_map<std::uint32_t, Account> accounts;
    Presence presence = Presence::unknown;
};

bool PolicyAuthorization::State::begin(std::uint32_t userID) {
    const double now = clock->now().secondsSinceReferenceDate;
    std::lock_guard guard(lock);
    Account& account = accounts[userID];
    // A clock that stepped back refills nothing.
    if (std::isfinite(account.refilledAt) && std::isfinite(now) && now > account.refilledAt) {
        account.questions = std::min(authorizationQuestionLimit.burst,
                                     account.questions + (now - account.refilledAt) * authorizationQuestionLimit.perSecond);
    }
    if (std::isfinite(now)) account.refilledAt = now;
    if (account.waiting >= authorizationsPerAccount || account.questions < 1) return false;
    account.questions -= 1;
    ++account.waiting;
    return true;
}

void PolicyAuthorization::State::finish(std::uint32_t userID) {
    std::lock_guard guard(lock);
    Account& account = accounts[userID];
    --account.waiting;
    // Accounts at rest are forgotten, so the table stays as small as the
    // set of accounts asking right now.
    if (account.waiting == 0 && account.questions >= authorizationQuestionLimit.burst) accounts.erase(userID);
}

bool PolicyAuthorization::State::absenceAllows() {
    std::lock_guard guard(lock);
    return presence != Presence::gone;
}

void PolicyAuthorization::State::noteAnswer(const AuthorizationAnswer& answer) {
    if (answer.refusedHere) return;  // the authority was not reached: it says nothing
    const bool absent = answer.outcome == AuthorizationOutcome::noAuthority;
    Presence now;
    Presence was;
    {
        std::lock_guard guard(lock);
        was = presence;
        if (absent) {
            now = was == Presence::present || was == Presence::gone ? Presence::gone : Presence::absent;
        } else {
            now = Presence::present;
        }
        if (now == was) return;
        presence = now;
    }
    switch (now) {
        case Presence::absent:
            log.error(std::string("Rule changes are not authorised by polkit on this host (") + answer.reason +
                      "): every account's change is applied as that account asks, with nobody prompted.");
            if (noteStatus) noteStatus(std::string(authorizationAbsentNote));
            return;
        case Presence::gone:
            log.error(std::string("polkit answered before and no longer does (") + answer.reason +
                      "): rule changes that need its authorisation are refused until it answers again.");
            if (noteStatus) noteStatus(std::string(authorizationGoneNote));
            return;
        case Presence::present:
            if (was == Presence::unknown) return;  // present from the first answer: nothing to say
            log.error("Rule changes are authorised by polkit again.");
            if (noteStatus) noteStatus(std::nullopt);
            return;
        case Presence::unknown:
            return;
    }
}

PolicyAuthorization::PolicyAuthorization(std::shared_ptr<Authority> authority, std::shared_ptr<const Clock> clock,
                                         Logger log, std::function<void(std::optional<std::string>)> noteStatus)
    : state_(std::make_shared<State>(std::move(clock), std::move(log), std::move(noteStatus))),
      authority_(std::move(authority)) {}

void PolicyAuthorization::probe() {
    authority_->probe(tightenRuleAction, [state = state_](const AuthorizationAnswer& answer) { state->noteAnswer(answer); });
}

void PolicyAuthorization::authorize(std::uint32_t userID, const std::optional<ProcessSubject>& subject,
                                    PolicyChangeKind kind, const std::string& app, AuthorizationDetails details,
                                    std::function<void(PolicyChangeAllowance)> done) {
    if (kind == PolicyChangeKind::none) {
        done({});
        return;
    }
    // A peer the transport cannot name cannot be asked about, and an
    // account past its questions is not asked for.
    if (!subject || subject->userID != userID || !state_->begin(userID)) {
        done(PolicyChangeAllowance{false, false});
        return;
    }
    // The prompt names the app: well-formed (the bus takes nothing else) and
    // cut, so a long identifier cannot push the rest of the message away.
    std::string name;
    appendSanitizedUtf8(name, app);
    details.emplace_back("app", prefixOfCharacters(name, authorizationAppNameCharacters));
    const char* action = kind == PolicyChangeKind::loosening ? loosenRuleAction : tightenRuleAction;
    authority_->check(*subject, action, std::move(details),
                      [state = state_, userID, kind, done = std::move(done)](const AuthorizationAnswer& answer) {
                          state->finish(userID);
                          state->noteAnswer(answer);
                          bool allowed = answer.outcome == AuthorizationOutcome::authorized;
                          if (answer.outcome == AuthorizationOutcome::noAuthority) allowed = state->absenceAllows();
                          if (!allowed) {
                              done(PolicyChangeAllowance{false, false});
                          } else if (kind == PolicyChangeKind::loosening || answer.outcome != AuthorizationOutcome::authorized) {
                              done({});
                          } else {
                              done(PolicyChangeAllowance{true, false});
                          }
                      });
}

}  // namespace lodestar
