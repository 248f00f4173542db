#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/endpoint_security/linux/linux_startup_locations.h"
#include "platform/endpoint_security/startup_location_table.h"

namespace lodestar {

// Linux's startup locations as the table in force: the system-wide ones and
// those of every account's home, read again from the account database when
// it changes (a new account, a home moved), so later homes are watched too.
// Shared by the observer's tests (any thread) and the event client's reader,
// which refreshes it; one lock, taken by nothing else while it is held.
class LinuxStartupLocationTable final : public StartupLocationTable {
public:
    using HomesSource = std::function<std::vector<std::string>()>;

    // homes: the account database's homes (the system's account lookup by
    // default); accountDatabase: the file whose change means they may
    // have changed.
    explicit LinuxStartupLocationTable(HomesSource homes = [] { return accountHomes(); },
                                       std::string accountDatabase = "/etc/passwd");

    std::shared_ptr<const LinuxStartupLocations> current() const;
    // Moves each time the homes change.
    std::uint64_t generation() const;
    const std::string& accountDatabase() const { return accountDatabase_; }
    // Reads the homes again; true when they changed.
    bool refresh();

    std::vector<std::string> targetPrefixes() const override;
    bool isStartupCandidate(std::string_view path, std::optional<std::string_view> name) const override;
    bool isStartupFilePath(std::string_view text) const override;
    bool isSystemStartupPath(std::string_view text) const override;
    std::string selectionDescription() const override;

private:
    const HomesSource homes_;
    const std::string accountDatabase_;
    mutable std::mutex lock_;
    std::shared_ptr<const LinuxStartupLocations> current_;
    std::uint64_t generation_ = 0;
};

}  // namespace lodestar
