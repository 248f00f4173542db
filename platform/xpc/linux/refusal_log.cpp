#include "platform/xpc/linux/refusal_log.h"

#include <utility>

namespace lodestar {

namespace {

constexpr std::size_t maximumLoggedBytes = 1024;

}  // namespace

std::string loggable(const std::string& text) {
    std::string safe = text.substr(0, maximumLoggedBytes);
    for (char& c : safe) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) c = '?';
    }
    return safe;
}

RefusalLog::RefusalLog(Logger logger, Clock clock) : logger_(std::move(logger)), clock_(std::move(clock)) {}

void RefusalLog::refused(const std::string& check, const std::string& detail,
                         const std::function<std::string()>& peer) {
    const auto now = clock_();
    std::uint64_t folded = 0;
    {
        std::lock_guard guard(lock_);
        Check& seen = checks_[check];
        if (seen.logged && now - seen.lastLine < interval) {
            ++seen.folded;
            return;
        }
        folded = seen.folded;
        seen.logged = true;
        seen.lastLine = now;
        seen.folded = 0;
    }
    std::string line = "Refused a client (" + loggable(peer()) + "): " + loggable(detail);
    if (folded > 0) line += " (and " + std::to_string(folded) + " more refused so since the last line)";
    if (logger_.isEnabled(LogLevel::error)) logger_.error(line);
}

}  // namespace lodestar
