#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "platform/code_signing/code_signing.h"

namespace lodestar {

// The one client both observers serve.
inline constexpr const char* controllingAppIdentifier = "com.lanternworks.lodestar";
// The only identifiers a requirement is built for.
inline constexpr std::array<std::string_view, 3> allowedClientIdentifiers = {
    "com.lanternworks.lodestar.endpoint",
    "com.lanternworks.lodestar",
    "com.lanternworks.lodestar.network",
};
// Ten upper-case ASCII letters or digits.
inline constexpr const char* teamIdentifierPattern = "^[A-Z0-9]{10}$";

// The team identifier of this program's valid signature; nothing when the
// program is unsigned, ad hoc, or any look-up fails. Read afresh each call.
std::optional<std::string> ownTeamIdentifier(CodeSigning& codeSigning);

// The requirement admitting appIdentifier signed by teamIdentifier; nothing
// when either value is refused. The values are checked, never escaped.
std::optional<std::string> clientRequirement(std::string_view appIdentifier, std::string_view teamIdentifier);

}  // namespace lodestar
