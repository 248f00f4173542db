#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/system/unified_log.h"

namespace lodestar {

// Log lines for refused clients, at most one a second per check: a burst of
// refusals (a script, an attacker) is one line, and the next line of that
// check says how many were folded in since. Shared by a listener's threads.
class RefusalLog {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    static constexpr std::chrono::seconds interval{1};

    RefusalLog(Logger logger, Clock clock);

    // check: which check refused (one of a few fixed names; the budget is
    // per check); detail: what it found, which may hold text of the peer's
    // choosing (a path), so it is escaped; peer: who, made only for a line
    // that is written.
    void refused(const std::string& check, const std::string& detail, const std::function<std::string()>& peer);

private:
    struct Check {
        std::chrono::steady_clock::time_point lastLine{};
        bool logged = false;
        std::uint64_t folded = 0;
    };

    Logger logger_;
    const Clock clock_;
    std::mutex lock_;
    std::map<std::string, Check> checks_;
};

// Text of outside origin made safe for one log line: control characters
// (a newline that would forge another line) become '?', and it is cut.
std::string loggable(const std::string& text);

}  // namespace lodestar
