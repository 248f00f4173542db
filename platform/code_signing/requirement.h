#pragma once

// The compiled form of a code requirement. Every backend evaluates the same
// object, so it is defined here rather than inside a backend.

#include <optional>
#include <string>
#include <string_view>

#include "platform/code_signing/code_signing.h"

namespace lodestar {

class SecRequirement {
public:
    enum class Anchor : unsigned char {
        // "anchor apple generic": the chain ends in a trusted anchor, and the
        // leaf's organisational unit names the team.
        vendorIssued = 1,
        // "anchor apple": the platform vendor's own code.
        platform = 2,
    };

    // Only the parser and the tests build these; the fields are already
    // validated (non-empty identifier, a team exactly for vendorIssued).
    SecRequirement(Anchor anchor, std::string identifier, std::optional<std::string> leafOrganizationalUnit)
        : anchor_(anchor), identifier_(std::move(identifier)), leafOrganizationalUnit_(std::move(leafOrganizationalUnit)) {}

    // Exactly the two accepted forms, written with single spaces between
    // tokens and nothing before or after; absent for anything else.
    static std::optional<SecRequirement> parse(std::string_view text);

    Anchor anchor() const { return anchor_; }
    const std::string& identifier() const { return identifier_; }
    // Present exactly for Anchor::vendorIssued.
    const std::optional<std::string>& leafOrganizationalUnit() const { return leafOrganizationalUnit_; }

    // The canonical text (what parse accepts) and the canonical bytes.
    std::string text() const;
    std::string canonicalData() const;

    friend bool operator==(const SecRequirement&, const SecRequirement&) = default;

private:
    Anchor anchor_;
    std::string identifier_;
    std::optional<std::string> leafOrganizationalUnit_;
};

}  // namespace lodestar
