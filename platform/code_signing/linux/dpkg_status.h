#pragma once

// The packages dpkg's status file says are installed.

#include <string>
#include <string_view>
#include <vector>

namespace lodestar {

struct InstalledPackage {
    std::string name;
    std::string architecture;
    std::string version;
    // The archive that vouched for the installed version; "local" for none.
    std::string origin = "local";
    // Essential, or of priority required or important: part of the system
    // when its origin is the distribution's own archive too.
    bool platform = false;

    friend bool operator==(const InstalledPackage&, const InstalledPackage&) = default;
};

// Installed packages, each with whether its kind makes it part of the
// system, in the file's order.
std::vector<InstalledPackage> readDpkgStatus(std::string_view text);

}  // namespace lodestar
