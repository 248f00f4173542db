#pragma once

// The cryptography of appended signatures (OpenSSL): content hashing, the
// CMS signature over the code directory, the trust anchors and the
// requirement rules. Shared by the Linux backend and the signing tool; it
// reads files only through a ByteSource and the anchors through the
// standard library, so it includes no operating-system header.
//
// Rules:
// - Valid: the content hash in the code directory equals the SHA-256 of
//   every byte before the signature; for a CMS signature, the CMS is a
//   detached SignedData with exactly one signer whose signature over the
//   code directory verifies with the leaf certificate it carries, and the
//   code directory's team identifier equals the leaf's subject OU (both
//   absent, or equal). Ad-hoc signatures are valid with no CMS at all.
// - Chain: leaf + carried certificates verify with X509_verify_cert to a
//   certificate in the trust anchors, purpose "any", at the current time.
// - "anchor apple generic and identifier I and certificate leaf[subject.OU] = T":
//   valid CMS signature, chain verifies, identifier == I, the leaf has
//   exactly one OU and it equals T.
// - "anchor apple and identifier I": valid CMS signature, chain verifies
//   and is exactly [leaf, anchor] (issued directly by an anchor), the leaf's
//   subject has exactly one O, equal to platformOrganization, and no OU;
//   identifier == I.
// - Ad-hoc signatures satisfy no requirement.

#include <iosfwd>
#include <memory>
#include <optional>
#include <string>

#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "platform/code_signing/code_signing.h"
#include "platform/code_signing/requirement.h"
#include "platform/code_signing/signature_format.h"

namespace lodestar {

inline constexpr std::string_view trustAnchorsVariable = "LODESTAR_TRUST_ANCHORS";
inline constexpr std::string_view defaultTrustAnchorsPath = "/etc/lodestar/anchors";
inline constexpr std::string_view platformOrganization = "Lodestar Platform";

struct X509Deleter {
    void operator()(X509* cert) const { X509_free(cert); }
};
struct X509StoreDeleter {
    void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
struct PrivateKeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct X509StackDeleter {
    void operator()(STACK_OF(X509) * stack) const { sk_X509_pop_free(stack, X509_free); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;
using X509StorePtr = std::unique_ptr<X509_STORE, X509StoreDeleter>;
using PrivateKeyPtr = std::unique_ptr<EVP_PKEY, PrivateKeyDeleter>;
using X509StackPtr = std::unique_ptr<STACK_OF(X509), X509StackDeleter>;

Sha256Digest sha256(std::span<const std::uint8_t> bytes);
// SHA-256 of the first length bytes, read in bounded chunks.
std::optional<Sha256Digest> hashContent(const ByteSource& source, std::uint64_t length);
// First 20 bytes of the SHA-256 of the encoded code directory, as raw bytes.
std::string codeDirectoryHash(std::span<const std::uint8_t> encodedCodeDirectory);

// The subject entry of the given NID when the subject has exactly one.
std::optional<std::string> singleSubjectEntry(const X509* certificate, int nid);
std::string subjectText(const X509* certificate);

// The anchors named by LODESTAR_TRUST_ANCHORS (default /etc/lodestar/anchors):
// a PEM file, or a directory whose *.pem files are all read. A path that
// does not exist gives an empty store (nothing is trusted); a file that
// cannot be read or holds no certificate gives absent. Read on every call.
std::optional<X509StorePtr> loadTrustAnchors();
std::string trustAnchorsPath();
// The same, without a copy (it stays valid while the environment is unchanged).
std::string_view trustAnchorsSetting();
// Why no peer could satisfy a requirement with the current anchors (none
// there, unreadable, empty), for the operator; nothing when they load.
std::optional<std::string> trustAnchorsProblem();
// Writes a warning line when trustAnchorsProblem finds one, so a daemon that
// would refuse every client says so when it starts.
void warnWhenNoClientCanBeAdmitted(std::ostream& out);

// A signer found in a CMS signature that verified.
struct VerifiedSigner {
    X509Ptr leaf;
    X509StackPtr carried;  // every certificate in the CMS, the leaf included
};

// What a signature says and whether it holds, short of a requirement.
struct SignatureReport {
    LocatedSignature::Status status = LocatedSignature::Status::unsigned_;
    std::optional<SignatureKind> kind;
    std::optional<CodeDirectory> directory;
    std::string cdhash;                   // raw, when signed
    std::uint64_t contentLength = 0;      // bytes before the signature
    std::optional<VerifiedSigner> signer;  // when the CMS verified
    // errSecSuccess, or why the signature does not hold: errSecCSUnsigned,
    // errSecCSBadObjectFormat, errSecCSSignatureFailed, errSecCSInternalError.
    OSStatus validity = errSecCSUnsigned;
};

// checkContentHash false skips hashing the content (signing information
// does not need it); validity then speaks for the CMS only.
SignatureReport examineSignature(const ByteSource& source, bool checkContentHash);

// Whether the content hashes to what the code directory of a signed report
// says; errSecCSInternalError, unread, when the thread's hashing allowance
// (hashing_allowance.h) refuses it.
OSStatus checkContentHash(const ByteSource& source, const SignatureReport& report);

// Validity and the requirement when there is one. The content is hashed
// last, so code that fails the requirement is refused without reading it.
OSStatus checkSignature(const ByteSource& source, const SecRequirement* requirement);
// The requirement alone, for a report whose signature held (its CMS
// verified; the content hash may have been checked earlier).
OSStatus checkRequirement(const SignatureReport& report, const SecRequirement& requirement);

// The team identifier signing information reports: the code directory's,
// only when a verified CMS signer's single OU equals it.
std::optional<std::string> reportedTeamIdentifier(const SignatureReport& report);

// Signing.
struct SigningIdentity {
    PrivateKeyPtr key;
    X509Ptr leaf;
    X509StackPtr chain;  // intermediates, possibly empty
};
std::optional<SigningIdentity> loadSigningIdentity(const std::string& keyPath, const std::string& certificatePath,
                                                   const std::string& chainPath, std::string* error);
// The encoded blob for content of the given hash and length; no identity =
// ad hoc.
std::optional<Bytes> makeSignatureBlob(const Sha256Digest& contentHash, std::uint64_t contentLength,
                                       const std::string& identifier, const SigningIdentity* identity,
                                       std::string* error);

}  // namespace lodestar
