#pragma once

// The Debian package database as a source of signed code.
//
// - Installed packages and their versions come from <database>/status, each
//   package's files and their MD5 digests from <database>/info/<package>
//   [:<arch>].md5sums.
// - A package's origin is the "Origin" of the archive whose index (apt's
//   lists: *_Packages, plain or LZ4) carries the installed version, or
//   else the package under another version (the archive moved on since
//   the install); the Release file beside the index names it. A package no
//   index carries (a .deb installed by hand, or the lists removed) is
//   "local".
// - A file is part of the operating system (platformBinary) when its
//   package comes from the distribution's own archive (the origin equals
//   the os-release ID, ignoring case) and is Essential or of priority
//   required or important.
// - Trust: the database folder, status file, info folder and every file
//   read must be owned by root and writable by nobody else; otherwise
//   nothing of the database is used (problem() says why). apt's lists are
//   held to the same rule, or every origin reads "local".
// - Changes are picked up without a restart: the status file (which dpkg
//   rewrites on every install, upgrade and removal) is looked at, at most
//   once a second, and when it changed the database is read again on a
//   thread of its own while look-ups go on answering from the last reading
//   (the first reading is made by the first look-up).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/code_signing/package_source.h"

namespace lodestar {

struct DpkgLocations {
    std::filesystem::path database = "/var/lib/dpkg";
    std::filesystem::path aptLists = "/var/lib/apt/lists";
    std::filesystem::path osRelease = "/etc/os-release";

    friend bool operator==(const DpkgLocations&, const DpkgLocations&) = default;
};

class DpkgPackageSource final : public PackageSource {
public:
    using Now = std::function<std::chrono::steady_clock::time_point()>;

    explicit DpkgPackageSource(DpkgLocations locations = {}, Now now = {});
    ~DpkgPackageSource() override;

    std::optional<PackagedFile> recordedAt(std::string_view path) override;
    ContentsMatch matching(const ByteSource& contents) override;
    // The number of times the database was read.
    std::uint64_t generation() override { return loads(); }

    // Why the database is not used now, or nothing.
    std::optional<std::string> problem();
    // How many times the database was read, and how many files it records.
    std::uint64_t loads();
    std::size_t recordedFiles();
    // Waits for a reading in progress, if any (for tests and benchmarks).
    void settle();
    // Starts the first reading on a thread of its own; a look-up made
    // before it is done waits for it.
    void startReading();
    // Told of the reason the database is not used (its path and why) when a
    // reading finds it, unless the reading before found the same; set before
    // the first reading.
    using ProblemReport = std::function<void(const std::string& problem)>;
    void reportProblemsTo(ProblemReport report);

    struct Index;

private:
    std::shared_ptr<const Index> current();
    std::thread readOnTheSideLocked();
    // After a reading: tells the report of a problem not told yet.
    void tellProblemOf(const std::shared_ptr<const Index>& index);

    const DpkgLocations locations_;
    const Now now_;
    std::mutex lock_;
    std::shared_ptr<const Index> index_;
    std::chrono::steady_clock::time_point lastLook_{};
    bool reloading_ = false;
    std::condition_variable firstRead_;
    std::uint64_t loads_ = 0;
    // Reads the database again after a change; joined before destruction.
    std::thread reloader_;
    ProblemReport report_;
    std::optional<std::string> told_;  // guarded by lock_
};

}  // namespace lodestar
