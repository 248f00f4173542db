#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "network/network_policy_engine.h"
#include "platform/authorization/authorization.h"
#include "platform/system/clock.h"
#include "platform/system/process_subject.h"
#include "platform/system/unified_log.h"

namespace lodestar {

// The actions the package declares to polkit, one per kind of change.
inline constexpr const char* tightenRuleAction = "com.lanternworks.lodestar.network.tighten-rule";
inline constexpr const char* loosenRuleAction = "com.lanternworks.lodestar.network.loosen-rule";
// Said in the status line while no authority decides.
inline constexpr const char* authorizationAbsentNote = "rule changes are not authorised by polkit on this host";
// Said in the status line once an authority that answered has gone.
inline constexpr const char* authorizationGoneNote =
    "polkit stopped answering: rule changes that need it are refused";
// Questions one account may have waiting at once; more are refused at once,
// so one account's prompts never hold up another's.
inline constexpr std::size_t authorizationsPerAccount = 4;
// Questions one account may ask: a steady rate and a burst, the same as its
// accepted changes, so a refused request costs the shared authority no more
// than an accepted one.
inline constexpr PolicyChangeLimit authorizationQuestionLimit = policyChangeLimitPerAccount;
// Longest app name put in a question, in characters (the prompt shows it).
inline constexpr std::size_t authorizationAppNameCharacters = 64;

// Asks the host's authority about an account's change before the engine
// applies it. Where no authority decides (none on the system bus, or the
// package's actions unknown to it) from the start, every change is allowed
// as if none were asked, said once in the log and kept in the status line
// until one answers. Once one has answered, its absence refuses: a polkit
// that stops answering must not open every rule.
class PolicyAuthorization {
public:
    // noteStatus gets the status note to show, or none to clear it.
    PolicyAuthorization(std::shared_ptr<Authority> authority, std::shared_ptr<const Clock> clock, Logger log,
                        std::function<void(std::optional<std::string>)> noteStatus);

    // Asks, with nobody prompted, whether an authority decides here.
    void probe();

    // What the engine may apply of a change of this kind, to the app named
    // app, by subject (the admitted peer). done runs once, possibly before
    // authorize returns, otherwise on the authority's thread once the
    // person has answered.
    void authorize(std::uint32_t userID, const std::optional<ProcessSubject>& subject, PolicyChangeKind kind,
                   const std::string& app, AuthorizationDetails details,
                   std::function<void(PolicyChangeAllowance)> done);

    // What the answers went by, shared with the callbacks still waiting, so
    // they never outlive what they touch.
    struct State;

private:
    const std::shared_ptr<State> state_;
    const std::shared_ptr<Authority> authority_;
};

}  // namespace lodestar
