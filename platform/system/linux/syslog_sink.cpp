/*
 * Writes each log entry to syslog as one string with a bracketed prefix. The connection is opened
 * when the sink is built, and one level-to-priority mapping serves both the mask test and the
 * write, so the two agree on a level.
 */
#include "platform/system/linux/syslog_sink.h"

#include <syslog.h>

#include <string>

namespace lodestar {

int syslogPriority(LogLevel level) { return level == LogLevel::fault ? LOG_CRIT : LOG_ERR; }

namespace {

class SyslogSink final : public LogSink {
public:
    SyslogSink() { openlog("lodestar", LOG_PID | LOG_NDELAY, LOG_DAEMON); }

    bool isEnabled(LogLevel level, std::string_view, std::string_view) const override {
        // A mask of 0 leaves the process's mask unchanged and returns the current one.
        return (setlogmask(0) & LOG_MASK(syslogPriority(level))) != 0;
    }
    void write(LogLevel level, std::string_view subsystem, std::string_view category,
               std::string_view message) override {
        std::string line;
        line.reserve(subsystem.size() + category.size() + message.size() + 4);
        line.append("[").append(subsystem).append(":").append(category).append("] ").append(message);
        // Passed as an argument, not as the format, so a percent sign in a message stays plain
        // text.
        syslog(syslogPriority(level), "%s", line.c_str());
    }
};

}  // namespace

std::shared_ptr<LogSink> makeSyslogSink() { return std::make_shared<SyslogSink>(); }

}  // namespace lodestar
