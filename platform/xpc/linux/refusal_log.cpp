#include "platform/xpc/linux/refusal_log.h"

#include <utility>

namespace lodestar {

RefusalLog::RefusalLog(Logger logger, Clock clock) : logger_(std::move(logger)), clock_(std::move(clock)) {}

void RefusalLog::refused(const std::string& cause, const std::string& peer) {
    const auto now = clock_();
    std::string line;
    {
        std::lock_guard guard(lock_);
        const std::string key = causes_.size() < maximumCauses || causes_.contains(cause) ? cause : "other";
        Cause& seen = causes_[key];
        if (seen.logged && now - seen.lastLine < interval) {
            ++seen.folded;
            return;
        }
        line = "Refused a client (" + peer + "): " + cause;
        if (seen.folded > 0) {
            line += " (and " + std::to_string(seen.folded) + " more refused so since the last line)";
        }
        seen.logged = true;
        seen.lastLine = now;
        seen.folded = 0;
    }
    if (logger_.isEnabled(LogLevel::error)) logger_.error(line);
}

}  // namespace lodestar
