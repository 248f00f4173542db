#pragma once

// Where Linux starts programs by itself: the folders and files a change to
// which makes a program run at boot, at login, on a schedule, at a device
// event or in every process. The system-wide ones first, then each
// account's own under its home. docs/architecture.md gives the reason for
// each (the persistence technique it covers).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lodestar {

struct LinuxStartupLocation {
    std::string path;  // absolute and standardised
    // A folder: the files in it count, and those in subfolders whose names
    // match one of subfolders ("*.wants", "*.d": that suffix; else the exact
    // name), one level down. Not a folder: the single file at path.
    bool folder = true;
    std::vector<std::string> subfolders;
    // Root's changes here are seen by every account; an account's own
    // locations are seen by that account alone.
    bool systemWide = true;

    friend bool operator==(const LinuxStartupLocation&, const LinuxStartupLocation&) = default;
};

// Whether a folder's name matches one of a location's subfolder patterns.
bool matchesStartupSubfolder(std::string_view name, const std::vector<std::string>& patterns);

class LinuxStartupLocations {
public:
    // The system-wide locations, and each home's own (homes as the account
    // database names them; duplicates, relative ones and folders of the
    // kernel's pseudo file systems, which some system accounts name as
    // their home, are left out).
    explicit LinuxStartupLocations(const std::vector<std::string>& homes);

    const std::vector<LinuxStartupLocation>& locations() const { return locations_; }
    const std::vector<std::string>& homes() const { return homes_; }
    // The location a standardised file path lies in; none when it lies in
    // none (a location's folder itself is not in it).
    const LinuxStartupLocation* locationOf(std::string_view path) const;
    // The same for the entry name in the folder directory. Allocates nothing.
    const LinuxStartupLocation* locationOfEntry(std::string_view directory, std::string_view name) const;
    bool isStartupFilePath(std::string_view path) const { return locationOf(path) != nullptr; }
    bool isSystemStartupPath(std::string_view path) const;
    // The byte prefilter: false only for a canonical absolute path (or a
    // folder and an entry name) that lies in no location. Allocates nothing.
    bool isStartupCandidate(std::string_view path, std::optional<std::string_view> name) const;
    // One target prefix per location: a folder's path and "/", a file's path.
    std::vector<std::string> targetPrefixes() const;

private:
    std::vector<LinuxStartupLocation> locations_;
    std::vector<std::string> homes_;
};

// The home folders of the accounts in the account database that have one
// (absolute, not "/"), in the database's order, each once, through the
// system's account lookup.
std::vector<std::string> accountHomes();

}  // namespace lodestar
