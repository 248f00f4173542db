/*
 * Ties a subsystem and category to a shared sink, and implements the in-memory sink, whose one
 * mutex guards both the kept lines and the enabled flag.
 */
#include "platform/system/unified_log.h"

#include <utility>

#include "platform/system/precondition.h"

namespace lodestar {

Logger::Logger(std::string subsystem, std::string category, std::shared_ptr<LogSink> sink)
    : subsystem_(std::move(subsystem)), category_(std::move(category)), sink_(std::move(sink)) {
    // Tests the member, because the parameter has been moved from and is null by now.
    precondition(sink_ != nullptr, "a logger needs a sink");
}

bool CapturingLogSink::isEnabled(LogLevel, std::string_view, std::string_view) const {
    std::lock_guard guard(lock_);
    return enabled_;
}

void CapturingLogSink::write(LogLevel level, std::string_view subsystem, std::string_view category,
                             std::string_view message) {
    std::lock_guard guard(lock_);
    // Kept even while disabled: the flag only answers isEnabled.
    entries_.push_back({level, std::string(subsystem), std::string(category), std::string(message)});
}

std::vector<CapturingLogSink::Entry> CapturingLogSink::entries() const {
    std::lock_guard guard(lock_);
    return entries_;
}

void CapturingLogSink::setEnabled(bool enabled) {
    std::lock_guard guard(lock_);
    enabled_ = enabled;
}

}  // namespace lodestar
