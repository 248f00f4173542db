#pragma once

#include <memory>
#include <string>

#include "platform/system/unified_log.h"

namespace lodestar {

// Lines go to the systemd journal with the subsystem and category as fields
// of their own (LODESTAR_SUBSYSTEM, LODESTAR_CATEGORY), so that
// `journalctl LODESTAR_CATEGORY=startup` finds them. A line the journal does
// not take (no journal on this machine, or it is not running) goes to
// `fallback` instead, so nothing is lost on a host without one.
class JournalLogSink final : public LogSink {
public:
    JournalLogSink(std::string identifier, std::shared_ptr<LogSink> fallback);

    bool isEnabled(LogLevel level, std::string_view subsystem, std::string_view category) const override;
    void write(LogLevel level, std::string_view subsystem, std::string_view category,
               std::string_view message) override;

private:
    std::string identifier_;
    std::shared_ptr<LogSink> fallback_;
};

}  // namespace lodestar
