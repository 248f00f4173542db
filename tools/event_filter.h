#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/observation_records.h"
#include "network/network_records.h"

namespace lodestar {

// Which events the line and JSON output of `endpoint`, `network` and `all`
// keep. Every criterion that is given must hold; of the values given for one
// criterion, any one will do. An event that carries no such field (a process
// event asked for a remote port, a flow asked for startup changes) is left
// out.
struct EventFilter {
    // The verdict an app rule gave a flow when it was first seen.
    enum class Verdict { allowed, blocked };

    // Endpoint kinds by raw string, "persistence" for the four startup-file
    // kinds, and a flow's direction ("outgoing", "incoming").
    std::vector<std::string> kinds;
    // The acting process; for a fork the child as well; for a flow the
    // source app or the socket's process.
    std::vector<std::int32_t> pids;
    std::vector<std::uint32_t> users;
    // Text prefixes of the program's path.
    std::vector<std::string> programPrefixes;
    // Signing identifiers, exactly.
    std::vector<std::string> apps;
    // A remote address, or a host name or any name under it ("example.com"
    // takes "www.example.com"), letter case ignored.
    std::vector<std::string> hosts;
    std::vector<std::uint16_t> ports;
    std::optional<Verdict> verdict;
    bool startupOnly = false;

    bool empty() const { return *this == EventFilter{}; }
    bool matches(const ObservationEvent& event) const;
    bool matches(const NetworkConnectionEvent& event) const;

    friend bool operator==(const EventFilter&, const EventFilter&) = default;
};

// Who a process or a flow's source is, in the words its lines print and
// --app takes: its signing identifier; "unsigned" for a program seen to run
// without one; "no identity" where not even the program is known (a
// process older than the observer).
inline constexpr const char* unsignedIdentity = "unsigned";
inline constexpr const char* noIdentity = "no identity";
std::string identityWord(const ObservedProcess& process);
std::string identityWord(const NetworkSource& source);

// What a filter is asked of: one observer's events, or both.
enum class EventFilterScope { endpoint, network, both };

// The names --kind accepts for the scope, in the order the help lists them:
// the words the console prints among them ("exec" beside "execution").
std::vector<std::string_view> eventFilterKinds(EventFilterScope scope = EventFilterScope::both);
// The kind a --kind word stands for ("exec" is "execution").
std::string eventFilterKind(std::string_view word);
bool isStartupChange(ObservationEvent::Kind kind);

}  // namespace lodestar
