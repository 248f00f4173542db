#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lodestar {

// Where programs are started by themselves, as the system the observer runs
// on knows them: the folders and files a change to which is recorded, and
// which of them root shares with every account. A platform that has its own
// supplies it through its kernel event client; the observer's own table (the
// system the design came from) stands where none is supplied.
//
// Every test may be called from any thread while the platform updates its
// table (a new home, say).
class StartupLocationTable {
public:
    virtual ~StartupLocationTable() = default;

    // The target prefixes the kernel selection is given, one call each.
    virtual std::vector<std::string> targetPrefixes() const = 0;
    // Byte-level prefilter on a raw path (name present: path is a directory
    // and name a new entry in it): false only for paths that are certainly
    // outside every location. Allocates nothing.
    virtual bool isStartupCandidate(std::string_view path, std::optional<std::string_view> name) const = 0;
    // The final test: the standardised text lies in a location.
    virtual bool isStartupFilePath(std::string_view text) const = 0;
    // The standardised text lies in a location root shares with every
    // account (the journal's visibility rule).
    virtual bool isSystemStartupPath(std::string_view text) const = 0;
    // The diagnostics' selection text.
    virtual std::string selectionDescription() const = 0;
};

}  // namespace lodestar
