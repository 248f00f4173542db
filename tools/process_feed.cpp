/*
 * Turns execution and startup-change events into shortened lines, newest first, in two separately
 * capped lists, so a burst of executions cannot push out startup changes.
 */
#include "tools/process_feed.h"

#include "tools/event_filter.h"

namespace lodestar {

void ProcessFeed::add(const ObservationEvent& e) {
    const bool startup = isStartupChange(e.kind);
    if (!startup && e.kind != ObservationEvent::Kind::execution) return;
    ProcessLine line;
    line.timestamp = e.timestamp;
    line.kind = e.kind;
    line.pid = e.process.pid;
    line.userID = e.process.userID;
    line.program = e.process.executable.substr(0, textLimit);
    if (e.path) line.path = e.path->substr(0, textLimit);
    if (e.destinationPath) line.path += " -> " + e.destinationPath->substr(0, textLimit);
    auto& kept = startup ? startup_ : execs_;
    kept.push_front(std::move(line));
    if (kept.size() > (startup ? startupLimit : execLimit)) kept.pop_back();
    // Counts each startup change ever added, so it can exceed the number of lines kept.
    if (startup) ++startupCount_;
}

}  // namespace lodestar
