#pragma once

// Code-signing services: the running program's own signature, a peer
// process's code found by its audit token, a file's static code, signing
// information, validity checks against a requirement, and the requirement
// language. Status codes and flags are this layer's own values.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/system/audit_token.h"

namespace lodestar {

using OSStatus = std::int32_t;
using SecCSFlags = std::uint32_t;

inline constexpr OSStatus errSecSuccess = 0;
inline constexpr OSStatus errSecCSUnimplemented = -67072;
inline constexpr OSStatus errSecCSUnsigned = -67062;         // no signature at all
inline constexpr OSStatus errSecCSSignatureFailed = -67061;  // a signature that does not verify
inline constexpr OSStatus errSecCSReqFailed = -67050;        // valid, but does not satisfy the requirement
inline constexpr OSStatus errSecCSReqInvalid = -67052;       // requirement text that does not compile
inline constexpr OSStatus errSecCSNoSuchCode = -67065;       // no such process, or its pid was reused
inline constexpr OSStatus errSecCSBadObjectFormat = -67049;  // a malformed signature blob
inline constexpr OSStatus errSecCSInternalError = -67048;    // I/O and library failures

inline constexpr SecCSFlags kSecCSDefaultFlags = 0;
inline constexpr SecCSFlags kSecCSSigningInformation = 1u << 1;

// Handles. Each is immutable once created and may be shared across threads.
class SecCode;        // running code: a process (or this program)
class SecStaticCode;  // code on disk: an executable file
class SecRequirement;  // a compiled code requirement
using SecCodeRef = std::shared_ptr<const SecCode>;
using SecStaticCodeRef = std::shared_ptr<const SecStaticCode>;
using SecRequirementRef = std::shared_ptr<const SecRequirement>;

// The attributes that select a guest: its audit token.
struct SecGuestAttributes {
    audit_token_t auditToken;
};

// What SecCodeCopySigningInformation answers with kSecCSSigningInformation.
struct SecSigningInformation {
    std::string mainExecutable;                 // kSecCodeInfoMainExecutable
    std::optional<std::string> identifier;      // kSecCodeInfoIdentifier; absent when unsigned
    std::optional<std::string> teamIdentifier;  // kSecCodeInfoTeamIdentifier; absent when unsigned or ad hoc
    std::optional<std::string> cdhash;          // kSecCodeInfoUnique: 20 raw bytes; absent when unsigned
    // Whether the code is the operating system's own, when the source of
    // its signature says (installed packages do); absent otherwise.
    std::optional<bool> platformBinary;

    friend bool operator==(const SecSigningInformation&, const SecSigningInformation&) = default;
};

class CodeSigning {
public:
    virtual ~CodeSigning() = default;

    virtual OSStatus SecCodeCopySelf(SecCSFlags flags, SecCodeRef* self) = 0;
    // The process named by the token. The process's current pid version
    // must equal the token's, so a reused pid is never taken for the peer.
    virtual OSStatus SecCodeCopyGuestWithAttributes(const SecCodeRef& host, const SecGuestAttributes& attributes,
                                                    SecCSFlags flags, SecCodeRef* guest) = 0;
    virtual OSStatus SecCodeCopyStaticCode(const SecCodeRef& code, SecCSFlags flags, SecStaticCodeRef* staticCode) = 0;
    virtual OSStatus SecStaticCodeCreateWithPath(const std::string& path, SecCSFlags flags,
                                                 SecStaticCodeRef* staticCode) = 0;
    virtual OSStatus SecCodeCopySigningInformation(const SecStaticCodeRef& code, SecCSFlags flags,
                                                   SecSigningInformation* information) = 0;
    // Valid signature, and when requirement is not null, satisfies it.
    virtual OSStatus SecCodeCheckValidity(const SecCodeRef& code, SecCSFlags flags,
                                          const SecRequirementRef& requirement) = 0;
    virtual OSStatus SecStaticCodeCheckValidity(const SecStaticCodeRef& code, SecCSFlags flags,
                                                const SecRequirementRef& requirement) = 0;
};

// Compiles the two requirement forms:
//   anchor apple generic and identifier "…" and certificate leaf[subject.OU] = "…"
//   anchor apple and identifier "…"
// with \" and \\ escapes inside the quotes; anything else is errSecCSReqInvalid.
OSStatus SecRequirementCreateWithString(std::string_view text, SecCSFlags flags, SecRequirementRef* requirement);
// Canonical bytes: equal requirements give identical bytes.
OSStatus SecRequirementCopyData(const SecRequirementRef& requirement, SecCSFlags flags, std::string* data);

// This machine's code signing: signatures appended to executables, trust
// anchors from LODESTAR_TRUST_ANCHORS (a PEM file or a directory of them),
// by default /etc/lodestar/anchors; and, unless LODESTAR_PACKAGE_TRUST=0,
// the files of installed packages (the package database) as signed code.
std::shared_ptr<CodeSigning> systemCodeSigning();

}  // namespace lodestar
