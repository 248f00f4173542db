#pragma once

// Asking the host's authority whether a process may do something, with the
// person at it allowed to be asked (for a password, or a click).

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/system/process_subject.h"

namespace lodestar {

enum class AuthorizationOutcome {
    authorized,
    notAuthorized,  // refused, dismissed, not answered in time, or the authority failed
    noAuthority,    // nobody decides authorisation on this host
};

struct AuthorizationAnswer {
    AuthorizationOutcome outcome = AuthorizationOutcome::notAuthorized;
    // Why, for the log: the authority's error, or what is missing.
    std::string reason;
    // Refused here, without the authority being reached (too many waiting,
    // stopping, a connection that failed): says nothing of whether one
    // decides on this host.
    bool refusedHere = false;

    friend bool operator==(const AuthorizationAnswer&, const AuthorizationAnswer&) = default;
};

// Facts about the request that the authority's rules may look at.
using AuthorizationDetails = std::vector<std::pair<std::string, std::string>>;

class Authority {
public:
    virtual ~Authority() = default;
    // Asks about one action for the subject; done runs exactly once, on a
    // thread of the authority's or, for an answer known at once (too many
    // questions pending), inside check. A question may wait as long as the
    // person takes to answer, up to the authority's own limit.
    virtual void check(const ProcessSubject& subject, const std::string& action, AuthorizationDetails details,
                       std::function<void(AuthorizationAnswer)> done) = 0;
    // Asks about the action for this very process, with nobody prompted:
    // whether an authority decides here at all (noAuthority when not).
    virtual void probe(const std::string& action, std::function<void(AuthorizationAnswer)> done) = 0;
};

}  // namespace lodestar
