/*
 * Encodes and decodes a signature appended to a file, and finds it again from the file's end. A
 * code directory is encoded first, wrapped in a blob together with its CMS bytes, and the blob is
 * followed by its length and a closing magic. locateSignature walks the other way: closing magic,
 * length, blob, then the directory inside. Encoders and decoders apply the same rules, and
 * integers are big-endian throughout.
 */
#include "platform/code_signing/signature_format.h"

#include <algorithm>

namespace lodestar {

namespace {

constexpr std::string_view codeDirectoryMagic = "LCDR";
constexpr std::string_view blobMagic = "LSIG";
constexpr std::uint8_t formatVersion = 1;
// The directory carries its own version, separate from the blob's. Decoders accept exactly these
// values, so raising one makes data written earlier unreadable.
constexpr std::uint8_t codeDirectoryVersion = 2;
constexpr std::uint8_t hashTypeSha256 = 1;

class Writer {
public:
    void raw(std::string_view text) { out_.insert(out_.end(), text.begin(), text.end()); }
    void raw(std::span<const std::uint8_t> bytes) { out_.insert(out_.end(), bytes.begin(), bytes.end()); }
    void u8(std::uint8_t value) { out_.push_back(value); }
    void u16(std::uint16_t value) {
        out_.push_back(static_cast<std::uint8_t>(value >> 8));
        out_.push_back(static_cast<std::uint8_t>(value));
    }
    void u32(std::uint32_t value) {
        for (int shift = 24; shift >= 0; shift -= 8) out_.push_back(static_cast<std::uint8_t>(value >> shift));
    }
    void u64(std::uint64_t value) {
        for (int shift = 56; shift >= 0; shift -= 8) out_.push_back(static_cast<std::uint8_t>(value >> shift));
    }
    // Moves the buffer out, so this is the last call on a Writer.
    Bytes take() { return std::move(out_); }

private:
    Bytes out_;
};

// Every read checks the remaining length first; a short read poisons the
// reader so callers test once at the end.
class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    // Consumes the bytes even when they differ, so a mismatch cannot be retried as another magic.
    bool magic(std::string_view expected) {
        auto got = take(expected.size());
        return got && std::equal(got->begin(), got->end(), expected.begin());
    }
    std::optional<std::uint8_t> u8() {
        auto got = take(1);
        if (!got) return std::nullopt;
        return (*got)[0];
    }
    std::optional<std::uint16_t> u16() {
        auto got = take(2);
        if (!got) return std::nullopt;
        return static_cast<std::uint16_t>(((*got)[0] << 8) | (*got)[1]);
    }
    std::optional<std::uint32_t> u32() {
        auto got = take(4);
        if (!got) return std::nullopt;
        std::uint32_t value = 0;
        for (const auto byte : *got) value = (value << 8) | byte;
        return value;
    }
    std::optional<std::uint64_t> u64() {
        auto got = take(8);
        if (!got) return std::nullopt;
        std::uint64_t value = 0;
        for (const auto byte : *got) value = (value << 8) | byte;
        return value;
    }
    // Compares against what remains rather than adding count to the position, so a huge length
    // from the input cannot wrap round. The span returned points into the input and lives only as
    // long as it does. A failed take leaves the position unchanged.
    std::optional<std::span<const std::uint8_t>> take(std::size_t count) {
        if (count > bytes_.size() - position_) return std::nullopt;
        auto got = bytes_.subspan(position_, count);
        position_ += count;
        return got;
    }
    bool atEnd() const { return position_ == bytes_.size(); }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t position_ = 0;
};

bool validString(std::string_view value, std::size_t maximum) {
    return !value.empty() && value.size() <= maximum && value.find('\0') == std::string_view::npos;
}

// Reads a 16-bit length and that many bytes: 00 03 61 62 63 gives "abc". A length of zero passes
// only with allowEmpty, which is how an absent team is told from a missing identifier.
std::optional<std::string> readString(Reader& reader, std::size_t maximum, bool allowEmpty) {
    auto length = reader.u16();
    if (!length || *length > maximum) return std::nullopt;
    auto bytes = reader.take(*length);
    if (!bytes) return std::nullopt;
    std::string value(bytes->begin(), bytes->end());
    if (value.empty() ? !allowEmpty : !validString(value, maximum)) return std::nullopt;
    return value;
}

}  // namespace

std::optional<Bytes> encodeCodeDirectory(const CodeDirectory& directory) {
    // Checked before writing, with the same limits the decoder uses. A team that is present but
    // empty is refused, since it would be written exactly like an absent one.
    if (!validString(directory.identifier, maximumIdentifierLength)) return std::nullopt;
    if (directory.teamIdentifier && !validString(*directory.teamIdentifier, maximumTeamIdentifierLength)) {
        return std::nullopt;
    }
    Writer out;
    out.raw(codeDirectoryMagic);
    out.u8(codeDirectoryVersion);
    out.u8(hashTypeSha256);
    out.raw(directory.contentHash);
    out.u64(directory.contentLength);
    out.u16(static_cast<std::uint16_t>(directory.identifier.size()));
    out.raw(directory.identifier);
    // The team field is always written; no team becomes a length of zero, which decoding turns
    // back into an absent value.
    const std::string team = directory.teamIdentifier.value_or("");
    out.u16(static_cast<std::uint16_t>(team.size()));
    out.raw(team);
    return out.take();
}

std::optional<CodeDirectory> decodeCodeDirectory(std::span<const std::uint8_t> bytes) {
    Reader in(bytes);
    // The reads run left to right and stop at the first mismatch. A read past the end yields
    // nothing, which compares unequal to the constant and so is refused too.
    if (!in.magic(codeDirectoryMagic) || in.u8() != codeDirectoryVersion || in.u8() != hashTypeSha256) {
        return std::nullopt;
    }
    CodeDirectory directory;
    auto hash = in.take(directory.contentHash.size());
    const auto contentLength = in.u64();
    if (!hash || !contentLength) return std::nullopt;
    std::copy(hash->begin(), hash->end(), directory.contentHash.begin());
    directory.contentLength = *contentLength;
    auto identifier = readString(in, maximumIdentifierLength, false);
    auto team = readString(in, maximumTeamIdentifierLength, true);
    // Bytes left over after the team are refused, so nothing can ride along unnoticed behind a
    // valid directory.
    if (!identifier || !team || !in.atEnd()) return std::nullopt;
    directory.identifier = std::move(*identifier);
    if (!team->empty()) directory.teamIdentifier = std::move(*team);
    return directory;
}

std::optional<Bytes> encodeSignatureBlob(const SignatureBlob& blob) {
    // Decoding the directory first means a malformed one is never wrapped, and gives access to its
    // team for the next check.
    auto directory = decodeCodeDirectory(blob.codeDirectory);
    if (!directory) return std::nullopt;
    // An ad hoc signature has neither CMS bytes nor a team, while a CMS one must have CMS bytes.
    // Decoding enforces the same pairing, so a blob cannot claim a team without carrying a CMS
    // signature.
    if (blob.kind == SignatureKind::adHoc && (!blob.cms.empty() || directory->teamIdentifier)) return std::nullopt;
    if (blob.kind == SignatureKind::cms && blob.cms.empty()) return std::nullopt;
    Writer out;
    out.raw(blobMagic);
    out.u8(formatVersion);
    out.u8(static_cast<std::uint8_t>(blob.kind));
    out.u32(static_cast<std::uint32_t>(blob.codeDirectory.size()));
    out.raw(blob.codeDirectory);
    out.u32(static_cast<std::uint32_t>(blob.cms.size()));
    out.raw(blob.cms);
    Bytes bytes = out.take();
    // The limit covers the whole blob, including 14 bytes of framing: the magic, version, kind and
    // two lengths.
    if (bytes.size() > maximumSignatureBlobSize) return std::nullopt;
    return bytes;
}

std::optional<SignatureBlob> decodeSignatureBlob(std::span<const std::uint8_t> bytes) {
    if (bytes.size() > maximumSignatureBlobSize) return std::nullopt;
    Reader in(bytes);
    if (!in.magic(blobMagic) || in.u8() != formatVersion) return std::nullopt;
    auto kind = in.u8();
    // Checked before the cast, so a kind numbered above the last one known here never becomes an
    // enum value.
    if (!kind || *kind > static_cast<std::uint8_t>(SignatureKind::cms)) return std::nullopt;
    SignatureBlob blob;
    blob.kind = static_cast<SignatureKind>(*kind);
    auto directoryLength = in.u32();
    if (!directoryLength) return std::nullopt;
    auto directoryBytes = in.take(*directoryLength);
    if (!directoryBytes) return std::nullopt;
    auto cmsLength = in.u32();
    if (!cmsLength) return std::nullopt;
    auto cmsBytes = in.take(*cmsLength);
    if (!cmsBytes || !in.atEnd()) return std::nullopt;
    // The decoded directory serves only for validation; the blob keeps the encoded bytes exactly
    // as they were read.
    auto directory = decodeCodeDirectory(*directoryBytes);
    if (!directory) return std::nullopt;
    if (blob.kind == SignatureKind::adHoc && (!cmsBytes->empty() || directory->teamIdentifier)) return std::nullopt;
    if (blob.kind == SignatureKind::cms && cmsBytes->empty()) return std::nullopt;
    // Copied out because the spans point into the caller's buffer, which the blob may outlive.
    blob.codeDirectory.assign(directoryBytes->begin(), directoryBytes->end());
    blob.cms.assign(cmsBytes->begin(), cmsBytes->end());
    return blob;
}

// Returns the blob as well as what follows it, ready to append to the content. The length comes
// after the blob so that a reader starting at the file's end can find where the blob begins.
Bytes makeSignatureTrailer(std::span<const std::uint8_t> encodedBlob) {
    Writer out;
    out.raw(encodedBlob);
    out.u32(static_cast<std::uint32_t>(encodedBlob.size()));
    out.raw(signatureTrailerMagic);
    return out.take();
}

bool MemoryByteSource::readAt(std::uint64_t offset, std::span<std::uint8_t> out) const {
    // The offset is tested first so the subtraction cannot go below zero; comparing offset plus
    // length instead could overflow.
    if (offset > bytes_.size() || out.size() > bytes_.size() - offset) return false;
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(offset), out.size(), out.begin());
    return true;
}

LocatedSignature locateSignature(const ByteSource& source) {
    LocatedSignature located;
    const std::uint64_t size = source.size();
    // Until a signature is accepted the whole file counts as content, and that value stands for
    // every outcome but signed_.
    located.contentLength = size;
    if (size < signatureTrailerSize) return located;

    std::array<std::uint8_t, signatureTrailerSize> trailer{};
    if (!source.readAt(size - trailer.size(), trailer)) {
        located.status = LocatedSignature::Status::readError;
        return located;
    }
    if (!std::equal(signatureTrailerMagic.begin(), signatureTrailerMagic.end(), trailer.begin() + 4)) return located;

    // From here on the file claims a signature; anything wrong is malformed,
    // never "unsigned", so a damaged signature cannot pass for none.
    located.status = LocatedSignature::Status::malformed;
    std::uint32_t blobLength = 0;
    for (std::size_t i = 0; i < 4; ++i) blobLength = (blobLength << 8) | trailer[i];
    // Both bounds are checked before the buffer is allocated, so a forged length can neither
    // demand excessive memory nor place the blob before the start of the file.
    if (blobLength > maximumSignatureBlobSize || blobLength > size - trailer.size()) return located;

    // Content is what precedes the blob: 1000 bytes of content with a 200-byte blob make a file of
    // 1200 bytes plus the trailer, and the subtraction gives back 1000.
    const std::uint64_t contentLength = size - trailer.size() - blobLength;
    Bytes blobBytes(blobLength);
    if (!source.readAt(contentLength, blobBytes)) {
        // A failed read is reported apart from malformed, since it says nothing about the
        // signature itself.
        located.status = LocatedSignature::Status::readError;
        return located;
    }
    auto blob = decodeSignatureBlob(blobBytes);
    // A blob length of zero also ends here, as an empty blob lacks its magic, and stays malformed.
    if (!blob) return located;
    located.status = LocatedSignature::Status::signed_;
    located.contentLength = contentLength;
    located.blob = std::move(blob);
    return located;
}

}  // namespace lodestar
