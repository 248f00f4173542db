#pragma once

// The layout of a signature appended to an executable. The file is
//
//   content | blob | blob length (u32, big-endian) | trailer magic (8 bytes)
//
// and the blob is
//
//   "LSIG" | version 1 | kind (0 ad hoc, 1 CMS)
//        | u32 code-directory length | code directory
//        | u32 CMS length | CMS SignedData (DER, detached over the code directory; empty when ad hoc)
//
// and the code directory is
//
//   "LCDR" | version 2 | hash type (1 = SHA-256) | 32-byte hash of content
//        | u64 content length | u16 identifier length | identifier
//        | u16 team length | team (length 0: none)
//
// All integers are big-endian. Every byte before the blob is content and is
// covered by the hash; the content length says where the signer put the
// signature, so a signature moved elsewhere (content inserted before it) is
// refused before any content is hashed. Decoding is strict and bounds-checked: a blob that
// does not consume exactly its own bytes is malformed. This file has no
// cryptography in it; code_signature.h adds that.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lodestar {

using Bytes = std::vector<std::uint8_t>;
using Sha256Digest = std::array<std::uint8_t, 32>;

inline constexpr std::string_view signatureTrailerMagic = "LDSTRSG1";
inline constexpr std::size_t signatureTrailerSize = 4 + signatureTrailerMagic.size();
// Certificates and a code directory fit easily; anything larger is refused
// before it is read into memory.
inline constexpr std::size_t maximumSignatureBlobSize = 1 << 20;
inline constexpr std::size_t maximumIdentifierLength = 1024;
inline constexpr std::size_t maximumTeamIdentifierLength = 64;

struct CodeDirectory {
    Sha256Digest contentHash{};
    std::uint64_t contentLength = 0;
    std::string identifier;
    std::optional<std::string> teamIdentifier;

    friend bool operator==(const CodeDirectory&, const CodeDirectory&) = default;
};

enum class SignatureKind : std::uint8_t { adHoc = 0, cms = 1 };

struct SignatureBlob {
    SignatureKind kind = SignatureKind::adHoc;
    Bytes codeDirectory;  // encoded, exactly the bytes the CMS signs and the cdhash covers
    Bytes cms;            // empty when ad hoc

    friend bool operator==(const SignatureBlob&, const SignatureBlob&) = default;
};

// Encoding refuses what decoding would refuse (empty or oversized strings).
std::optional<Bytes> encodeCodeDirectory(const CodeDirectory& directory);
std::optional<CodeDirectory> decodeCodeDirectory(std::span<const std::uint8_t> bytes);

std::optional<Bytes> encodeSignatureBlob(const SignatureBlob& blob);
// Also decodes the code directory so a blob that decodes is wholly valid in
// shape; an ad-hoc blob must carry no CMS and no team identifier.
std::optional<SignatureBlob> decodeSignatureBlob(std::span<const std::uint8_t> bytes);

// Blob plus length and magic, ready to append to the content.
Bytes makeSignatureTrailer(std::span<const std::uint8_t> encodedBlob);

// Random access to a file's bytes; implementations decide where they come
// from (an open descriptor, a stream, memory).
class ByteSource {
public:
    virtual ~ByteSource() = default;
    virtual std::uint64_t size() const = 0;
    // Fills out completely from offset, or fails.
    virtual bool readAt(std::uint64_t offset, std::span<std::uint8_t> out) const = 0;
};

class MemoryByteSource final : public ByteSource {
public:
    explicit MemoryByteSource(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    std::uint64_t size() const override { return bytes_.size(); }
    bool readAt(std::uint64_t offset, std::span<std::uint8_t> out) const override;

private:
    std::span<const std::uint8_t> bytes_;
};

struct LocatedSignature {
    enum class Status { unsigned_, signed_, malformed, readError };
    Status status = Status::unsigned_;
    std::uint64_t contentLength = 0;  // bytes before the signature (the whole file when unsigned)
    std::optional<SignatureBlob> blob;
};

// Finds the trailer at the end of the source and decodes the blob before it.
LocatedSignature locateSignature(const ByteSource& source);

}  // namespace lodestar
