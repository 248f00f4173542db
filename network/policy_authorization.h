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
#include "platform/system/process_subject.h"
#include "platform/system/unified_log.h"

namespace lodestar {

// The actions the package declares to polkit, one per kind of change.
inline constexpr const char* tightenRuleAction = "com.lanternworks.lodestar.network.tighten-rule";
inline constexpr const char* loosenRuleAction = "com.lanternworks.lodestar.network.loosen-rule";
// Said in the status line while no authority decides.
inline constexpr const char* authorizationAbsentNote = "rule changes are not authorised by polkit on this host";
// Questions one account may have waiting at once; more are refused at once,
// so one account's prompts never hold up another's.
inline constexpr std::size_t authorizationsPerAccount = 4;

// Asks the host's authority about an account's change before the engine
// applies it. Where no authority decides (none on the system bus, or the
// package's actions unknown to it), every change is allowed as if none were
// asked, said once in the log and kept in the status line until one
// answers again.
class PolicyAuthorization {
public:
    // noteStatus gets the status note to show, or none to clear it.
    PolicyAuthorization(std::shared_ptr<Authority> authority, Logger log,
                        std::function<void(std::optional<std::string>)> noteStatus);

    // Asks, with nobody prompted, whether an authority decides here.
    void probe();

    // What the engine may apply of a change of this kind by subject (the
    // admitted peer). done runs once, possibly before authorize returns,
    // otherwise on the authority's thread once the person has answered.
    void authorize(std::uint32_t userID, const std::optional<ProcessSubject>& subject, PolicyChangeKind kind,
                   AuthorizationDetails details, std::function<void(PolicyChangeAllowance)> done);

private:
    void noteAnswer(const AuthorizationAnswer& answer);

    Logger log_;
    const std::function<void(std::optional<std::string>)> noteStatus_;
    std::mutex lock_;
    std::unordered_map<std::uint32_t, std::size_t> waiting_;
    enum class Presence { unknown, present, absent } presence_ = Presence::unknown;
    // Last: destroyed first, so the questions it still answers when it goes
    // find the rest alive. It must be this object's alone.
    const std::shared_ptr<Authority> authority_;
};

}  // namespace lodestar
