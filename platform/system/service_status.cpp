#include "platform/system/service_status.h"

#include <algorithm>

namespace lodestar {

ServiceStatus::ServiceStatus(std::function<void(const std::string&)> describe, std::string doing)
    : describe_(std::move(describe)), doing_(std::move(doing)) {}

// The line is told under the lock, so two changes never reach the manager
// in the other order.
void ServiceStatus::setNote(const std::string& key, std::optional<std::string> note) {
    std::lock_guard guard(lock_);
    {
        const auto found = std::find_if(notes_.begin(), notes_.end(), [&](const auto& entry) { return entry.first == key; });
        if (!note) {
            if (found == notes_.end()) return;
            notes_.erase(found);
        } else if (found != notes_.end()) {
            found->second = std::move(*note);
        } else {
            notes_.emplace_back(key, std::move(*note));
        }
    }
    if (describe_) describe_(lineLocked());
}

std::string ServiceStatus::line() const {
    std::lock_guard guard(lock_);
    return lineLocked();
}

std::string ServiceStatus::lineLocked() const {
    std::string line = doing_;
    for (const auto& [key, note] : notes_) line += "; " + note;
    return line;
}

void ServiceStatus::publish() const {
    std::lock_guard guard(lock_);
    if (describe_) describe_(lineLocked());
}

}  // namespace lodestar
