#pragma once

// Where Linux starts programs by itself: the folders and files a change to
// which makes a program run at boot, at login, on a schedule, at a device
// event or in every process. The system-wide ones first, then each
// account's own under its home. docs/architecture.md gives the reason for
// each (the persistence technique it covers).
//
// Not yet the table the endpoint observer's tests consult: it is built and
// tested here, to be put in force with the kernel's selection of these
// locations.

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

class LinuxStartupLocations {
public:
    // The system-wide locations, and each home's own (homes as the account
    // database names them; duplicates and relative ones are left out).
    explicit LinuxStartupLocations(const std::vector<std::string>& homes);

    const std::vector<LinuxStartupLocation>& locations() const { return locations_; }
    // The location a standardised file path lies in; none when it lies in
    // none (a location's folder itself is not in it).
    const LinuxStartupLocation* locationOf(std::string_view path) const;
    bool isStartupFilePath(std::string_view path) const { return locationOf(path) != nullptr; }
    bool isSystemStartupPath(std::string_view path) const;

private:
    std::vector<LinuxStartupLocation> locations_;
};

// The home folders of the accounts in the account database that have one
// (absolute, not "/"), in the database's order, each once.
std::vector<std::string> accountHomes();

}  // namespace lodestar
