#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace lodestar {

// A service's one status line: what it does, then every note that stands
// (flow reports lost, no authority), so one note never hides another.
class ServiceStatus {
public:
    explicit ServiceStatus(std::function<void(const std::string&)> describe, std::string doing = "Answering polls");

    // Sets or, with none, clears the note under key, and tells the line.
    void setNote(const std::string& key, std::optional<std::string> note);
    std::string line() const;
    // Tells the line again (after something else told the manager its own).
    void publish() const;

private:
    std::string lineLocked() const;

    const std::function<void(const std::string&)> describe_;
    const std::string doing_;
    mutable std::mutex lock_;
    std::vector<std::pair<std::string, std::string>> notes_;  // in the order first set
};

}  // namespace lodestar
