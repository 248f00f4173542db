#include "platform/code_signing/requirement.h"

#include <cstdint>
#include <memory>

namespace lodestar {

namespace {

// Quoted strings longer than this are refused; identifiers and team
// identifiers are far shorter, and the bound keeps compiled objects small.
constexpr std::size_t maximumQuotedLength = 1024;

// Canonical bytes: a tag, a version, the anchor kind, then each string as a
// 32-bit big-endian length and its bytes. Nothing depends on how the text
// was written, so equal requirements give identical bytes.
constexpr std::string_view canonicalTag = "LREQ";
constexpr unsigned char canonicalVersion = 1;

class Cursor {
public:
    explicit Cursor(std::string_view text) : text_(text) {}

    bool literal(std::string_view expected) {
        if (text_.substr(position_, expected.size()) != expected) return false;
        position_ += expected.size();
        return true;
    }

    // A double-quoted string with \" and \\ as the only escapes. Control
    // characters are refused: they never belong in an identifier and would
    // make the text ambiguous to read.
    std::optional<std::string> quoted() {
        if (!literal("\"")) return std::nullopt;
        std::string value;
        while (position_ < text_.size()) {
            const char c = text_[position_++];
            if (c == '"') {
                if (value.empty()) return std::nullopt;
                return value;
            }
            if (c == '\\') {
                if (position_ >= text_.size()) return std::nullopt;
                const char escaped = text_[position_++];
                if (escaped != '"' && escaped != '\\') return std::nullopt;
                value.push_back(escaped);
            } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
                return std::nullopt;
            } else {
                value.push_back(c);
            }
            if (value.size() > maximumQuotedLength) return std::nullopt;
        }
        return std::nullopt;  // unterminated
    }

    bool atEnd() const { return position_ == text_.size(); }

private:
    std::string_view text_;
    std::size_t position_ = 0;
};

std::string quote(const std::string& value) {
    std::string out = "\"";
    for (const char c : value) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

void appendString(std::string& out, const std::string& value) {
    const auto length = static_cast<std::uint32_t>(value.size());
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((length >> shift) & 0xFF));
    out += value;
}

}  // namespace

std::optional<SecRequirement> SecRequirement::parse(std::string_view text) {
    {
        Cursor cursor(text);
        if (cursor.literal("anchor apple generic and identifier ")) {
            auto identifier = cursor.quoted();
            if (!identifier || !cursor.literal(" and certificate leaf[subject.OU] = ")) return std::nullopt;
            auto unit = cursor.quoted();
            if (!unit || !cursor.atEnd()) return std::nullopt;
            return SecRequirement(Anchor::vendorIssued, std::move(*identifier), std::move(*unit));
        }
    }
    Cursor cursor(text);
    if (!cursor.literal("anchor apple and identifier ")) return std::nullopt;
    auto identifier = cursor.quoted();
    if (!identifier || !cursor.atEnd()) return std::nullopt;
    return SecRequirement(Anchor::platform, std::move(*identifier), std::nullopt);
}

std::string SecRequirement::text() const {
    if (anchor_ == Anchor::vendorIssued) {
        return "anchor apple generic and identifier " + quote(identifier_) +
               " and certificate leaf[subject.OU] = " + quote(leafOrganizationalUnit_.value_or(""));
    }
    return "anchor apple and identifier " + quote(identifier_);
}

std::string SecRequirement::canonicalData() const {
    std::string out(canonicalTag);
    out.push_back(static_cast<char>(canonicalVersion));
    out.push_back(static_cast<char>(anchor_));
    appendString(out, identifier_);
    if (leafOrganizationalUnit_) appendString(out, *leafOrganizationalUnit_);
    return out;
}

OSStatus SecRequirementCreateWithString(std::string_view text, SecCSFlags /*flags*/, SecRequirementRef* requirement) {
    if (requirement == nullptr) return errSecCSReqInvalid;
    auto parsed = SecRequirement::parse(text);
    if (!parsed) return errSecCSReqInvalid;
    *requirement = std::make_shared<const SecRequirement>(std::move(*parsed));
    return errSecSuccess;
}

OSStatus SecRequirementCopyData(const SecRequirementRef& requirement, SecCSFlags /*flags*/, std::string* data) {
    if (requirement == nullptr || data == nullptr) return errSecCSReqInvalid;
    *data = requirement->canonicalData();
    return errSecSuccess;
}

}  // namespace lodestar
