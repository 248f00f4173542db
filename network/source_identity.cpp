#include "network/source_identity.h"

#include <mutex>
#include <unordered_map>

#include <cstring>
#include <utility>

#include "core/utf8.h"
#include "network/text_prefix.h"
#include "platform/content_filter/content_filter.h"
#include "platform/system/audit_token.h"

namespace lodestar {

namespace {

// The format characters (Cf) of Unicode 15, as closed ranges.
constexpr std::pair<char32_t, char32_t> formatRanges[] = {
    {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},
    {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},   {0x200B, 0x200F},   {0x202A, 0x202E},
    {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F},
};

// Decodes one well-formed sequence of the given length.
char32_t decodeScalar(const unsigned char* bytes, std::size_t length) {
    if (length == 1) return bytes[0];
    // The mask strips the length marker from the lead byte: 0x1F for two bytes, 0x0F for three,
    // 0x07 for four. For C2 AD this gives 2, and the loop then makes (2 << 6) | 0x2D = 0xAD, the
    // soft hyphen.
    char32_t scalar = bytes[0] & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) scalar = (scalar << 6) | (bytes[i] & 0x3F);
    return scalar;
}

// False for ill-formed UTF-8 or any control or format character.
bool isPrintableIdentifier(std::string_view text) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t offset = 0;
    while (offset < text.size()) {
        const Utf8Sequence sequence = scanUtf8Sequence(bytes + offset, text.size() - offset);
        // Must come before decodeScalar, which reads as many bytes as the sequence claims without
        // checking them.
        if (!sequence.wellFormed) return false;
        if (isControlOrFormatScalar(decodeScalar(bytes + offset, sequence.length))) return false;
        offset += sequence.length;
    }
    return true;
}

// Ten ASCII capitals or digits, so a value that passes holds no quote, space or backslash.
bool isTeamIdentifier(std::string_view text) {
    if (text.size() != 10) return false;
    for (const char c : text) {
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
    }
    return true;
}

// Escaping keeps a quote inside the value from ending the literal early, which would let the rest
// be read as requirement syntax: a"b becomes "a\"b".
std::string quotedValue(std::string_view value) {
    std::string out = "\"";
    for (const char c : value) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

}  // namespace

bool isControlOrFormatScalar(char32_t scalar) {
    if (scalar < 0x20 || (scalar >= 0x7F && scalar <= 0x9F)) return true;
    for (const auto& [first, last] : formatRanges) {
        // Stopping here relies on formatRanges being sorted and free of overlaps: 0x0700 is past
        // 0x06DD and below 0x070F, so no later range can hold it.
        if (scalar < first) return false;
        if (scalar <= last) return true;
    }
    return false;
}

namespace {

SecRequirementRef compileSubjectRequirement(std::string_view signingID, const std::optional<std::string>& teamID) {
    if (signingID.empty() || signingID.size() > policySigningIDByteLimit) return nullptr;
    if (!isPrintableIdentifier(signingID)) return nullptr;
    std::string text;
    if (teamID) {
        if (!isTeamIdentifier(*teamID)) return nullptr;
        text = "anchor apple generic and identifier " + quotedValue(signingID) +
               " and certificate leaf[subject.OU] = " + quotedValue(*teamID);
    } else {
        text = "anchor apple and identifier " + quotedValue(signingID);
    }
    SecRequirementRef requirement;
    if (SecRequirementCreateWithString(text, kSecCSDefaultFlags, &requirement) != errSecSuccess) return nullptr;
    return requirement;
}

// Every flow of an app asks for the same requirement: compiled once per
// identity. Requirements are immutable, so one is shared by every thread.
// Bounded; emptied when full.
class SubjectRequirements {
public:
    SecRequirementRef of(std::string_view signingID, const std::optional<std::string>& teamID) {
        std::string key(signingID);
        key += '\0';
        if (teamID) key += *teamID; else key += '\0';
        {
            std::lock_guard guard(lock_);
            if (const auto found = compiled_.find(key); found != compiled_.end()) return found->second;
        }
        SecRequirementRef requirement = compileSubjectRequirement(signingID, teamID);
        std::lock_guard guard(lock_);
        if (compiled_.size() >= limit) compiled_.clear();
        compiled_.emplace(std::move(key), requirement);
        return requirement;
    }

private:
    static constexpr std::size_t limit = 1024;
    std::mutex lock_;
    std::unordered_map<std::string, SecRequirementRef> compiled_;
};

}  // namespace

SecRequirementRef makeSubjectRequirement(std::string_view signingID, const std::optional<std::string>& teamID) {
    // Refused before any look-up: an oversized identifier is never a key.
    if (signingID.empty() || signingID.size() > policySigningIDByteLimit) return nullptr;
    // A team identifier is ten characters; a longer one is refused uncached.
    if (teamID && teamID->size() > 64) return compileSubjectRequirement(signingID, teamID);
    static SubjectRequirements requirements;
    return requirements.of(signingID, teamID);
}

std::optional<NetworkSource> resolveSource(CodeSigning& codeSigning, const std::optional<std::string>& token,
                                           NetworkPolicyEngine* engine) {
    // The exact length is checked first because memcpy below copies a fixed number of bytes.
    if (!token || token->size() != auditTokenByteCount) return std::nullopt;
    audit_token_t audit{};
    std::memcpy(audit.val, token->data(), auditTokenByteCount);
    const std::int32_t pid = audit_token_to_pid(audit);
    if (pid <= 0) return std::nullopt;

    NetworkSource source;
    source.userID = audit_token_to_euid(audit);
    source.pid = pid;
    // Tells apart processes that were given the same pid one after the other.
    source.pidVersion = audit_token_to_pidversion(audit);

    // From here on every failure returns what is known so far.
    SecCodeRef code;
    if (codeSigning.SecCodeCopyGuestWithAttributes(nullptr, SecGuestAttributes{audit}, kSecCSDefaultFlags, &code) !=
            errSecSuccess ||
        !code) {
        return source;
    }
    SecStaticCodeRef staticCode;
    if (codeSigning.SecCodeCopyStaticCode(code, kSecCSDefaultFlags, &staticCode) != errSecSuccess || !staticCode) {
        return source;
    }
    SecSigningInformation information;
    if (codeSigning.SecCodeCopySigningInformation(staticCode, kSecCSSigningInformation, &information) !=
        errSecSuccess) {
        return source;
    }
    if (!information.mainExecutable.empty()) {
        source.executable = prefixOfCharacters(information.mainExecutable, sourceExecutableCharacterLimit);
    }
    if (information.identifier) {
        // If this cuts the identifier, it no longer equals the code's own, so no requirement built
        // from it can pass and no subject is registered.
        source.signingID = prefixOfCharacters(*information.identifier, sourceSigningIDCharacterLimit);
    }
    if (information.teamIdentifier) {
        source.teamID = prefixOfCharacters(*information.teamIdentifier, sourceTeamIDCharacterLimit);
    }
    // Validity of the running code, not of the file on disk. With a
    // requirement to test, one check answers both when it passes: code
    // satisfies a requirement only with a valid signature. Any refusal may
    // have come before the content was hashed, so validity is asked alone then.
    const SecRequirementRef requirement =
        engine != nullptr && source.signingID ? makeSubjectRequirement(*source.signingID, source.teamID) : nullptr;
    if (!requirement || codeSigning.SecCodeCheckValidity(code, kSecCSDefaultFlags, requirement) != errSecSuccess) {
        // Code signed ad hoc, for example, fails the requirement but can pass here;
        // signatureVerified is then true while policySubjectID stays empty.
        source.signatureVerified = codeSigning.SecCodeCheckValidity(code, kSecCSDefaultFlags, nullptr) == errSecSuccess;
        return source;
    }
    source.signatureVerified = true;
    std::string requirementData;
    if (SecRequirementCopyData(requirement, kSecCSDefaultFlags, &requirementData) != errSecSuccess ||
        requirementData.empty()) {
        return source;
    }
    // engine is not null here, because a requirement is only built when there is one. If
    // registration yields no subject, the source is still returned as verified.
    if (const auto subject = engine->registerSubject(source, requirementData)) source.policySubjectID = subject->id;
    return source;
}

// The resolver shares ownership of codeSigning, but the engine is a plain pointer passed on each
// call and must stay alive for that call. A null engine still gives the validity result, without
// registering a subject.
SourceResolver makeSourceResolver(std::shared_ptr<CodeSigning> codeSigning) {
    return [codeSigning = std::move(codeSigning)](const std::optional<std::string>& token,
                                                  NetworkPolicyEngine* engine) {
        return resolveSource(*codeSigning, token, engine);
    };
}

}  // namespace lodestar
