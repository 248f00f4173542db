/*
 * Decides whether a message passes by its subscription and a plain string prefix test, so /tmp/a
 * also covers /tmp/ab.
 */
#include "platform/endpoint_security/event_selection.h"

#include <algorithm>

namespace lodestar {

bool EventSelection::selects(es_event_type_t type, const std::vector<std::string>& targets) const {
    if (!subscribed.contains(type)) return false;
    if (targets.empty()) return true;
    const auto prefixes = mutedPrefixes.find(type);
    const auto underPrefix = [&](const std::string& path) {
        if (prefixes == mutedPrefixes.end()) return false;
        return std::any_of(prefixes->second.begin(), prefixes->second.end(),
                           [&](const std::string& prefix) { return path.starts_with(prefix); });
    };
    // With no prefixes for the type no target matches, so inverted muting drops the message and
    // normal muting passes it.
    if (inverted) return std::any_of(targets.begin(), targets.end(), underPrefix);
    return !std::all_of(targets.begin(), targets.end(), underPrefix);
}

}  // namespace lodestar
