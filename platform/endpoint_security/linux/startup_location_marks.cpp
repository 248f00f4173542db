#include "platform/endpoint_security/linux/startup_location_marks.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string_view>

// The system headers may be older than the running kernel.
#ifndef FAN_RENAME
#define FAN_RENAME 0x10000000
#endif
#ifndef FAN_FS_ERROR
#define FAN_FS_ERROR 0x00008000
#endif

namespace lodestar {

namespace {

// Entries made, removed or renamed in the folder, folders among them.
constexpr std::uint64_t entryEvents = FAN_CREATE | FAN_DELETE | FAN_RENAME | FAN_ONDIR;
// And its files closed after writing.
constexpr std::uint64_t folderEvents = entryEvents | FAN_CLOSE_WRITE | FAN_EVENT_ON_CHILD;

// Timestamps are coarse (a tick of the kernel's clock): an entry stamped a
// little before the previous look may still have been made after it.
constexpr long timestampSlackNanoseconds = 50'000'000;

std::string parentOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return "/";
    return path.substr(0, slash);
}

bool isFolder(const std::string& path, struct stat& info) {
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::string join(const std::string& folder, std::string_view name) {
    std::string path = folder;
    if (path != "/") path.push_back('/');
    path.append(name);
    return path;
}

bool notBefore(const std::timespec& stamp, std::timespec since) {
    since.tv_nsec -= timestampSlackNanoseconds;
    if (since.tv_nsec < 0) {
        since.tv_nsec += 1'000'000'000;
        since.tv_sec -= 1;
    }
    return stamp.tv_sec > since.tv_sec || (stamp.tv_sec == since.tv_sec && stamp.tv_nsec >= since.tv_nsec);
}

// Calls visit(name, isFolder) for at most limit entries of folder.
template <typename Visit>
void listFolder(const std::string& folder, std::size_t limit, Visit visit) {
    DIR* listing = ::opendir(folder.c_str());
    if (listing == nullptr) return;
    std::size_t seen = 0;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name(entry->d_name);
        if (name == "." || name == "..") continue;
        if (++seen > limit) break;
        visit(name, entry->d_type);
    }
    ::closedir(listing);
}

}  // namespace

bool StartupLocationMarks::concerns(const LinuxStartupLocations& locations, std::string_view path) {
    if (path.empty()) return false;
    const auto above = [&](const std::string& target) {
        return target == path || (target.size() > path.size() && target.starts_with(path) &&
                                  (path == "/" || target[path.size()] == '/'));
    };
    const std::string text(path);
    const std::string parent = parentOf(text);
    const std::string_view name = path.substr(path.rfind('/') + 1);
    for (const LinuxStartupLocation& location : locations.locations()) {
        if (above(location.folder ? location.path : parentOf(location.path))) return true;
        if (location.folder && parent == location.path && matchesStartupSubfolder(name, location.subfolders)) {
            return true;
        }
    }
    return false;
}

void StartupLocationMarks::reconcile(const LinuxStartupLocations& locations, const std::string& accountDatabase,
                                     std::int32_t actor, std::vector<FileSystemEvent>& appeared) {
    std::timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // A folder made right after the one above it (mkdir -p) was made before
    // that one's mark: look again until a look adds no mark.
    for (int look = 0; look < maximumLooks && markOnce(locations, accountDatabase, actor, appeared); ++look) {
    }
    previousReconcile_ = now;
    reconciled_ = true;
}

bool StartupLocationMarks::markOnce(const LinuxStartupLocations& locations, const std::string& accountDatabase,
                                    std::int32_t actor, std::vector<FileSystemEvent>& appeared) {
    bool added = false;

    std::map<std::string, std::uint64_t> wanted;
    const auto watchFolder = [&](const std::string& target) {
        struct stat info {};
        if (isFolder(target, info)) {
            wanted[target] |= folderEvents;
            if (target != "/") wanted[parentOf(target)] |= entryEvents;
            return;
        }
        // Not there yet: its nearest existing folder tells when it comes.
        std::string above = target;
        do {
            above = parentOf(above);
        } while (above != "/" && !isFolder(above, info));
        wanted[above] |= entryEvents;
    };
    for (const LinuxStartupLocation& location : locations.locations()) {
        watchFolder(location.folder ? location.path : parentOf(location.path));
        if (!location.folder || location.subfolders.empty()) continue;
        listFolder(location.path, maximumEntriesListed, [&](std::string_view name, unsigned char type) {
            if (type != DT_DIR && type != DT_UNKNOWN && type != DT_LNK) return;
            if (!matchesStartupSubfolder(name, location.subfolders)) return;
            struct stat info {};
            const std::string subfolder = join(location.path, name);
            if (isFolder(subfolder, info)) wanted[subfolder] |= folderEvents;
        });
    }
    watchFolder(parentOf(accountDatabase));

    // One mark per folder, however many paths reach it (/lib and /usr/lib
    // on a merged system).
    std::map<InodeKey, std::pair<std::string, std::uint64_t>> byInode;
    for (const auto& [path, mask] : wanted) {
        struct stat info {};
        if (!isFolder(path, info)) continue;
        auto& entry = byInode[{info.st_dev, info.st_ino}];
        if (entry.first.empty()) entry.first = path;
        entry.second |= mask;
    }

    for (auto it = marks_.begin(); it != marks_.end();) {
        if (byInode.contains(it->first)) {
            ++it;
            continue;
        }
        remove(it->second);
        it = marks_.erase(it);
    }
    for (const auto& [key, want] : byInode) {
        const auto& [path, mask] = want;
        const auto found = marks_.find(key);
        if (found != marks_.end()) {
            Mark& mark = found->second;
            mark.path = path;
            if (mark.mask == mask) continue;
            const bool becomesFolder = (mask & FAN_CLOSE_WRITE) != 0 && (mark.mask & FAN_CLOSE_WRITE) == 0;
            // Adding bits never leaves a gap; dropping them is a removal of those bits alone.
            const std::uint64_t dropped = mark.mask & ~mask;
            if ((mask & ~mark.mask) != 0) ::fanotify_mark(fanotify_, FAN_MARK_ADD, mask, AT_FDCWD, path.c_str());
            if (dropped != 0) ::fanotify_mark(fanotify_, FAN_MARK_REMOVE, dropped, AT_FDCWD, path.c_str());
            mark.mask = mask;
            added = true;
            if (becomesFolder && reconciled_) listAppeared(path, actor, appeared);
            continue;
        }
        if (marks_.size() >= maximumMarks) {
            ++refused_;
            continue;
        }
        if (!add(path, mask)) continue;
        added = true;
        if (reconciled_ && (mask & FAN_CLOSE_WRITE) != 0) listAppeared(path, actor, appeared);
    }
    return added;
}

bool StartupLocationMarks::add(const std::string& path, std::uint64_t mask) {
    if (::fanotify_mark(fanotify_, FAN_MARK_ADD | FAN_MARK_ONLYDIR, mask, AT_FDCWD, path.c_str()) != 0) {
        ++refused_;  // a file system that takes no mark, or the kernel's mark limit
        return false;
    }
    struct stat info {};
    const auto fileSystem = mounts_.remember(path);
    alignas(file_handle) char handle[sizeof(file_handle) + MAX_HANDLE_SZ];
    auto* header = reinterpret_cast<file_handle*>(handle);
    header->handle_bytes = MAX_HANDLE_SZ;
    int mountId = 0;
    if (!fileSystem || ::stat(path.c_str(), &info) != 0 ||
        ::name_to_handle_at(AT_FDCWD, path.c_str(), header, &mountId, AT_SYMLINK_FOLLOW) != 0) {
        // A mark that could not be reached again stays until its folder goes.
        ::fanotify_mark(fanotify_, FAN_MARK_REMOVE, mask, AT_FDCWD, path.c_str());
        ++refused_;
        return false;
    }
    // A mark on the whole file system for its error reports alone (which
    // never come with file events) makes the kernel name both sides of a
    // rename into or out of a location, not the marked one alone.
    if (namedWhole_.insert(*fileSystem).second) {
        ::fanotify_mark(fanotify_, FAN_MARK_ADD | FAN_MARK_FILESYSTEM, FAN_FS_ERROR, AT_FDCWD, path.c_str());
    }
    Mark mark;
    mark.path = path;
    mark.mask = mask;
    mark.fileSystem = *fileSystem;
    mark.handle.assign(handle, sizeof(file_handle) + header->handle_bytes);
    marks_[{info.st_dev, info.st_ino}] = std::move(mark);
    return true;
}

void StartupLocationMarks::remove(const Mark& mark) {
    // Through its handle: a folder moved away is still marked where it went.
    const int mount = mounts_.descriptor(mark.fileSystem);
    if (mount < 0) return;
    alignas(file_handle) char handle[sizeof(file_handle) + MAX_HANDLE_SZ];
    std::memcpy(handle, mark.handle.data(), std::min(mark.handle.size(), sizeof handle));
    const int folder = ::open_by_handle_at(mount, reinterpret_cast<file_handle*>(handle), O_RDONLY | O_CLOEXEC);
    if (folder < 0) return;  // removed: the kernel dropped its mark with it
    ::fanotify_mark(fanotify_, FAN_MARK_REMOVE, mark.mask, folder, nullptr);
    ::close(folder);
}

void StartupLocationMarks::listAppeared(const std::string& folder, std::int32_t actor,
                                        std::vector<FileSystemEvent>& appeared) const {
    if (actor <= 0) return;
    listFolder(folder, maximumEntriesListed, [&](std::string_view name, unsigned char) {
        const std::string path = join(folder, name);
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0 || !notBefore(info.st_ctim, previousReconcile_)) return;
        FileSystemEvent made;
        made.kind = FileSystemEvent::Kind::create;
        made.pid = actor;
        made.path = path;
        appeared.push_back(std::move(made));
    });
}

}  // namespace lodestar
