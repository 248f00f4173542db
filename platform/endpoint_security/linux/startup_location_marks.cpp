#include "platform/endpoint_security/linux/startup_location_marks.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string_view>
#include <unordered_map>

#include "platform/system/path_standardization.h"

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

std::string join(const std::string& folder, std::string_view name) {
    std::string path = folder;
    if (path != "/") path.push_back('/');
    path.append(name);
    return path;
}

bool isFolder(const std::string& path, bool follow) {
    struct stat info {};
    const int found = follow ? ::stat(path.c_str(), &info) : ::lstat(path.c_str(), &info);
    return found == 0 && S_ISDIR(info.st_mode);
}

bool notBefore(const std::timespec& stamp, std::timespec since) {
    since.tv_nsec -= timestampSlackNanoseconds;
    if (since.tv_nsec < 0) {
        since.tv_nsec += 1'000'000'000;
        since.tv_sec -= 1;
    }
    return stamp.tv_sec > since.tv_sec || (stamp.tv_sec == since.tv_sec && stamp.tv_nsec >= since.tv_nsec);
}

// Calls visit(name, type) for at most limit entries of the open folder.
template <typename Visit>
void listFolder(int folder, std::size_t limit, Visit visit) {
    const int listed = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listed < 0) return;
    DIR* listing = ::fdopendir(listed);
    if (listing == nullptr) {
        ::close(listed);
        return;
    }
    std::size_t seen = 0;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name(entry->d_name);
        if (name == "." || name == "..") continue;
        if (++seen > limit) break;
        visit(name, entry->d_type);
    }
    ::closedir(listing);
}

template <typename Visit>
void listFolder(const std::string& path, bool follow, std::size_t limit, Visit visit) {
    const int folder = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
    if (folder < 0) return;
    listFolder(folder, limit, visit);
    ::close(folder);
}

}  // namespace

StartupLocationMarks::StartupLocationMarks(int fanotifyDescriptor, FileSystemMounts& mounts)
    : fanotify_(fanotifyDescriptor), mounts_(mounts) {
    for (const char* kernel : {"/dev", "/proc", "/sys"}) {
        struct stat info {};
        if (::stat(kernel, &info) == 0) kernelDevices_.insert(info.st_dev);
    }
}

bool StartupLocationMarks::concerns(const LinuxStartupLocations& locations, std::string_view path) {
    if (path.empty()) return false;
    const auto above = [&](const std::string& target) { return isSameOrInside(target, path); };
    const std::string parent = parentOf(std::string(path));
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
                                     const FolderMaker& maker, std::vector<FileSystemEvent>& appeared) {
    std::timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    appearedThisReconcile_ = 0;
    // A folder made right after the one above it (mkdir -p) was made before
    // that one's mark: look again until a look adds no mark.
    for (int look = 0; look < maximumLooks && markOnce(locations, accountDatabase, maker, appeared); ++look) {
    }
    previousReconcile_ = now;
    reconciled_ = true;
}

std::vector<StartupLocationMarks::Want> StartupLocationMarks::wanted(const LinuxStartupLocations& locations,
                                                                     const std::string& accountDatabase) const {
    // In the table's order (system-wide first), each path once.
    std::vector<Want> wanted;
    std::unordered_map<std::string, std::size_t> index;
    const auto want = [&](const std::string& path, std::uint64_t mask, bool follow) {
        const auto [at, added] = index.emplace(path, wanted.size());
        if (added) {
            wanted.push_back({path, mask, follow});
        } else {
            wanted[at->second].mask |= mask;
        }
    };
    // follow: an account's own folders are its to point anywhere, and a
    // link there would mark a folder the account does not own.
    const auto watchFolder = [&](const std::string& target, bool follow) {
        if (isFolder(target, follow)) {
            want(target, folderEvents, follow);
            if (target != "/") want(parentOf(target), entryEvents, true);
            return;
        }
        // Not there yet: its nearest existing folder tells when it comes.
        std::string above = target;
        do {
            above = parentOf(above);
        } while (above != "/" && !isFolder(above, true));
        want(above, entryEvents, true);
    };
    for (const LinuxStartupLocation& location : locations.locations()) {
        const bool follow = location.systemWide || !location.folder;
        watchFolder(location.folder ? location.path : parentOf(location.path), follow);
        if (!location.folder || location.subfolders.empty()) continue;
        std::size_t subfolders = 0;
        listFolder(location.path, follow, maximumEntriesListed, [&](std::string_view name, unsigned char type) {
            if (subfolders >= maximumSubfoldersPerLocation) return;
            if (type != DT_DIR && type != DT_UNKNOWN) return;
            if (!matchesStartupSubfolder(name, location.subfolders)) return;
            const std::string subfolder = join(location.path, name);
            if (!isFolder(subfolder, false)) return;
            want(subfolder, folderEvents, false);
            ++subfolders;
        });
    }
    watchFolder(parentOf(accountDatabase), true);
    return wanted;
}

bool StartupLocationMarks::markOnce(const LinuxStartupLocations& locations, const std::string& accountDatabase,
                                    const FolderMaker& maker, std::vector<FileSystemEvent>& appeared) {
    // One mark per folder, however many paths reach it (/lib and /usr/lib
    // on a merged system).
    struct Found {
        Want want;
        Folder folder;
    };
    std::vector<Found> found;
    std::map<InodeKey, std::size_t> byInode;
    for (Want& want : wanted(locations, accountDatabase)) {
        Folder folder;
        const int descriptor = open(want.path, want.follow, folder);
        if (descriptor < 0) continue;
        ::close(descriptor);
        const auto [at, added] = byInode.emplace(InodeKey{folder.device, folder.inode}, found.size());
        if (added) {
            found.push_back({std::move(want), std::move(folder)});
        } else {
            found[at->second].want.mask |= want.mask;
        }
    }

    // Marks of folders no longer wanted, or no longer there (an inode
    // number reused by another folder is another incarnation), go first.
    for (auto it = marks_.begin(); it != marks_.end();) {
        const auto wantedNow = byInode.find(it->first);
        if (wantedNow != byInode.end() && found[wantedNow->second].folder.handle == it->second.folder.handle) {
            ++it;
            continue;
        }
        if (wantedNow == byInode.end()) remove(it->second);
        it = marks_.erase(it);
    }

    bool added = false;
    for (const Found& candidate : found) {
        const std::string& path = candidate.want.path;
        const std::uint64_t mask = candidate.want.mask;
        const auto existing = marks_.find({candidate.folder.device, candidate.folder.inode});
        if (existing == marks_.end() && marks_.size() >= maximumMarks) continue;
        if (existing != marks_.end() && existing->second.mask == mask) {
            existing->second.path = path;
            continue;
        }
        // Marked through the folder opened and checked here, so a folder
        // swapped in at the path meanwhile is not the one marked.
        Folder folder;
        const int descriptor = open(path, candidate.want.follow, folder);
        if (descriptor < 0) continue;
        if (folder.handle != candidate.folder.handle) {
            ::close(descriptor);
            added = true;  // it changed under us: look again
            continue;
        }
        const std::uint64_t before = existing != marks_.end() ? existing->second.mask : 0;
        // Adding bits never leaves a gap; dropping them removes those alone.
        bool marked = true;
        if ((mask & ~before) != 0) {
            marked = ::fanotify_mark(fanotify_, FAN_MARK_ADD | FAN_MARK_ONLYDIR, mask, descriptor, nullptr) == 0;
        }
        if (marked && (before & ~mask) != 0) {
            ::fanotify_mark(fanotify_, FAN_MARK_REMOVE, before & ~mask, descriptor, nullptr);
        }
        if (marked) {
            // A mark on the whole file system for its error reports alone
            // (which never come with file events) makes the kernel name both
            // sides of a rename into or out of a location, not the marked
            // one alone.
            if (namedWhole_.insert(folder.fileSystem).second &&
                ::fanotify_mark(fanotify_, FAN_MARK_ADD | FAN_MARK_FILESYSTEM, FAN_FS_ERROR | FAN_ONDIR, descriptor,
                                nullptr) != 0) {
                ::fanotify_mark(fanotify_, FAN_MARK_ADD | FAN_MARK_FILESYSTEM, FAN_FS_ERROR, descriptor, nullptr);
            }
            const bool becomesFolder = (mask & FAN_CLOSE_WRITE) != 0 && (before & FAN_CLOSE_WRITE) == 0;
            if ((mask & ~before) != 0) added = true;
            marks_[{folder.device, folder.inode}] = Mark{path, mask, folder};
            if (becomesFolder && reconciled_) listAppeared(path, folder, maker, appeared);
        }
        ::close(descriptor);
    }
    return added;
}

int StartupLocationMarks::open(const std::string& path, bool follow, Folder& folder) {
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
    if (descriptor < 0) return -1;
    struct stat info {};
    alignas(file_handle) char handle[sizeof(file_handle) + MAX_HANDLE_SZ];
    auto* header = reinterpret_cast<file_handle*>(handle);
    header->handle_bytes = MAX_HANDLE_SZ;
    int mountId = 0;
    const auto fileSystem = mounts_.remember(descriptor);
    if (!fileSystem || ::fstat(descriptor, &info) != 0 || kernelDevices_.contains(info.st_dev) ||
        ::name_to_handle_at(descriptor, "", header, &mountId, AT_EMPTY_PATH) != 0) {
        ::close(descriptor);
        return -1;
    }
    folder.device = info.st_dev;
    folder.inode = info.st_ino;
    folder.handle.assign(handle, sizeof(file_handle) + header->handle_bytes);
    folder.fileSystem = *fileSystem;
    folder.changed = info.st_ctim;
    return descriptor;
}

void StartupLocationMarks::remove(const Mark& mark) {
    // Through its handle: a folder moved away is still marked where it went.
    const int mount = mounts_.descriptor(mark.folder.fileSystem);
    if (mount < 0) return;
    alignas(file_handle) char handle[sizeof(file_handle) + MAX_HANDLE_SZ];
    std::memcpy(handle, mark.folder.handle.data(), std::min(mark.folder.handle.size(), sizeof handle));
    const int folder = ::open_by_handle_at(mount, reinterpret_cast<file_handle*>(handle), O_RDONLY | O_CLOEXEC);
    if (folder < 0) return;  // removed: the kernel dropped its mark with it
    ::fanotify_mark(fanotify_, FAN_MARK_REMOVE, mark.mask, folder, nullptr);
    ::close(folder);
}

void StartupLocationMarks::listAppeared(const std::string& path, const Folder& folder, const FolderMaker& maker,
                                        std::vector<FileSystemEvent>& appeared) {
    const std::int32_t actor = maker ? maker(path) : 0;
    if (actor <= 0) return;
    // A folder made or moved in since the last look brought all it holds
    // (a rename leaves its entries' times as they were).
    const bool wholeFolderIsNew = notBefore(folder.changed, previousReconcile_);
    listFolder(path, false, maximumEntriesListed, [&](std::string_view name, unsigned char) {
        if (appearedThisReconcile_ >= maximumAppeared) return;
        const std::string entry = join(path, name);
        struct stat info {};
        if (::lstat(entry.c_str(), &info) != 0) return;
        if (!wholeFolderIsNew && !notBefore(info.st_ctim, previousReconcile_)) return;
        FileSystemEvent made;
        made.kind = FileSystemEvent::Kind::create;
        made.pid = actor;
        made.path = entry;
        appeared.push_back(std::move(made));
        ++appearedThisReconcile_;
    });
}

}  // namespace lodestar
