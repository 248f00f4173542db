#include "platform/code_signing/code_signature.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <ostream>
#include <vector>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/sha.h>

#include "platform/code_signing/hashing_allowance.h"

namespace lodestar {

namespace {

// Frees a single BIO, not the ones pushed behind it; a chain needs BIO_free_all.
struct BioDeleter {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct CmsDeleter {
    void operator()(CMS_ContentInfo* cms) const { CMS_ContentInfo_free(cms); }
};
struct MdContextDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
struct StoreContextDeleter {
    void operator()(X509_STORE_CTX* context) const { X509_STORE_CTX_free(context); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;
using CmsPtr = std::unique_ptr<CMS_ContentInfo, CmsDeleter>;
using MdContextPtr = std::unique_ptr<EVP_MD_CTX, MdContextDeleter>;
using StoreContextPtr = std::unique_ptr<X509_STORE_CTX, StoreContextDeleter>;

// OpenSSL keeps a per-thread error queue; a failure we turn into a status
// must not linger and confuse the next caller on this thread.
struct ErrorQueueGuard {
    // Runs when the guarded function returns, so lastOpenSslError can still read the queue while
    // an error text is being built inside it.
    ~ErrorQueueGuard() { ERR_clear_error(); }
};

constexpr std::size_t hashChunkSize = 64 * 1024;

// The BIO reads the caller's memory in place, so the bytes must outlive it.
BioPtr memoryBio(std::span<const std::uint8_t> bytes) {
    return BioPtr(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
}

// Peeks at the newest error instead of popping it; the caller's ErrorQueueGuard empties the queue
// later. Call it before other OpenSSL work can queue a newer error.
std::string lastOpenSslError() {
    const unsigned long code = ERR_peek_last_error();
    if (code == 0) return "unknown OpenSSL error";
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

// Appends every certificate of a PEM file; false when the file cannot be
// read or holds none.
bool readPemCertificates(const std::string& path, std::vector<X509Ptr>* out) {
    BioPtr file(BIO_new_file(path.c_str(), "r"));
    if (!file) return false;
    std::size_t found = 0;
    // Each certificate is handed to out as soon as it is read, so after a false result out may
    // hold part of the file. Both callers then give up the whole list.
    while (X509* cert = PEM_read_bio_X509(file.get(), nullptr, nullptr, nullptr)) {
        out->emplace_back(cert);
        ++found;
    }
    // The loop ends with a "no start line" error at end of file; that is
    // the normal end, anything else is a damaged file.
    const unsigned long error = ERR_peek_last_error();
    const bool cleanEnd = error == 0 || (ERR_GET_LIB(error) == ERR_LIB_PEM && ERR_GET_REASON(error) == PEM_R_NO_START_LINE);
    ERR_clear_error();
    // Two good certificates followed by a damaged block give found 2 but no clean end, hence
    // false. An empty file ends cleanly with found 0, also false.
    return found > 0 && cleanEnd;
}

// The length counts both the leaf and the anchor, and stays 0 unless the chain verified.
struct ChainResult {
    bool trusted = false;
    int length = 0;
};

// The certificates carried in the CMS only help to build a path; trust comes from the anchors
// alone. Any set-up failure returns the default result, which is not trusted.
ChainResult verifyChain(const VerifiedSigner& signer, X509_STORE* anchors) {
    ChainResult result;
    StoreContextPtr context(X509_STORE_CTX_new());
    if (!context || X509_STORE_CTX_init(context.get(), anchors, signer.leaf.get(), signer.carried.get()) != 1) {
        return result;
    }
    X509_STORE_CTX_set_purpose(context.get(), X509_PURPOSE_ANY);
    // Validity periods are judged at the moment of the check.
    X509_VERIFY_PARAM_set_time(X509_STORE_CTX_get0_param(context.get()), std::time(nullptr));
    result.trusted = X509_verify_cert(context.get()) == 1;
    if (result.trusted) result.length = sk_X509_num(X509_STORE_CTX_get0_chain(context.get()));
    return result;
}

// OSStatus of the CMS check; on success fills signer.
OSStatus verifyCms(std::span<const std::uint8_t> cmsBytes, std::span<const std::uint8_t> codeDirectory,
                   std::optional<VerifiedSigner>* signer) {
    const unsigned char* cursor = cmsBytes.data();
    CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &cursor, static_cast<long>(cmsBytes.size())));
    // The decoder moves cursor past what it parsed, so stopping short of the end means extra bytes
    // follow the structure, and those are refused too.
    if (!cms || cursor != cmsBytes.data() + cmsBytes.size()) return errSecCSBadObjectFormat;
    // Detached means the CMS holds no content of its own, so what gets verified is the code
    // directory passed in and not a copy inside the CMS.
    if (OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed || CMS_is_detached(cms.get()) != 1) {
        return errSecCSSignatureFailed;
    }
    STACK_OF(CMS_SignerInfo)* signerInfos = CMS_get0_SignerInfos(cms.get());
    if (signerInfos == nullptr || sk_CMS_SignerInfo_num(signerInfos) != 1) return errSecCSSignatureFailed;

    // CMS_verify copies memory content into a BIO of its own that it never
    // frees (272 bytes lost per call); content behind a buffering filter is
    // read in place. The chain owns both BIOs.
    BioPtr content(BIO_new(BIO_f_buffer()));
    BIO* bytes = BIO_new_mem_buf(codeDirectory.data(), static_cast<int>(codeDirectory.size()));
    if (!content || bytes == nullptr) {
        // Until BIO_push links them, the memory BIO has no owner, so it is freed by hand here.
        // BIO_free accepts null.
        BIO_free(bytes);
        return errSecCSInternalError;
    }
    BIO_push(content.get(), bytes);
    // The chain is judged separately, against the anchors, and only when a
    // requirement asks; validity is the signature by the carried leaf.
    const int signatureHolds =
        CMS_verify(cms.get(), nullptr, nullptr, content.get(), nullptr, CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY);
    // The whole chain has to go at once; release() stops the smart pointer from freeing the first
    // BIO a second time.
    BIO_free_all(content.release());
    if (signatureHolds != 1) return errSecCSSignatureFailed;
    STACK_OF(X509)* signers = CMS_get0_signers(cms.get());
    if (signers == nullptr || sk_X509_num(signers) != 1) {
        sk_X509_free(signers);
        return errSecCSSignatureFailed;
    }
    X509* leaf = sk_X509_value(signers, 0);
    // The certificate belongs to the CMS, which is freed when this function returns. The extra
    // reference keeps the leaf alive in the result.
    X509_up_ref(leaf);
    sk_X509_free(signers);  // the stack only borrows its certificates
    VerifiedSigner verified{X509Ptr(leaf), X509StackPtr(CMS_get1_certs(cms.get()))};
    // A missing stack is replaced by an empty one, so a signer handed out here has a non-null
    // carried stack and only a failed allocation ends in an internal error.
    if (!verified.carried) verified.carried.reset(sk_X509_new_null());
    if (!verified.carried) return errSecCSInternalError;
    *signer = std::move(verified);
    return errSecSuccess;
}

bool satisfies(const SignatureReport& report, const SecRequirement& requirement, X509_STORE* anchors) {
    // The identifier is compared first because it costs nothing next to building and verifying a
    // chain.
    if (!report.signer || !report.directory || report.directory->identifier != requirement.identifier()) return false;
    const ChainResult chain = verifyChain(*report.signer, anchors);
    if (!chain.trusted) return false;
    const X509* leaf = report.signer->leaf.get();
    switch (requirement.anchor()) {
        case SecRequirement::Anchor::vendorIssued:
            return singleSubjectEntry(leaf, NID_organizationalUnitName) == requirement.leafOrganizationalUnit();
        case SecRequirement::Anchor::platform:
            // Leaf plus anchor makes 2; one intermediate makes 3 and fails, and a self-signed leaf
            // that is itself an anchor makes 1 and fails. The OU is searched for directly because
            // singleSubjectEntry is absent for two OUs as well as for none.
            return chain.length == 2 &&
                   singleSubjectEntry(leaf, NID_organizationName) == std::string(platformOrganization) &&
                   X509_NAME_get_index_by_NID(X509_get_subject_name(leaf), NID_organizationalUnitName, -1) < 0;
    }
    return false;
}

}  // namespace

Sha256Digest sha256(std::span<const std::uint8_t> bytes) {
    Sha256Digest digest{};
    SHA256(bytes.data(), bytes.size(), digest.data());
    return digest;
}

// Memory use is bounded by one chunk whatever the length. A failed read or digest step gives
// absent, never the digest of a part. Length 0 reads nothing and gives the digest of empty input.
std::optional<Sha256Digest> hashContent(const ByteSource& source, std::uint64_t length) {
    ErrorQueueGuard guard;
    MdContextPtr context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
    std::vector<std::uint8_t> chunk(hashChunkSize);
    for (std::uint64_t offset = 0; offset < length;) {
        // The minimum is taken in 64 bits before narrowing, so a large remainder is not cut off.
        // For a length of 150000 the reads are 65536, 65536 and 18928 bytes.
        const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), length - offset));
        std::span<std::uint8_t> part(chunk.data(), count);
        if (!source.readAt(offset, part) || EVP_DigestUpdate(context.get(), part.data(), part.size()) != 1) {
            return std::nullopt;
        }
        offset += count;
    }
    Sha256Digest digest{};
    unsigned int written = 0;
    if (EVP_DigestFinal_ex(context.get(), digest.data(), &written) != 1 || written != digest.size()) return std::nullopt;
    return digest;
}

// The result is binary and may hold zero bytes, so use its size and do not treat it as C text.
std::string codeDirectoryHash(std::span<const std::uint8_t> encodedCodeDirectory) {
    const Sha256Digest digest = sha256(encodedCodeDirectory);
    return std::string(digest.begin(), digest.begin() + 20);
}

std::optional<std::string> singleSubjectEntry(const X509* certificate, int nid) {
    const X509_NAME* name = X509_get_subject_name(certificate);
    const int index = X509_NAME_get_index_by_NID(name, nid, -1);
    // The second search starts after the first hit, so finding another entry means the subject is
    // ambiguous. OU=A with OU=B gives absent, not A.
    if (index < 0 || X509_NAME_get_index_by_NID(name, nid, index) >= 0) return std::nullopt;
    unsigned char* utf8 = nullptr;
    // Converting to UTF-8 lets entries stored in different ASN.1 string types compare by their
    // text. The returned length is used for the copy, so an embedded NUL does not shorten the
    // value.
    const int length = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index)));
    if (length < 0) {
        // Cleared here because a caller such as reportedTeamIdentifier holds no ErrorQueueGuard.
        ERR_clear_error();
        return std::nullopt;
    }
    std::string value(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(length));
    OPENSSL_free(utf8);
    return value;
}

std::string subjectText(const X509* certificate) {
    BioPtr out(BIO_new(BIO_s_mem()));
    if (!out || X509_NAME_print_ex(out.get(), X509_get_subject_name(certificate), 0, XN_FLAG_RFC2253) < 0) return {};
    char* data = nullptr;
    // The data pointer leads into the BIO's own buffer, so the text is copied out before the BIO
    // is freed. A failure or an empty subject gives an empty string.
    const long length = BIO_get_mem_data(out.get(), &data);
    return length > 0 ? std::string(data, static_cast<std::size_t>(length)) : std::string();
}

std::string_view trustAnchorsSetting() {
    // The variable's name is a literal, so its view ends in a NUL.
    const char* setting = std::getenv(trustAnchorsVariable.data());
    return setting != nullptr && *setting != '\0' ? std::string_view(setting) : defaultTrustAnchorsPath;
}

std::string trustAnchorsPath() { return std::string(trustAnchorsSetting()); }

std::optional<std::string> trustAnchorsProblem() {
    const std::string path = trustAnchorsPath();
    std::error_code error;
    // Asked before loading, because loadTrustAnchors answers a missing path with an empty store,
    // which would be reported below as holding no certificate.
    if (!std::filesystem::exists(path, error)) return "no trust anchors at " + path + ": nothing is trusted";
    auto anchors = loadTrustAnchors();
    if (!anchors) return "the trust anchors at " + path + " cannot be read";
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(anchors->get());
    // Reached by a directory without .pem files; a single file holding no certificate has already
    // failed to load.
    if (objects == nullptr || sk_X509_OBJECT_num(objects) == 0) return "no certificate in " + path;
    return std::nullopt;
}

void warnWhenNoClientCanBeAdmitted(std::ostream& out) {
    if (const auto problem = trustAnchorsProblem()) out << "warning: " << *problem << "; no client will be admitted\n";
}

std::optional<X509StorePtr> loadTrustAnchors() {
    ErrorQueueGuard guard;
    const std::filesystem::path path = trustAnchorsPath();

    X509StorePtr store(X509_STORE_new());
    if (!store) return std::nullopt;
    std::error_code error;
    const auto status = std::filesystem::status(path, error);
    if (!std::filesystem::exists(status)) return store;

    std::vector<std::string> files;
    if (std::filesystem::is_directory(status)) {
        std::filesystem::directory_iterator entries(path, error);
        if (error) return std::nullopt;
        for (const auto& entry : entries) {
            // The extension must match exactly: in a directory with a.pem, b.PEM and c.crt only
            // a.pem is read. A subdirectory named like a .pem file is skipped.
            if (entry.path().extension() == ".pem" && entry.is_regular_file(error)) files.push_back(entry.path().string());
        }
        // Directory order is unspecified; sorting makes the load order the same on each run.
        std::sort(files.begin(), files.end());
    } else {
        files.push_back(path.string());
    }
    std::vector<X509Ptr> certificates;
    for (const auto& file : files) {
        // One unreadable file fails the whole load, so checks do not go on with a partial set of
        // anchors.
        if (!readPemCertificates(file, &certificates)) return std::nullopt;
    }
    for (const auto& cert : certificates) {
        // The store takes its own reference, so the vector may free its certificates on return.
        if (X509_STORE_add_cert(store.get(), cert.get()) != 1) return std::nullopt;
    }
    return store;
}

// Fills the report step by step and returns at the first failure, so validity must be read before
// the rest is relied on: a report that failed can still carry a kind, a directory and a cdhash.
SignatureReport examineSignature(const ByteSource& source, bool checkContentHash) {
    ErrorQueueGuard guard;
    SignatureReport report;
    LocatedSignature located = locateSignature(source);
    report.status = located.status;
    switch (located.status) {
        case LocatedSignature::Status::unsigned_:
            report.validity = errSecCSUnsigned;
            return report;
        case LocatedSignature::Status::malformed:
            report.validity = errSecCSBadObjectFormat;
            return report;
        case LocatedSignature::Status::readError:
            report.validity = errSecCSInternalError;
            return report;
        case LocatedSignature::Status::signed_:
            break;
    }
    // The blob is read only after the switch has let the signed status through; the other statuses
    // have returned.
    const SignatureBlob& blob = *located.blob;
    report.kind = blob.kind;
    report.directory = decodeCodeDirectory(blob.codeDirectory);  // decodes: locateSignature checked it
    report.cdhash = codeDirectoryHash(blob.codeDirectory);
    report.contentLength = located.contentLength;
    // Content inserted before the signature (or cut from it) is refused
    // here, before the signer is looked at or any content is hashed.
    if (report.directory->contentLength != located.contentLength) {
        report.validity = errSecCSSignatureFailed;
        return report;
    }

    if (blob.kind == SignatureKind::cms) {
        const OSStatus cms = verifyCms(blob.cms, blob.codeDirectory, &report.signer);
        if (cms != errSecSuccess) {
            report.validity = cms;
            return report;
        }
        // A code directory may not claim a team its signer does not hold.
        if (singleSubjectEntry(report.signer->leaf.get(), NID_organizationalUnitName) != report.directory->teamIdentifier) {
            // The signer stays in the report although validity fails. reportedTeamIdentifier
            // therefore makes the same comparison again.
            report.validity = errSecCSSignatureFailed;
            return report;
        }
    }
    // With false, success does not cover the content, and a caller that needs it must call
    // checkContentHash later. The lodestar:: prefix is required because the parameter of the same
    // name hides the function.
    report.validity = checkContentHash ? lodestar::checkContentHash(source, report) : errSecSuccess;
    return report;
}

OSStatus checkContentHash(const ByteSource& source, const SignatureReport& report) {
    if (!report.directory) return errSecCSUnsigned;
    // The allowance is asked once for the full length, before the first byte is read.
    if (!mayHash(report.contentLength)) return errSecCSInternalError;
    const auto digest = hashContent(source, report.contentLength);
    // A read failure is kept apart from a mismatch: the first is an internal error, the second a
    // failed signature.
    if (!digest) return errSecCSInternalError;
    return *digest == report.directory->contentHash ? errSecSuccess : errSecCSSignatureFailed;
}

OSStatus checkSignature(const ByteSource& source, const SecRequirement* requirement) {
    const SignatureReport report = examineSignature(source, false);
    if (report.validity != errSecSuccess) return report.validity;
    // Without a requirement an ad hoc signature can pass; with one it is refused by
    // checkRequirement for having no signer.
    if (requirement != nullptr) {
        if (const OSStatus status = checkRequirement(report, *requirement); status != errSecSuccess) return status;
    }
    return checkContentHash(source, report);
}

// Does not look at report.validity, so the caller must have established that the signature holds.
OSStatus checkRequirement(const SignatureReport& report, const SecRequirement& requirement) {
    if (!report.signer) return errSecCSReqFailed;  // ad hoc
    ErrorQueueGuard guard;
    // Loading on each call lets changed anchors take effect at the next check. Anchors that cannot
    // be read give an internal error, while a missing path gives an empty store and so a failed
    // requirement.
    auto anchors = loadTrustAnchors();
    if (!anchors) return errSecCSInternalError;
    return satisfies(report, requirement, anchors->get()) ? errSecSuccess : errSecCSReqFailed;
}

std::optional<std::string> reportedTeamIdentifier(const SignatureReport& report) {
    if (!report.signer || !report.directory || !report.directory->teamIdentifier) return std::nullopt;
    if (singleSubjectEntry(report.signer->leaf.get(), NID_organizationalUnitName) != report.directory->teamIdentifier) {
        return std::nullopt;
    }
    return report.directory->teamIdentifier;
}

// Returns a key and leaf that belong together, with a chain stack that is never null. On failure
// the reason is written to error, which must not be null.
std::optional<SigningIdentity> loadSigningIdentity(const std::string& keyPath, const std::string& certificatePath,
                                                   const std::string& chainPath, std::string* error) {
    ErrorQueueGuard guard;
    SigningIdentity identity;
    {
        BioPtr file(BIO_new_file(keyPath.c_str(), "r"));
        // With no callback given, OpenSSL's default one asks on the terminal for the passphrase of
        // an encrypted key.
        if (file) identity.key.reset(PEM_read_bio_PrivateKey(file.get(), nullptr, nullptr, nullptr));
        if (!identity.key) {
            *error = "cannot read private key " + keyPath + ": " + lastOpenSslError();
            return std::nullopt;
        }
    }
    std::vector<X509Ptr> leaf;
    // A bundle of leaf and intermediates is refused here; the intermediates belong in the file
    // named by chainPath.
    if (!readPemCertificates(certificatePath, &leaf) || leaf.size() != 1) {
        *error = "cannot read exactly one certificate from " + certificatePath;
        return std::nullopt;
    }
    identity.leaf = std::move(leaf.front());
    // Checked at load time so that a mismatched pair is reported with the certificate's path and
    // not as a signing failure later.
    if (X509_check_private_key(identity.leaf.get(), identity.key.get()) != 1) {
        *error = "the private key does not belong to the certificate " + certificatePath;
        return std::nullopt;
    }
    identity.chain.reset(sk_X509_new_null());
    if (!identity.chain) {
        *error = "out of memory";
        return std::nullopt;
    }
    if (!chainPath.empty()) {
        std::vector<X509Ptr> chain;
        if (!readPemCertificates(chainPath, &chain)) {
            *error = "cannot read certificates from " + chainPath;
            return std::nullopt;
        }
        for (auto& cert : chain) {
            // sk_X509_push returns the new count, or 0 or less on failure. Ownership is given up
            // only after it succeeds, so a certificate that was not pushed is still freed by its
            // X509Ptr.
            if (sk_X509_push(identity.chain.get(), cert.get()) <= 0) {
                *error = "out of memory";
                return std::nullopt;
            }
            cert.release();  // now owned by the stack
        }
    }
    return identity;
}

std::optional<Bytes> makeSignatureBlob(const Sha256Digest& contentHash, std::uint64_t contentLength,
                                       const std::string& identifier, const SigningIdentity* identity,
                                       std::string* error) {
    ErrorQueueGuard guard;
    CodeDirectory directory{contentHash, contentLength, identifier, std::nullopt};
    if (identity != nullptr) {
        // This is the same look-up examineSignature compares with. A leaf with no OU, or with
        // several, yields a directory without a team, and the two still agree when verified.
        directory.teamIdentifier = singleSubjectEntry(identity->leaf.get(), NID_organizationalUnitName);
    }
    auto encodedDirectory = encodeCodeDirectory(directory);
    if (!encodedDirectory) {
        *error = "identifier or team identifier cannot be encoded (empty, too long or holding a NUL)";
        return std::nullopt;
    }
    // Starts as ad hoc with an empty CMS; an identity changes both below. The blob stores the very
    // bytes that are signed, since the signature covers the encoding and not the decoded fields.
    SignatureBlob blob{SignatureKind::adHoc, *encodedDirectory, {}};
    if (identity != nullptr) {
        blob.kind = SignatureKind::cms;
        BioPtr content = memoryBio(*encodedDirectory);
        // The flags match what verifyCms demands: detached content, and binary so that line
        // endings are not translated. The chain's certificates travel inside the CMS, where
        // verifyChain later finds the intermediates.
        CmsPtr cms(content ? CMS_sign(identity->leaf.get(), identity->key.get(), identity->chain.get(), content.get(),
                                      CMS_DETACHED | CMS_BINARY | CMS_NOSMIMECAP)
                           : nullptr);
        if (!cms) {
            *error = "CMS signing failed: " + lastOpenSslError();
            return std::nullopt;
        }
        unsigned char* der = nullptr;
        // Given a null pointer, the encoder allocates the buffer itself, so it is copied into the
        // blob and released with OPENSSL_free.
        const int length = i2d_CMS_ContentInfo(cms.get(), &der);
        if (length <= 0) {
            *error = "CMS encoding failed: " + lastOpenSslError();
            return std::nullopt;
        }
        blob.cms.assign(der, der + length);
        OPENSSL_free(der);
    }
    auto encoded = encodeSignatureBlob(blob);
    if (!encoded) *error = "the signature is too large";
    return encoded;
}

}  // namespace lodestar
