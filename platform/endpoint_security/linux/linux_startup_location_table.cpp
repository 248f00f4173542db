#include "platform/endpoint_security/linux/linux_startup_location_table.h"

#include <utility>

#include "platform/system/path_standardization.h"

namespace lodestar {

LinuxStartupLocationTable::LinuxStartupLocationTable(HomesSource homes, std::string accountDatabase)
    : homes_(std::move(homes)),
      accountDatabase_(std::move(accountDatabase)),
      current_(std::make_shared<const LinuxStartupLocations>(homes_())) {}

std::shared_ptr<const LinuxStartupLocations> LinuxStartupLocationTable::current() const {
    std::lock_guard guard(lock_);
    return current_;
}

std::uint64_t LinuxStartupLocationTable::generation() const {
    std::lock_guard guard(lock_);
    return generation_;
}

bool LinuxStartupLocationTable::refresh() {
    // Read outside the lock: the account lookup may be slow (a directory
    // service), and tests must not wait for it.
    auto fresh = std::make_shared<const LinuxStartupLocations>(homes_());
    std::lock_guard guard(lock_);
    if (fresh->homes() == current_->homes()) return false;
    current_ = std::move(fresh);
    ++generation_;
    return true;
}

std::vector<std::string> LinuxStartupLocationTable::targetPrefixes() const { return current()->targetPrefixes(); }

bool LinuxStartupLocationTable::isStartupCandidate(std::string_view path, std::optional<std::string_view> name) const {
    return current()->isStartupCandidate(path, name);
}

bool LinuxStartupLocationTable::isStartupFilePath(std::string_view text) const {
    return current()->isStartupFilePath(stringByStandardizingPath(text));
}

bool LinuxStartupLocationTable::isSystemStartupPath(std::string_view text) const {
    return current()->isSystemStartupPath(stringByStandardizingPath(text));
}

std::string LinuxStartupLocationTable::selectionDescription() const {
    return "Kernel target selection: fanotify marks on Linux's startup locations (systemd units, cron, XDG "
           "autostart, rc and shell start files, preload list, kernel modules, udev rules) and every account's "
           "own; global process lifecycle";
}

}  // namespace lodestar
