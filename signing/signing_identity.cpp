/*
 * Finds the team identifier this program is signed with, and builds the code requirement text that
 * a client must satisfy from an application identifier and a team identifier.
 */
#include "signing/signing_identity.h"

#include <algorithm>
#include <regex>

namespace lodestar {

std::optional<std::string> ownTeamIdentifier(CodeSigning& codeSigning) {
    SecCodeRef self;
    if (codeSigning.SecCodeCopySelf(kSecCSDefaultFlags, &self) != errSecSuccess || !self) return std::nullopt;
    // The signature must check out before anything is read from it; otherwise the team identifier
    // would be an unverified claim.
    if (codeSigning.SecCodeCheckValidity(self, kSecCSDefaultFlags, nullptr) != errSecSuccess) return std::nullopt;
    SecStaticCodeRef staticCode;
    if (codeSigning.SecCodeCopyStaticCode(self, kSecCSDefaultFlags, &staticCode) != errSecSuccess || !staticCode) {
        return std::nullopt;
    }
    SecSigningInformation information;
    if (codeSigning.SecCodeCopySigningInformation(staticCode, kSecCSSigningInformation, &information) !=
        errSecSuccess) {
        return std::nullopt;
    }
    return information.teamIdentifier;
}

std::optional<std::string> clientRequirement(std::string_view appIdentifier, std::string_view teamIdentifier) {
    static const std::regex teamPattern(teamIdentifierPattern);
    if (!std::regex_search(teamIdentifier.begin(), teamIdentifier.end(), teamPattern)) return std::nullopt;
    // Both values are pasted between quotes below, so a quote inside one would change the
    // requirement's meaning. An exact match with the list, like the pattern above, rules that out.
    if (std::find(allowedClientIdentifiers.begin(), allowedClientIdentifiers.end(), appIdentifier) ==
        allowedClientIdentifiers.end()) {
        return std::nullopt;
    }
    std::string requirement = "anchor apple generic and identifier \"";
    requirement += appIdentifier;
    requirement += "\" and certificate leaf[subject.OU] = \"";
    requirement += teamIdentifier;
    requirement += "\"";
    return requirement;
}

}  // namespace lodestar
