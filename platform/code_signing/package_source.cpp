/*
 * Derives the identifier, team and cdhash reported for a packaged file purely from its recorded
 * fields, with no file access, so equal records give equal results.
 */
#include "platform/code_signing/package_source.h"

#include <span>

#include "platform/code_signing/code_signature.h"

namespace lodestar {

namespace {

Sha256Digest digestOf(std::string_view text) {
    return sha256(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace

std::string packagedIdentifier(const PackagedFile& file) { return file.package + ":" + file.path; }

std::string packagedTeamIdentifier(std::string_view origin) {
    static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
    const Sha256Digest digest = digestOf("lodestar package origin\n" + std::string(origin));
    std::uint64_t bits = 0;
    for (int i = 0; i < 8; ++i) bits = (bits << 8) | digest[static_cast<std::size_t>(i)];
    std::string team;
    // Takes five bits at a time from the top: shifts run 59, 54 down to 14. A first digest byte of
    // 0x08 has top bits 00001, giving 'B'.
    for (int i = 0; i < 10; ++i) team.push_back(alphabet[(bits >> (59 - 5 * i)) & 31]);
    return team;
}

std::string packagedCdhash(const PackagedFile& file) {
    const Sha256Digest digest = digestOf(file.recordedDigest);
    return std::string(reinterpret_cast<const char*>(digest.data()), 20);
}

}  // namespace lodestar
