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

// Log lines for refused clients, at most one a second per cause: a burst of
// refusals (a script, an attacker) is one line, and the next line of that
// cause says how many were folded in since. Shared by a listener's threads.
class RefusalLog {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    static constexpr std::chrono::seconds interval{1};

    RefusalLog(Logger logger, Clock clock);

    // peer: who (pid, uid, executable), as text; cause: which check refused it.
    void refused(const std::string& cause, const std::string& peer);

private:
    struct Cause {
        std::chrono::steady_clock::time_point lastLine{};
        bool logged = false;
        std::uint64_t folded = 0;
    };
    // Causes are a handful of fixed texts; past this many distinct ones the
    // rest share one entry, so no client can grow the map.
    static constexpr std::size_t maximumCauses = 64;

    Logger logger_;
    const Clock clock_;
    std::mutex lock_;
    std::map<std::string, Cause> causes_;
};

}  // namespace lodestar
