#include "platform/endpoint_security/linux/linux_startup_locations.h"

#include <pwd.h>

#include <algorithm>
#include <mutex>

namespace lodestar {

namespace {

LinuxStartupLocation folder(std::string path, std::vector<std::string> subfolders = {}) {
    return LinuxStartupLocation{std::move(path), true, std::move(subfolders), true};
}

LinuxStartupLocation file(std::string path) { return LinuxStartupLocation{std::move(path), false, {}, true}; }

// A unit's wants, requirements and drop-ins live one level down.
const std::vector<std::string> unitSubfolders = {"*.wants", "*.requires", "*.d"};

bool matchesSubfolder(std::string_view name, const std::vector<std::string>& patterns) {
    for (const std::string& pattern : patterns) {
        if (pattern.size() > 1 && pattern[0] == '*') {
            const std::string_view suffix = std::string_view(pattern).substr(1);
            if (name.size() > suffix.size() && name.substr(name.size() - suffix.size()) == suffix) return true;
        } else if (name == pattern) {
            return true;
        }
    }
    return false;
}

// The part of path after folder + "/", if path lies below folder.
std::optional<std::string_view> below(std::string_view path, std::string_view folder) {
    if (path.size() <= folder.size() + 1 || path.substr(0, folder.size()) != folder || path[folder.size()] != '/') {
        return std::nullopt;
    }
    return path.substr(folder.size() + 1);
}

}  // namespace

LinuxStartupLocations::LinuxStartupLocations(const std::vector<std::string>& homes) {
    locations_ = {
        folder("/etc/systemd/system", unitSubfolders),
        folder("/usr/lib/systemd/system", unitSubfolders),
        folder("/lib/systemd/system", unitSubfolders),
        folder("/run/systemd/system", unitSubfolders),
        folder("/etc/systemd/user", unitSubfolders),
        folder("/usr/lib/systemd/user", unitSubfolders),
        folder("/etc/xdg/autostart"),
        folder("/etc/init.d"),
        file("/etc/rc.local"),
        file("/etc/crontab"),
        folder("/etc/cron.d"),
        folder("/etc/cron.hourly"),
        folder("/etc/cron.daily"),
        folder("/etc/cron.weekly"),
        folder("/etc/cron.monthly"),
        folder("/var/spool/cron/crontabs"),
        file("/etc/anacrontab"),
        file("/etc/profile"),
        folder("/etc/profile.d"),
        file("/etc/bash.bashrc"),
        file("/etc/ld.so.preload"),
        folder("/etc/modules-load.d"),
        file("/etc/modules"),
        folder("/etc/udev/rules.d"),
    };
    std::vector<std::string> seen;
    for (std::string home : homes) {
        while (home.size() > 1 && home.back() == '/') home.pop_back();
        if (home.empty() || home[0] != '/' || home == "/") continue;
        if (std::find(seen.begin(), seen.end(), home) != seen.end()) continue;
        seen.push_back(home);
        LinuxStartupLocation units = folder(home + "/.config/systemd/user", unitSubfolders);
        LinuxStartupLocation autostart = folder(home + "/.config/autostart");
        units.systemWide = autostart.systemWide = false;
        locations_.push_back(std::move(units));
        locations_.push_back(std::move(autostart));
        for (const char* name : {".bashrc", ".bash_profile", ".profile", ".bash_login", ".bash_logout", ".zshrc",
                                 ".zprofile"}) {
            LinuxStartupLocation startFile = file(home + "/" + name);
            startFile.systemWide = false;
            locations_.push_back(std::move(startFile));
        }
    }
}

const LinuxStartupLocation* LinuxStartupLocations::locationOf(std::string_view path) const {
    for (const LinuxStartupLocation& location : locations_) {
        if (!location.folder) {
            if (path == location.path) return &location;
            continue;
        }
        const auto rest = below(path, location.path);
        if (!rest) continue;
        const std::size_t slash = rest->find('/');
        if (slash == std::string_view::npos) return &location;  // a file in the folder
        // One level down, in a subfolder the location names.
        const std::string_view subfolder = rest->substr(0, slash);
        const std::string_view name = rest->substr(slash + 1);
        if (!name.empty() && name.find('/') == std::string_view::npos &&
            matchesSubfolder(subfolder, location.subfolders)) {
            return &location;
        }
    }
    return nullptr;
}

bool LinuxStartupLocations::isSystemStartupPath(std::string_view path) const {
    const LinuxStartupLocation* location = locationOf(path);
    return location != nullptr && location->systemWide;
}

std::vector<std::string> accountHomes() {
    // getpwent walks one shared cursor: one walk at a time in this process.
    static std::mutex walking;
    std::lock_guard guard(walking);
    std::vector<std::string> homes;
    ::setpwent();
    while (const passwd* account = ::getpwent()) {
        if (account->pw_dir == nullptr) continue;
        const std::string home = account->pw_dir;
        if (home.empty() || home[0] != '/' || home == "/") continue;
        if (std::find(homes.begin(), homes.end(), home) == homes.end()) homes.push_back(home);
    }
    ::endpwent();
    return homes;
}

}  // namespace lodestar
