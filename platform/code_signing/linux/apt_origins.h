#pragma once

// Where each installed package came from, by apt's lists.

#include <filesystem>
#include <vector>

#include "platform/code_signing/linux/dpkg_status.h"

namespace lodestar {

// Sets each package's origin: the "Origin" of the archive whose index
// (*_Packages, plain or LZ4; the Release file beside it names the archive)
// carries the installed version, the first in name order; else of one that
// carries the package under another version (the archive moved on since
// the install); else it stays "local". Lists that are not root's alone are
// not read.
void readAptOrigins(const std::filesystem::path& lists, std::vector<InstalledPackage>& packages);

}  // namespace lodestar
