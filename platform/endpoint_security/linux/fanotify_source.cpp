#include "platform/endpoint_security/linux/fanotify_source.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string_view>
#include <vector>

#include "platform/system/path_standardization.h"

// The system headers may be older than the running kernel.
#ifndef FAN_RENAME
#define FAN_RENAME 0x10000000
#endif
#ifndef FAN_REPORT_TARGET_FID
#define FAN_REPORT_TARGET_FID 0x00001000
#endif
#ifndef FAN_REPORT_DFID_NAME_TARGET
#define FAN_REPORT_DFID_NAME_TARGET (FAN_REPORT_DFID_NAME | FAN_REPORT_FID | FAN_REPORT_TARGET_FID)
#endif
#ifndef FAN_EVENT_INFO_TYPE_OLD_DFID_NAME
#define FAN_EVENT_INFO_TYPE_OLD_DFID_NAME 10
#endif
#ifndef FAN_EVENT_INFO_TYPE_NEW_DFID_NAME
#define FAN_EVENT_INFO_TYPE_NEW_DFID_NAME 12
#endif

namespace lodestar {

namespace {

// Deepest directory whose path is rebuilt by walking up its parents.
constexpr int maximumWalkDepth = 2048;

// The name under which parent lists the directory self, or nothing.
std::optional<std::string> nameInParent(int parent, const struct stat& self) {
    const int listing = ::openat(parent, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) return std::nullopt;
    DIR* directory = ::fdopendir(listing);
    if (directory == nullptr) {
        ::close(listing);
        return std::nullopt;
    }
    std::optional<std::string> found;
    // A mount point is listed with the inode beneath it, so every
    // subdirectory is looked at, not only those with a matching d_ino.
    while (const dirent* entry = ::readdir(directory)) {
        const std::string_view name(entry->d_name);
        if (name == "." || name == "..") continue;
        if (entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN) continue;
        struct stat info {};
        if (::fstatat(parent, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && info.st_dev == self.st_dev &&
            info.st_ino == self.st_ino) {
            found = std::string(name);
            break;
        }
    }
    ::closedir(directory);
    return found;
}

// A directory's path when the kernel will not name it (longer than a page),
// rebuilt from its parents.
std::optional<std::string> pathByWalkingUp(int directoryFd) {
    std::vector<std::string> names;
    int current = ::openat(directoryFd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    for (int depth = 0; current >= 0 && depth < maximumWalkDepth; ++depth) {
        struct stat self {};
        const int parent = ::openat(current, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
        struct stat above {};
        if (parent < 0 || ::fstat(current, &self) != 0 || ::fstat(parent, &above) != 0) {
            if (parent >= 0) ::close(parent);
            break;
        }
        ::close(current);
        current = -1;
        if (above.st_dev == self.st_dev && above.st_ino == self.st_ino) {  // the root
            ::close(parent);
            std::string path;
            for (auto it = names.rbegin(); it != names.rend(); ++it) path.append("/").append(*it);
            return path.empty() ? std::string("/") : path;
        }
        auto name = nameInParent(parent, self);
        if (!name) {
            ::close(parent);
            break;
        }
        names.push_back(std::move(*name));
        current = parent;
    }
    if (current >= 0) ::close(current);
    return std::nullopt;
}


// A directory's path and a name in it ("." or nothing: the directory).
std::string joinName(std::string directory, const char* name, std::size_t nameLength) {
    if (nameLength > 0 && !(nameLength == 1 && name[0] == '.')) {
        if (directory != "/") directory.push_back('/');
        directory.append(name, nameLength);
    }
    return directory;
}

// File systems that hold no files worth watching, or take no marks.
const std::set<std::string> pseudoFileSystems = {
    "proc", "sysfs", "cgroup", "cgroup2", "devpts", "mqueue", "debugfs", "tracefs", "securityfs", "pstore",
    "bpf", "configfs", "fusectl", "hugetlbfs", "autofs", "binfmt_misc", "nsfs", "rpc_pipefs", "efivarfs",
};

// Undoes the octal escapes of /proc/self/mounts (\040 for a space, ...).
std::string unescapeMountField(const std::string& field) {
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            const std::string digits = field.substr(i + 1, 3);
            if (digits.size() == 3 && digits.find_first_not_of("01234567") == std::string::npos) {
                out.push_back(static_cast<char>(std::stoi(digits, nullptr, 8)));
                i += 3;
                continue;
            }
        }
        out.push_back(field[i]);
    }
    return out;
}

FileSystemId fsidKey(const __kernel_fsid_t& fsid) { return {fsid.val[0], fsid.val[1]}; }

constexpr std::size_t fsidOffset = sizeof(fanotify_event_info_header);
constexpr std::size_t handleOffset = fsidOffset + sizeof(__kernel_fsid_t);
constexpr std::size_t handleHeader = sizeof(unsigned int) + sizeof(int);  // handle_bytes, handle_type

// The name in a directory-handle record, without resolving the directory.
std::string_view recordName(const char* record, std::size_t length) {
    if (length < handleOffset + handleHeader) return {};
    unsigned int handleBytes = 0;
    std::memcpy(&handleBytes, record + handleOffset, sizeof handleBytes);
    const std::size_t end = handleOffset + handleHeader + handleBytes;
    if (handleBytes > MAX_HANDLE_SZ || end > length) return {};
    return std::string_view(record + end, strnlen(record + end, length - end));
}

}  // namespace

bool isDynamicLoaderName(std::string_view name) {
    return name == "ld.so" || (name.starts_with("ld-") && name.find(".so") != std::string_view::npos);
}

std::unique_ptr<FanotifySource> FanotifySource::open(int& error, std::shared_ptr<LinuxStartupLocationTable> locations,
                                                     bool reportExecOpens) {
    const int fd = ::fanotify_init(FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_NONBLOCK | FAN_UNLIMITED_QUEUE |
                                       FAN_REPORT_DFID_NAME_TARGET,
                                   O_RDONLY | O_LARGEFILE | O_CLOEXEC);
    if (fd < 0) {
        error = errno;
        return nullptr;
    }
    std::unique_ptr<FanotifySource> source(new FanotifySource(fd, std::move(locations)));
    if (reportExecOpens && !source->markFileSystemsForExec()) {
        error = ENODEV;
        return nullptr;
    }
    std::vector<FileSystemEvent> none;
    source->markedGeneration_ = source->locations_->generation();
    source->marks_.reconcile(*source->locations_->current(), source->locations_->accountDatabase(), {}, none);
    return source;
}

FanotifySource::~FanotifySource() { ::close(fd_); }

bool FanotifySource::markFileSystemsForExec() {
    std::ifstream mounts("/proc/self/mounts");
    std::string line;
    std::set<dev_t> marked;
    while (std::getline(mounts, line)) {
        std::istringstream fields(line);
        std::string device, mountPoint, type;
        fields >> device >> mountPoint >> type;
        if (pseudoFileSystems.contains(type)) continue;
        mountPoint = unescapeMountField(mountPoint);
        struct stat info {};
        if (::stat(mountPoint.c_str(), &info) != 0 || marked.contains(info.st_dev)) continue;
        if (::fanotify_mark(fd_, FAN_MARK_ADD | FAN_MARK_FILESYSTEM, FAN_OPEN_EXEC, AT_FDCWD, mountPoint.c_str()) !=
            0) {
            continue;  // a file system without handles or marks is not watched
        }
        if (!mounts_.remember(mountPoint)) continue;
        marked.insert(info.st_dev);
    }
    return !marked.empty();
}

// A directory handle and name as a path: the directory opened by its
// handle, named through /proc/self/fd, and the name appended. Records are
// packed without alignment, so every field is copied out before use.
std::string FanotifySource::resolve(const char* record, std::size_t length, bool walkLongPaths) {
    if (length < handleOffset + handleHeader) return {};
    __kernel_fsid_t fsid;
    std::memcpy(&fsid, record + fsidOffset, sizeof fsid);
    unsigned int handleBytes = 0;
    std::memcpy(&handleBytes, record + handleOffset, sizeof handleBytes);
    const std::size_t handleSize = handleHeader + handleBytes;
    if (handleBytes > MAX_HANDLE_SZ || handleOffset + handleSize > length) return {};
    const char* name = record + handleOffset + handleSize;
    const std::size_t nameLength = strnlen(name, length - handleOffset - handleSize);

    // Most events name a directory seen a moment ago: its path comes from
    // the cache, without a system call.
    std::string key(record + fsidOffset, handleOffset - fsidOffset + handleSize);
    if (const auto cached = directoryPaths_.find(key); cached != directoryPaths_.end()) {
        return joinName(cached->second, name, nameLength);
    }
    const int mount = mounts_.descriptor(fsidKey(fsid));
    if (mount < 0) return {};
    // An aligned, writable copy of the handle for open_by_handle_at.
    alignas(file_handle) char handleCopy[sizeof(file_handle) + MAX_HANDLE_SZ];
    std::memcpy(handleCopy, record + handleOffset, handleSize);
    const int dirFd = ::open_by_handle_at(mount, reinterpret_cast<file_handle*>(handleCopy), O_PATH | O_CLOEXEC);
    if (dirFd < 0) return {};
    char path[PATH_MAX + 1];
    const std::string link = "/proc/self/fd/" + std::to_string(dirFd);
    const ssize_t n = ::readlink(link.c_str(), path, PATH_MAX);
    std::string result;
    if (n > 0 && n < PATH_MAX) {
        result.assign(path, static_cast<std::size_t>(n));
    } else if (walkLongPaths) {
        // The kernel names no path longer than a page; an executable that
        // deep still gets its path (cut to the kernel-side limit later).
        result = pathByWalkingUp(dirFd).value_or("");
    }
    ::close(dirFd);
    if (result.empty()) return {};
    if (directoryPaths_.size() >= directoryPathCapacity) directoryPaths_.clear();
    directoryPaths_.emplace(std::move(key), result);
    return joinName(std::move(result), name, nameLength);
}

bool FanotifySource::read(std::vector<FileSystemEvent>& out, bool& overflowed) {
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd_, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN) return false;
        }
        if (n <= 0) {
            afterRead(out, overflowed);
            return true;
        }
        std::size_t offset = 0;
        const auto size = static_cast<std::size_t>(n);
        while (offset + sizeof(fanotify_event_metadata) <= size) {
            // Records are packed without alignment: copy the header out.
            fanotify_event_metadata metadata;
            std::memcpy(&metadata, buffer + offset, sizeof metadata);
            if (metadata.event_len < sizeof metadata || offset + metadata.event_len > size) break;
            const char* record = buffer + offset;
            offset += metadata.event_len;
            if (metadata.vers != FANOTIFY_METADATA_VERSION) return false;
            if (metadata.mask & FAN_Q_OVERFLOW) {
                overflowed = true;
                directoryPaths_.clear();  // a directory event may be among the lost
                continue;
            }
            if (metadata.fd >= 0) ::close(metadata.fd);  // not expected in handle mode
            // A directory made, removed or moved may change the path of any
            // directory below it: the cached paths start over.
            const bool folder = (metadata.mask & FAN_ONDIR) != 0;
            if (folder) directoryPaths_.clear();
            FileSystemEvent event;
            event.pid = metadata.pid;
            const bool onlyExec = metadata.mask == FAN_OPEN_EXEC;
            std::size_t info = metadata.metadata_len;
            while (info + sizeof(fanotify_event_info_header) <= metadata.event_len) {
                fanotify_event_info_header header;
                std::memcpy(&header, record + info, sizeof header);
                if (header.len < sizeof header || info + header.len > metadata.event_len) break;
                if (header.info_type == FAN_EVENT_INFO_TYPE_DFID_NAME ||
                    header.info_type == FAN_EVENT_INFO_TYPE_OLD_DFID_NAME) {
                    // Every exec also opens the dynamic loader; its path is never wanted.
                    if (onlyExec && isDynamicLoaderName(recordName(record + info, header.len))) break;
                    event.path = resolve(record + info, header.len, onlyExec);
                } else if (header.info_type == FAN_EVENT_INFO_TYPE_NEW_DFID_NAME) {
                    event.newPath = resolve(record + info, header.len, false);
                }
                info += header.len;
            }
            std::uint64_t mask = metadata.mask;
            // The kernel names only the marked side of a rename: one from
            // an unwatched folder into a location made a file appear there,
            // one out of it made it leave.
            if ((mask & FAN_RENAME) != 0 && (event.path.empty() || event.newPath.empty())) {
                mask = (mask & ~std::uint64_t{FAN_RENAME}) | (event.path.empty() ? FAN_CREATE : FAN_DELETE);
                if (event.path.empty()) event.path = std::move(event.newPath);
                event.newPath.clear();
            }
            // One record may carry several events on the same file; each counts.
            const std::pair<std::uint64_t, FileSystemEvent::Kind> kinds[] = {
                {FAN_OPEN_EXEC, FileSystemEvent::Kind::openExec},
                {FAN_CREATE, FileSystemEvent::Kind::create},
                {FAN_CLOSE_WRITE, FileSystemEvent::Kind::closeWrite},
                {FAN_RENAME, FileSystemEvent::Kind::rename},
                {FAN_DELETE, FileSystemEvent::Kind::remove},
            };
            for (const auto& [bit, kind] : kinds) {
                if ((mask & bit) == 0 || event.path.empty()) continue;
                FileSystemEvent copy = event;
                copy.kind = kind;
                noteForMarks(copy, folder);
                out.push_back(std::move(copy));
            }
        }
    }
}

void FanotifySource::noteForMarks(const FileSystemEvent& event, bool folder) {
    const std::string& database = locations_->accountDatabase();
    if (event.path == database || event.newPath == database) {
        // Its writer (useradd, say) is who makes the new homes.
        accountsChanged_ = true;
        accountsWriter_ = event.pid;
    }
    if (!folder) return;
    const auto current = locations_->current();
    for (const std::string* path : {&event.path, &event.newPath}) {
        if (!StartupLocationMarks::concerns(*current, *path)) continue;
        remark_ = true;
        if (makers_.size() < maximumMakersNoted) makers_.emplace_back(*path, event.pid);
    }
}

std::int32_t FanotifySource::makerOf(const std::string& path) const {
    // The nearest folder event at or above the path: mkdir -p makes each
    // level, and the one who made a folder made what came in it.
    std::int32_t maker = 0;
    std::size_t nearest = 0;
    for (const auto& [folder, pid] : makers_) {
        if (isSameOrInside(path, folder) && folder.size() >= nearest) {
            nearest = folder.size();
            maker = pid;
        }
    }
    // A home that came with a new account: the database's writer made it.
    return maker != 0 ? maker : accountsWriter_;
}

void FanotifySource::afterRead(std::vector<FileSystemEvent>& out, bool overflowed) {
    // After an overflow anything may have changed, and nobody is known to
    // have changed it.
    if (overflowed) {
        accountsChanged_ = remark_ = true;
        makers_.clear();
        accountsWriter_ = 0;
    }
    if (accountsChanged_) {
        locations_->refresh();
        accountsChanged_ = false;
    }
    if (locations_->generation() != markedGeneration_) remark_ = true;
    if (!remark_) return;
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const std::uint64_t nanoseconds =
        static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(now.tv_nsec);
    if (lastLook_ != 0 && nanoseconds - lastLook_ < lookIntervalNanoseconds) return;  // at the next read
    lastLook_ = nanoseconds;
    markedGeneration_ = locations_->generation();
    marks_.reconcile(*locations_->current(), locations_->accountDatabase(),
                     [this](const std::string& path) { return makerOf(path); }, out);
    remark_ = false;
    makers_.clear();
    accountsWriter_ = 0;
}

}  // namespace lodestar
