#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "core/observation_records.h"

namespace lodestar {

// One line of the Processes pane.
struct ProcessLine {
    Date timestamp;
    ObservationEvent::Kind kind = ObservationEvent::Kind::execution;
    std::int32_t pid = 0;
    std::uint32_t userID = 0;
    std::string program;
    // The startup file (and for a rename, " -> " and its new path).
    std::string path;

    friend bool operator==(const ProcessLine&, const ProcessLine&) = default;
};

// Recent execs and startup-file changes, bounded. Startup changes are kept
// apart from execs, so that no storm of execs pushes one out of view. Not
// shared: its owner serialises access.
class ProcessFeed {
public:
    static constexpr std::size_t execLimit = 64;
    static constexpr std::size_t startupLimit = 32;
    static constexpr std::size_t textLimit = 512;

    // Execs and startup changes are kept; forks and exits are not shown.
    void add(const ObservationEvent& event);

    // Newest first.
    std::vector<ProcessLine> execs() const { return {execs_.begin(), execs_.end()}; }
    std::vector<ProcessLine> startupChanges() const { return {startup_.begin(), startup_.end()}; }
    // Every startup change seen, also those no longer kept.
    std::uint64_t startupChangeCount() const { return startupCount_; }

private:
    std::deque<ProcessLine> execs_;
    std::deque<ProcessLine> startup_;
    std::uint64_t startupCount_ = 0;
};

}  // namespace lodestar
