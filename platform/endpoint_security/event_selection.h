#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/endpoint_security/endpoint_security.h"

namespace lodestar {

// Which messages an event client hands to its handler: its subscriptions
// and its target-path muting. A message whose event has target paths is
// muted for its type when every target lies under a prefix registered for
// that type; with target muting inverted it passes only when some target
// does. Events without a target (fork, exit) are never muted. Not
// synchronised: each backend guards it with its own lock.
struct EventSelection {
    std::set<es_event_type_t> subscribed;
    std::map<es_event_type_t, std::vector<std::string>> mutedPrefixes;
    bool inverted = false;

    void subscribe(const es_event_type_t* events, std::size_t count) { subscribed.insert(events, events + count); }
    void mute(const char* prefix, const es_event_type_t* events, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) mutedPrefixes[events[i]].push_back(prefix);
    }
    void unmuteAll() { mutedPrefixes.clear(); }
    void invert() { inverted = !inverted; }

    bool selects(es_event_type_t type, const std::vector<std::string>& targets) const;
};

}  // namespace lodestar
