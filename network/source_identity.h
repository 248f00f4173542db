#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "network/network_policy_engine.h"
#include "network/network_records.h"
#include "platform/code_signing/code_signing.h"

namespace lodestar {

// Longest texts a source keeps, in characters.
inline constexpr std::size_t sourceExecutableCharacterLimit = 4096;
inline constexpr std::size_t sourceSigningIDCharacterLimit = 1024;
inline constexpr std::size_t sourceTeamIDCharacterLimit = 128;

// The identity behind an audit token (32 bytes): user, pid and pid version
// from the token, executable, signing identifier and team from the running
// code's signature, whether that signature is valid, and, when an engine is
// passed and the code satisfies the requirement naming its identity, the
// policy subject registered for it. None when the token is absent, not 32
// bytes, or names pid 0 or below; every later failure only leaves fields
// out. Keeps no state; safe on any thread.
std::optional<NetworkSource> resolveSource(CodeSigning& codeSigning, const std::optional<std::string>& token,
                                           NetworkPolicyEngine* engine);

// The requirement naming exactly this identity: with a team, signed through
// the vendor's chain by that team; without one, the platform vendor's own
// code. None for an empty, oversized or control-character signing
// identifier, a malformed team identifier, or text that does not compile.
SecRequirementRef makeSubjectRequirement(std::string_view signingID, const std::optional<std::string>& teamID);

// Whether the scalar is in the control (Cc) or format (Cf) categories.
bool isControlOrFormatScalar(char32_t scalar);

// How the data provider resolves a token; the daemon binds resolveSource to
// the machine's code signing, benchmarks may stub it.
using SourceResolver =
    std::function<std::optional<NetworkSource>(const std::optional<std::string>& token, NetworkPolicyEngine* engine)>;
SourceResolver makeSourceResolver(std::shared_ptr<CodeSigning> codeSigning);

}  // namespace lodestar
