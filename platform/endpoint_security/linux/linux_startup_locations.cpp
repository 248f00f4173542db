#include "platform/endpoint_security/linux/linux_startup_locations.h"

#include <pwd.h>

#include <algorithm>
#include <mutex>
#include <unordered_set>
#include <utility>

#include "platform/system/path_standardization.h"

namespace lodestar {

namespace {

LinuxStartupLocation folder(std::string path, std::vector<std::string> subfolders = {}) {
    return LinuxStartupLocation{std::move(path), true, std::move(subfolders), true};
}

LinuxStartupLocation file(std::string path) { return LinuxStartupLocation{std::move(path), false, {}, true}; }

// A unit's wants, requirements and drop-ins live one level down.
const std::vector<std::string> unitSubfolders = {"*.wants", "*.requires", "*.d"};

// The kernel's own file systems: an account whose "home" is there (sys's
// /dev, say) has no start files, and marking such a folder would report
// every write to a device.
bool onPseudoFileSystem(std::string_view home) {
    for (std::string_view root : {"/dev", "/proc", "/sys", "/run"}) {
        if (home == root || (home.starts_with(root) && home[root.size()] == '/')) return true;
    }
    return false;
}

// The folder and the name of a path's last component ("/" for a top entry).
std::pair<std::string_view, std::string_view> splitLast(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return {{}, path};
    return {slash == 0 ? path.substr(0, 1) : path.substr(0, slash), path.substr(slash + 1)};
}

}  // namespace

bool matchesStartupSubfolder(std::string_view name, const std::vector<std::string>& patterns) {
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
    std::unordered_set<std::string> once;
    for (std::string home : homes) {
        while (home.size() > 1 && home.back() == '/') home.pop_back();
        if (home.empty() || home[0] != '/' || home == "/" || onPseudoFileSystem(home)) continue;
        if (!once.insert(home).second) continue;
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
    homes_ = std::move(seen);
}

const LinuxStartupLocation* LinuxStartupLocations::locationOf(std::string_view path) const {
    const auto [directory, name] = splitLast(path);
    if (directory.empty() || name.empty()) return nullptr;
    return locationOfEntry(directory, name);
}

const LinuxStartupLocation* LinuxStartupLocations::locationOfEntry(std::string_view directory,
                                                                   std::string_view name) const {
    if (name.empty() || name.find('/') != std::string_view::npos) return nullptr;
    for (const LinuxStartupLocation& location : locations_) {
        if (!location.folder) {
            const auto [parent, fileName] = splitLast(location.path);
            if (directory == parent && name == fileName) return &location;
            continue;
        }
        if (directory == location.path) return &location;  // a file in the folder
        // One level down, in a subfolder the location names.
        const std::string_view folder = location.path;
        if (directory != folder && isSameOrInside(directory, folder)) {
            const std::string_view subfolder = directory.substr(folder.size() + 1);
            if (subfolder.find('/') == std::string_view::npos &&
                matchesStartupSubfolder(subfolder, location.subfolders)) {
                return &location;
            }
        }
    }
    return nullptr;
}

bool LinuxStartupLocations::isStartupCandidate(std::string_view path, std::optional<std::string_view> name) const {
    // What cannot be decided on bytes alone (relative, "..", "//", a leading
    // "/private" that standardising may drop) goes on to the text test.
    if (!isCanonicalAbsolutePath(path)) return true;
    if (path == "/private" || path.starts_with("/private/")) return true;
    if (name && !name->empty()) {
        if (name->find('/') != std::string_view::npos || *name == "." || *name == "..") return true;
        return locationOfEntry(path, *name) != nullptr;
    }
    return locationOf(path) != nullptr;  // a whole path, or a folder and an empty name
}

std::vector<std::string> LinuxStartupLocations::targetPrefixes() const {
    std::vector<std::string> prefixes;
    prefixes.reserve(locations_.size());
    for (const LinuxStartupLocation& location : locations_) {
        prefixes.push_back(location.folder ? location.path + "/" : location.path);
    }
    return prefixes;
}

bool LinuxStartupLocations::isSystemStartupPath(std::string_view path) const {
    const LinuxStartupLocation* location = locationOf(path);
    return location != nullptr && location->systemWide;
}

namespace {


// A database past this is not an account list but an attack on our memory.
constexpr std::size_t maximumAccounts = 65536;

}  // namespace

std::vector<std::string> accountHomes() {
    // getpwent walks one shared cursor: one walk at a time in this process.
    static std::mutex walking;
    std::lock_guard guard(walking);
    std::vector<std::string> homes;
    std::unordered_set<std::string> once;
    ::setpwent();
    for (std::size_t n = 0; n < maximumAccounts; ++n) {
        const passwd* account = ::getpwent();
        if (account == nullptr) break;
        if (account->pw_dir == nullptr) continue;
        const std::string home = account->pw_dir;
        if (home.empty() || home[0] != '/' || home == "/") continue;
        if (once.insert(home).second) homes.push_back(home);
    }
    ::endpwent();
    return homes;
}

}  // namespace lodestar
