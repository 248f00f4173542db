// Signatures appended to executables: arbitrary bytes as a whole file (the
// trailer, the blob, the code directory and the CMS inside it), and the
// requirement language, whose canonical text compiles back to the same
// requirement and the same bytes.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/code_signing/code_signature.h"
#include "platform/code_signing/requirement.h"
#include "platform/code_signing/signature_format.h"
#include "platform/system/precondition.h"

namespace {

using namespace lodestar;

void examineFile(std::span<const std::uint8_t> bytes) {
    const MemoryByteSource source(bytes);
    const SignatureReport report = examineSignature(source, true);
    (void)reportedTeamIdentifier(report);
    const LocatedSignature located = locateSignature(source);
    if (!located.blob) return;
    // What decodes encodes back to the same bytes.
    if (const auto directory = decodeCodeDirectory(located.blob->codeDirectory)) {
        const auto encoded = encodeCodeDirectory(*directory);
        precondition(encoded.has_value(), "a decoded code directory encodes");
        precondition(decodeCodeDirectory(*encoded) == directory, "a code directory survives a round trip");
    }
    const auto blob = encodeSignatureBlob(*located.blob);
    precondition(blob.has_value() && decodeSignatureBlob(*blob) == located.blob, "a blob survives a round trip");
}

void compileRequirement(std::string_view text) {
    SecRequirementRef requirement;
    if (SecRequirementCreateWithString(text, kSecCSDefaultFlags, &requirement) != errSecSuccess) return;
    std::string data;
    precondition(SecRequirementCopyData(requirement, kSecCSDefaultFlags, &data) == errSecSuccess, "bytes of a compiled requirement");
    const std::string canonical = requirement->text();
    SecRequirementRef again;
    precondition(SecRequirementCreateWithString(canonical, kSecCSDefaultFlags, &again) == errSecSuccess,
                 "the canonical text compiles");
    std::string againData;
    SecRequirementCopyData(again, kSecCSDefaultFlags, &againData);
    precondition(*again == *requirement && againData == data, "compile, canonical text, compile is stable");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::span<const std::uint8_t> rest(data + 1, size - 1);
    if (data[0] % 4 == 0) {
        compileRequirement(std::string_view(reinterpret_cast<const char*>(rest.data()), rest.size()));
    } else {
        examineFile(rest);
    }
    return 0;
}
