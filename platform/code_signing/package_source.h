#pragma once

// Installed packages as a second source of signed code. A package manager's
// database, written only by root from archives whose signatures the package
// manager checked, records every installed file with a digest of its
// contents; a file whose contents match a record is that package's program,
// wherever the file now lies (identity follows content, as a signature
// travels with its file), and a changed file matches nothing.
//
// One small interface, so another package manager's database can be added
// beside the Debian one: a source answers by path (the record, with no
// hashing) and by contents (hashing with whatever digest its database keeps).

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/code_signing/signature_format.h"
#include "platform/system/unified_log.h"

namespace lodestar {

// LODESTAR_PACKAGE_TRUST=0 turns installed packages off as a source of
// signed code; any other value, or none, leaves them on.
inline constexpr std::string_view packageTrustVariable = "LODESTAR_PACKAGE_TRUST";

// A file of an installed package, as its database records it.
struct PackagedFile {
    std::string package;  // the package's name, without an architecture
    std::string path;     // absolute, as the database records it
    // The archive that vouched for the installed version ("Debian"), or
    // "local" when no archive known to the package manager carries it.
    std::string origin;
    // Part of the operating system itself (see the source's rule).
    bool platformBinary = false;
    // The database's digest of the contents, as raw bytes.
    std::string recordedDigest;

    friend bool operator==(const PackagedFile&, const PackagedFile&) = default;
};

// The signing identifier of a packaged program: "<package>:<path>", e.g.
// "coreutils:/bin/ls". Readable, what a user types to name the program,
// unique per program (siblings in one package differ by path) and stable
// across upgrades of the package.
std::string packagedIdentifier(const PackagedFile& file);

// The team identifier standing for an origin: ten characters of
// [A-Z2-7], the base32 (RFC 4648 alphabet) of the first 50 bits of
// SHA-256("lodestar package origin\n" + origin). Deterministic, so every
// program from one archive has the same team and another archive another.
std::string packagedTeamIdentifier(std::string_view origin);

// The cdhash reported for a packaged program: the first 20 bytes of
// SHA-256 over the database's digest of its contents, so it changes exactly
// when the recorded contents do.
std::string packagedCdhash(const PackagedFile& file);

// What looking a file up by its contents found.
struct ContentsMatch {
    // False when the contents were not hashed (unreadable, too large, or the
    // caller's hashing allowance spent): the answer says nothing of the file.
    bool hashed = false;
    std::optional<PackagedFile> file;

    friend bool operator==(const ContentsMatch&, const ContentsMatch&) = default;
};

class PackageSource {
public:
    virtual ~PackageSource() = default;
    // Identity follows contents: files with the same recorded digest (hard
    // links, or the same bytes in several packages) are one program, named
    // by the first record of them in package, then path, order.
    //
    // The program the file at this absolute path is recorded as, without
    // reading the file: what it claims to be. Nothing when no installed
    // package has it.
    virtual std::optional<PackagedFile> recordedAt(std::string_view path) = 0;
    // The program whose recorded digest the contents have; nothing when none
    // does. Hashes the contents.
    virtual ContentsMatch matching(const ByteSource& contents) = 0;
    // Changes whenever what the database says may have changed, so answers
    // remembered under an older generation are asked again.
    virtual std::uint64_t generation() = 0;
};

class CodeSigning;
// This machine's code signing with the given source of packaged code (none:
// appended signatures only); systemCodeSigning() is one of these.
std::shared_ptr<CodeSigning> makeCodeSigning(std::shared_ptr<PackageSource> packages);

// For a daemon that will look programs up soon: starts reading this
// machine's package database on a thread of its own, so the first look-up
// pays for it only if it comes before the reading is done (it then waits
// for it). A program that never calls it reads the database at its first
// look-up.
// The same (at error level, category "startup" of subsystem)
// once of each reason the database is not used.
void startReadingSystemPackages(std::shared_ptr<LogSink> log, std::string subsystem);

}  // namespace lodestar
