#pragma once

// The pieces of the console's text lines: times, identities, endpoints,
// sources and the policy summary, each escaped so an event stays one line.

#include <optional>
#include <string>

#include "core/observation_records.h"
#include "network/network_records.h"
#include "network/policy_records.h"
#include "platform/system/date.h"

namespace lodestar {

// UTC, to the millisecond: 2027-01-03T12:00:00.000Z.
std::string timeText(Date date);
// id=WORD (quoted when it holds a space, as "no identity" does) and the team when there is one.
std::string identityField(const std::string& word, const std::string& team);
std::string identityText(const ObservedProcess& process);
std::string endpointText(const std::optional<std::string>& address, const std::optional<std::string>& port, bool ipv6);
std::string sourceText(const NetworkSource& source);
std::string policySummary(const NetworkPolicySnapshot& policy);

}  // namespace lodestar
