// Damaged and hostile signatures: every truncation, malformed blob, foreign
// or moved signature is refused without crashing and without reading more
// than it must.
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/code_signing/code_signature.h"
#include "platform/code_signing/requirement.h"
#include "platform/code_signing/signature_format.h"
#include "tests/support/code_signing_fixture.h"

namespace lodestar::testing {
namespace {

// Damaged signatures, checked in memory on a small content so every cut
// can be tried.
class DamagedSignatureTest : public ::testing::Test {
protected:
    // Loads the signing identity once for the suite, with the intermediate certificate as third
    // file so that signatures can chain to the anchor. Checks with a requirement also depend on
    // the environment variable set at the end.
    static void SetUpTestSuite() {
        std::string error;
        identity_ = loadSigningIdentity((identities / "team" / "team.key").string(),
                                        (identities / "team" / "team.pem").string(),
                                        (identities / "team" / "developer-ca.pem").string(), &error);
        ASSERT_TRUE(identity_) << error;
        ::setenv("LODESTAR_TRUST_ANCHORS", (identities / "team" / "anchors.pem").c_str(), 1);
    }

    // Freed here, not at exit, where OpenSSL may already have cleaned up.
    static void TearDownTestSuite() { identity_.reset(); }

    // A different fill gives a different hash at the same length, which is how the tests obtain
    // another file's signature.
    static Bytes content(char fill) { return Bytes(4096, static_cast<std::uint8_t>(fill)); }

    // Builds a signed file in memory: the body, then the blob, then the fixed-size trailer at the
    // very end. A null identity makes the signature ad hoc. Hash and size are taken from the body
    // alone, so changing either afterwards contradicts what was signed.
    static Bytes signedFile(const Bytes& body, const std::string& identifier, bool adHoc) {
        std::string error;
        const auto blob = makeSignatureBlob(sha256(body), body.size(), identifier, adHoc ? nullptr : &*identity_, &error);
        EXPECT_TRUE(blob) << error;
        Bytes file = body;
        const Bytes trailer = makeSignatureTrailer(*blob);
        file.insert(file.end(), trailer.begin(), trailer.end());
        return file;
    }

    // A null requirement checks validity alone; otherwise the file must be signed as appIdentifier
    // by team.
    static OSStatus check(const Bytes& file, bool withRequirement) {
        const auto requirement = SecRequirement::parse(genericRequirement(appIdentifier, team));
        return checkSignature(MemoryByteSource(file), withRequirement ? &*requirement : nullptr);
    }

    static inline std::optional<SigningIdentity> identity_;
};

// The baseline for the refusals below, which prove little unless the same construction passes
// undamaged. The ad hoc file is checked without a requirement because it has no signer to satisfy
// one.
TEST_F(DamagedSignatureTest, IntactFilesPass) {
    EXPECT_EQ(check(signedFile(content('a'), appIdentifier, false), true), errSecSuccess);
    EXPECT_EQ(check(signedFile(content('a'), appIdentifier, true), false), errSecSuccess);
}

TEST_F(DamagedSignatureTest, EveryTruncationIsRefusedWithoutCrashing) {
    for (const bool adHoc : {false, true}) {
        const Bytes body = content('b');
        const Bytes file = signedFile(body, appIdentifier, adHoc);
        const std::size_t signatureSize = file.size() - body.size();
        // The last cut removes the whole signature and leaves exactly the body.
        for (std::size_t cut = 1; cut <= signatureSize; ++cut) {
            SCOPED_TRACE(std::to_string(cut) + (adHoc ? " ad hoc" : " CMS"));
            // The end cut off: the trailer is gone, the file reads as unsigned.
            const Bytes shortened(file.begin(), file.end() - static_cast<std::ptrdiff_t>(cut));
            const OSStatus status = check(shortened, false);
            EXPECT_TRUE(status == errSecCSUnsigned || status == errSecCSBadObjectFormat) << status;
            // Bytes missing from the blob while the trailer stays: malformed.
            if (cut <= signatureSize - signatureTrailerSize) {
                Bytes holed = file;
                const auto trailerStart = holed.end() - static_cast<std::ptrdiff_t>(signatureTrailerSize);
                // The trailer still states the old blob length, so the range it points to now
                // begins too early. With cut = 1 it starts at offset 4095 instead of 4096 and
                // takes in a byte of the body.
                holed.erase(trailerStart - static_cast<std::ptrdiff_t>(cut), trailerStart);
                EXPECT_EQ(check(holed, false), errSecCSBadObjectFormat);
            }
        }
    }
}

TEST_F(DamagedSignatureTest, MalformedBlobsAndForeignSignaturesAreRefused) {
    const Bytes body = content('c');
    const Bytes good = signedFile(body, appIdentifier, false);
    // Like signedFile, but wraps whatever blob bytes it is given, so malformed ones can be placed
    // behind a correct trailer.
    const auto withTrailer = [&](const Bytes& blob) {
        Bytes file = body;
        const Bytes trailer = makeSignatureTrailer(blob);
        file.insert(file.end(), trailer.begin(), trailer.end());
        return file;
    };
    // Overwrites the blob length, the first four bytes of the trailer, most significant byte
    // first: 0x00001194 is stored as 00 11 in the middle, that is 00 00 11 94. Passing good.size()
    // puts the blob's start before the beginning of the file, since the trailer needs room too.
    const auto withLength = [&](std::uint32_t length) {
        Bytes file = good;
        const std::size_t at = file.size() - signatureTrailerSize;
        for (int i = 0; i < 4; ++i) file[at + i] = static_cast<std::uint8_t>(length >> (24 - 8 * i));
        return file;
    };
    const auto blobOf = [&](const Bytes& file) {
        const auto located = locateSignature(MemoryByteSource(file));
        EXPECT_TRUE(located.blob);
        return located.blob.value_or(SignatureBlob{});
    };

    SignatureBlob garbageCms = blobOf(good);
    // Only the CMS bytes change, not their number, so the blob itself still decodes and the
    // refusal has to come from reading the CMS.
    std::fill(garbageCms.cms.begin(), garbageCms.cms.end(), 0xA5);
    // A real signature, but over another file's code directory.
    SignatureBlob foreignCms = blobOf(good);
    foreignCms.cms = blobOf(signedFile(content('d'), appIdentifier, false)).cms;
    // A code directory claiming another team than its signer's OU.
    SignatureBlob claimedTeam = blobOf(good);
    {
        auto directory = decodeCodeDirectory(claimedTeam.codeDirectory).value();
        directory.teamIdentifier = "OTHERTEAM1";
        // Encoded again so that the directory stays well formed; the CMS is left as it was.
        claimedTeam.codeDirectory = encodeCodeDirectory(directory).value();
    }

    struct Row {
        std::string name;
        Bytes file;
        OSStatus expected;
    };
    // Two kinds of refusal are kept apart: errSecCSBadObjectFormat when something cannot be
    // parsed, errSecCSSignatureFailed when the parts parse but do not belong together.
    const std::vector<Row> table = {
        {"length beyond the file", withLength(static_cast<std::uint32_t>(good.size())), errSecCSBadObjectFormat},
        {"length beyond the limit", withLength(0xFFFFFFFF), errSecCSBadObjectFormat},
        {"empty blob", withLength(0), errSecCSBadObjectFormat},
        {"garbage blob", withTrailer(Bytes(300, 0x5A)), errSecCSBadObjectFormat},
        {"garbage CMS", withTrailer(encodeSignatureBlob(garbageCms).value()), errSecCSBadObjectFormat},
        {"foreign CMS", withTrailer(encodeSignatureBlob(foreignCms).value()), errSecCSSignatureFailed},
        {"claimed team", withTrailer(encodeSignatureBlob(claimedTeam).value()), errSecCSSignatureFailed},
        {"trailer alone", Bytes(makeSignatureTrailer(Bytes{})), errSecCSBadObjectFormat},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(check(row.file, false), row.expected);
        // A requirement must not change the answer, because damage is reported before the
        // requirement counts.
        EXPECT_EQ(check(row.file, true), row.expected);
    }
}

// Content inserted before an untouched signature (or cut from the end of
// the content) moves the signature from where its signer put it: refused
// from the signature alone, without a byte of the content read.
TEST_F(DamagedSignatureTest, AMovedSignatureIsRefusedWithoutReadingTheContent) {
    // Passes reads through to a memory source and adds up the bytes asked for, so a test can tell
    // whether the content was touched. The counter is mutable because readAt is const.
    class CountingSource final : public ByteSource {
    public:
        explicit CountingSource(const Bytes& bytes) : inner_(bytes) {}
        std::uint64_t size() const override { return inner_.size(); }
        bool readAt(std::uint64_t offset, std::span<std::uint8_t> out) const override {
            bytesRead += out.size();
            return inner_.readAt(offset, out);
        }
        mutable std::uint64_t bytesRead = 0;

    private:
        MemoryByteSource inner_;
    };
    const Bytes body = content('e');
    const Bytes good = signedFile(body, appIdentifier, false);
    const std::size_t signatureSize = good.size() - body.size();
    const auto requirement = SecRequirement::parse(genericRequirement(appIdentifier, team));
    // The signature was made for 4096 bytes of content, but these shifts leave 1052672, 4097, 4095
    // and 0 bytes in front of it. The length alone thus gives the move away, before anything is
    // hashed.
    for (const std::ptrdiff_t moved : {1 << 20, 1, -1, -4096}) {
        SCOPED_TRACE(moved);
        Bytes file = good;
        const auto signatureStart = file.begin() + static_cast<std::ptrdiff_t>(body.size());
        if (moved > 0) {
            file.insert(signatureStart, static_cast<std::size_t>(moved), 0x90);
        } else {
            file.erase(signatureStart + moved, signatureStart);
        }
        const CountingSource source(file);
        EXPECT_EQ(checkSignature(source, &*requirement), errSecCSSignatureFailed);
        // The allowance is the signature's own size, blob and trailer together.
        EXPECT_LE(source.bytesRead, signatureSize);
    }
    const CountingSource intact(good);
    EXPECT_EQ(checkSignature(intact, &*requirement), errSecSuccess);
    // The intact file has to be read in full to be hashed. This also shows that the counter works,
    // so the upper bound above is not met merely because nothing was counted.
    EXPECT_GE(intact.bytesRead, good.size());
}

}  // namespace
}  // namespace lodestar::testing
