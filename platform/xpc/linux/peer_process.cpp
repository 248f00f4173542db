#include "platform/xpc/linux/peer_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/auxv.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <charconv>
#include <cstring>
#include <string_view>

#include "platform/system/linux/process_info_internal.h"

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace lodestar {

namespace {

// A process with many libraries has a few hundred mappings of about 1 KiB
// of smaps text each; past this the peer is refused rather than read
// without bound.
constexpr std::size_t maximumSmapsBytes = 4 * 1024 * 1024;

// Folders whose root-owned files count as the system's own libraries.
constexpr std::array<std::string_view, 4> systemLibraryFolders = {"/usr/lib/", "/usr/lib64/", "/lib/", "/lib64/"};

// A file system any user may mount and serve (fusermount): its pages can
// change under a mapping without the process writing them.
constexpr long fuseSuperMagic = 0x65735546;

// A pidfd turns readable when its process exits. Asking so needs no right
// over the process (a signal 0 does: a service without CAP_KILL may not
// signal another user's process), and a system-call filter cannot turn the
// answer into a false "alive".
bool processAlive(int pidfd) {
    pollfd exited{pidfd, POLLIN, 0};
    return ::poll(&exited, 1, 0) == 0;
}

// An overlay file system (a container's root, a throwaway root) gives a
// file the device of the layer it comes from, while the maps of a process
// name the overlay's own device, which its folders carry; the inode is the
// same in both (kernels that list the layer's own device and inode instead
// never match, and the peer is refused as before).
constexpr long overlaySuperMagic = 0x794c7630;

// The file or folder at an absolute path as the peer sees it (its root, its
// mounts), through its pinned /proc directory, and the type of its file
// system. This runs for every code mapping before each call: a file on a
// disk's device (major number not 0) cannot be on an overlay, whose layers
// have anonymous devices, so one stat answers for it; only the others are
// opened to ask their file system's type.
bool statInPeer(int processDirectory, const std::string& path, struct stat* info, long* fileSystemType) {
    if (path.empty() || path.front() != '/') return false;
    const std::string inPeer = "root" + path;
    if (::fstatat(processDirectory, inPeer.c_str(), info, 0) != 0) return false;
    *fileSystemType = 0;
    if (major(info->st_dev) != 0) return true;
    const int file = ::openat(processDirectory, inPeer.c_str(), O_PATH | O_CLOEXEC);
    if (file < 0) return false;
    struct statfs fileSystem {};
    const bool ok = ::fstat(file, info) == 0 && ::fstatfs(file, &fileSystem) == 0;
    ::close(file);
    *fileSystemType = static_cast<long>(fileSystem.f_type);
    return ok;
}

// The device a mapping of the file at `path` is listed under; `file` is its
// stat and `fileSystemType` its statfs type. On an overlay, the device of
// the folder holding it, which must be on an overlay too.
std::optional<dev_t> mappingDevice(int processDirectory, const std::string& path, const struct stat& file,
                                   long fileSystemType) {
    if (fileSystemType != overlaySuperMagic) return file.st_dev;
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return std::nullopt;
    struct stat folder {};
    long folderSystem = 0;
    if (!statInPeer(processDirectory, slash == 0 ? "/" : path.substr(0, slash), &folder, &folderSystem) ||
        folderSystem != overlaySuperMagic) {
        return std::nullopt;
    }
    return folder.st_dev;
}

std::optional<MappedFile> statPath(int processDirectory, const std::string& path) {
    struct stat info {};
    long fileSystem = 0;
    if (!statInPeer(processDirectory, path, &info, &fileSystem)) return std::nullopt;
    const auto device = mappingDevice(processDirectory, path, info, fileSystem);
    if (!device) return std::nullopt;
    return MappedFile{*device, info.st_ino, info.st_uid, info.st_mode};
}

template <typename T>
bool parseNumber(std::string_view text, T* value, int base) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *value, base);
    return error == std::errc() && end == text.data() + text.size() && !text.empty();
}

// The next space-separated field of a maps line.
std::string_view takeField(std::string_view* line) {
    const std::size_t start = line->find_first_not_of(' ');
    if (start == std::string_view::npos) {
        *line = {};
        return {};
    }
    line->remove_prefix(start);
    const std::size_t stop = std::min(line->find(' '), line->size());
    const std::string_view field = line->substr(0, stop);
    line->remove_prefix(stop);
    return field;
}

bool inSystemLibraryFolder(std::string_view path) {
    if (path.find("/../") != std::string_view::npos) return false;
    for (const auto folder : systemLibraryFolders) {
        if (path.substr(0, folder.size()) == folder) return true;
    }
    return false;
}

}  // namespace

namespace {

// One mapping of an smaps text while its field lines are read.
struct ExecutableMapping {
    std::string path;
    bool kernelProvided = false;  // the vDSO: code the kernel maps into every process
};

// A field line ("Private_Dirty:     4 kB") of an smaps text; its first word
// ends in a colon, which an address range never does.
bool isFieldLine(std::string_view line) {
    const std::size_t end = line.find(' ');
    const std::string_view first = line.substr(0, end);
    return !first.empty() && first.back() == ':';
}

// Pages of the mapping that are no longer the file's: written through
// ptrace, /proc/<pid>/mem or process_vm_writev, or made writable and changed,
// each write leaves a private anonymous copy (in memory or swapped out).
// Private_Dirty does not tell: a file written recently and not yet flushed
// has dirty page-cache pages that are still exactly the file.
bool countsModifiedPages(std::string_view field) { return field == "Anonymous:" || field == "Swap:"; }

}  // namespace

std::optional<std::string> foreignCodeIn(std::string_view smaps, dev_t executableDevice, ino_t executableInode,
                                         StatFile statFile) {
    std::optional<ExecutableMapping> current;
    while (!smaps.empty()) {
        std::size_t end = smaps.find('\n');
        if (end == std::string_view::npos) end = smaps.size();
        std::string_view line = smaps.substr(0, end);
        smaps.remove_prefix(std::min(end + 1, smaps.size()));
        if (line.empty()) continue;

        if (isFieldLine(line)) {
            if (!current || current->kernelProvided) continue;
            const std::string_view field = takeField(&line);
            if (!countsModifiedPages(field)) continue;
            std::uint64_t kilobytes = 0;
            if (!parseNumber(takeField(&line), &kilobytes, 10)) return "unreadable memory map";
            if (kilobytes != 0) return "has modified code in " + current->path;
            continue;
        }

        current.reset();
        takeField(&line);  // address range
        const std::string_view permissions = takeField(&line);
        takeField(&line);  // offset
        const std::string_view deviceText = takeField(&line);
        const std::string_view inodeText = takeField(&line);
        ino_t inode = 0;
        if (permissions.size() < 3 || !parseNumber(inodeText, &inode, 10)) return "unreadable memory map";
        if (permissions[2] != 'x') continue;
        const std::size_t pathStart = line.find_first_not_of(' ');
        const std::string path(pathStart == std::string_view::npos ? std::string_view{} : line.substr(pathStart));
        if (inode == 0) {
            // Anonymous code is what injected code copies itself into; only
            // the kernel's own pages are expected. A JIT is refused too.
            if (path != "[vdso]" && path != "[vsyscall]") return "runs code from anonymous memory";
            current = ExecutableMapping{path, true};
            continue;
        }
        const std::size_t colon = deviceText.find(':');
        unsigned major = 0;
        unsigned minor = 0;
        if (colon == std::string_view::npos || !parseNumber(deviceText.substr(0, colon), &major, 16) ||
            !parseNumber(deviceText.substr(colon + 1), &minor, 16)) {
            return "unreadable memory map";
        }
        const dev_t device = makedev(major, minor);
        current = ExecutableMapping{path.empty() ? std::string("an unnamed file") : path, false};
        if (device == executableDevice && inode == executableInode) continue;

        // The path must still name the mapped file, so a library renamed or
        // replaced after loading cannot pass for a system one.
        const auto file = inSystemLibraryFolder(path) ? statFile(path) : std::nullopt;
        if (!file || file->device != device || file->inode != inode || file->owner != 0 ||
            (file->mode & (S_IWGRP | S_IWOTH)) != 0) {
            return "runs code from " + current->path;
        }
    }
    return std::nullopt;
}

std::unique_ptr<PeerProcess> PeerProcess::fromSocket(int fd, std::string* reason) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || credentials.pid <= 0) {
        *reason = "no peer credentials";
        return nullptr;
    }
    std::unique_ptr<PeerProcess> peer(new PeerProcess());
    int pidfd = -1;
    length = sizeof pidfd;
    // The kernel's pidfd names the process that called connect; a kernel
    // without it gets one opened now, which a pid reused in between could
    // fool only if the peer had exited, and then its exe check fails.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &length) != 0) {
        pidfd = static_cast<int>(::syscall(SYS_pidfd_open, credentials.pid, 0));
    }
    if (pidfd < 0) {
        *reason = "the peer has exited";
        return nullptr;
    }
    peer->pidfd_ = pidfd;
    auto directory = linux_proc::ProcessDirectory::open(credentials.pid);
    // Alive after the directory was opened: the directory is the peer's.
    if (!directory || !processAlive(pidfd)) {
        *reason = "the peer has exited";
        return nullptr;
    }
    peer->directory_ = std::make_unique<linux_proc::ProcessDirectory>(std::move(*directory));
    auto token = linux_proc::auditToken(*peer->directory_, credentials.pid);
    const auto startTime = peer->directory_->startTime();
    struct stat executable {};
    if (!token || !startTime || (*startTime & 0xFFFFFFFFu) != audit_token_to_pidversion(*token) || ::fstatat(peer->directory_->descriptor(), "exe", &executable, 0) != 0 ||
        !S_ISREG(executable.st_mode)) {
        *reason = "the peer has exited";
        return nullptr;
    }
    // The executable's file system, from the file the process runs.
    const int executableFile = ::openat(peer->directory_->descriptor(), "exe", O_PATH | O_CLOEXEC);
    struct statfs fileSystem {};
    if (executableFile < 0 || ::fstatfs(executableFile, &fileSystem) != 0) {
        if (executableFile >= 0) ::close(executableFile);
        *reason = "the peer has exited";
        return nullptr;
    }
    peer->executableMappingDevice_ = executable.st_dev;
    if (fileSystem.f_type == overlaySuperMagic) {
        char link[PATH_MAX];
        const ssize_t length = ::readlinkat(peer->directory_->descriptor(), "exe", link, sizeof link - 1);
        const auto device =
            length <= 0 ? std::nullopt
                        : mappingDevice(peer->directory_->descriptor(),
                                        std::string(link, static_cast<std::size_t>(length)), executable,
                                        overlaySuperMagic);
        if (!device) {
            ::close(executableFile);
            *reason = "the peer has exited";
            return nullptr;
        }
        peer->executableMappingDevice_ = device.value();
    }
    ::close(executableFile);
    peer->executableOnUserFileSystem_ = fileSystem.f_type == fuseSuperMagic;
    // The socket's credentials are authoritative for the user.
    token->val[1] = credentials.uid;
    peer->token_ = *token;
    peer->userIdentifier_ = credentials.uid;
    peer->executableDevice_ = executable.st_dev;
    peer->executableInode_ = executable.st_ino;
    peer->executableSize_ = static_cast<std::uint64_t>(executable.st_size);
    peer->startTime_ = *startTime;
    return peer;
}

PeerProcess::~PeerProcess() {
    if (pidfd_ >= 0) ::close(pidfd_);
}

std::optional<std::string> PeerProcess::integrityProblem(bool allowUnprotected) const {
    if (auto problem = processProblem(allowUnprotected)) return problem;
    return codeProblem(allowUnprotected);
}

std::optional<std::string> PeerProcess::processProblem(bool allowUnprotected) const {
    if (!processAlive(pidfd_) || directory_->pidVersion() != audit_token_to_pidversion(token_)) {
        return "the peer has exited";
    }
    struct stat executable {};
    if (::fstatat(directory_->descriptor(), "exe", &executable, 0) != 0) return "the peer has exited";
    if (executable.st_dev != executableDevice_ || executable.st_ino != executableInode_) {
        return "the peer has executed another program";
    }
    // The owner of a user namespace may write any process in it, and its
    // uids are whatever that owner maps: only our own namespace counts.
    static const std::optional<std::pair<dev_t, ino_t>> ourNamespace = []() -> std::optional<std::pair<dev_t, ino_t>> {
        struct stat own {};
        if (::stat("/proc/self/ns/user", &own) != 0) return std::nullopt;
        return std::pair{own.st_dev, own.st_ino};
    }();
    struct stat peerNamespace {};
    if (::fstatat(directory_->descriptor(), "ns/user", &peerNamespace, 0) != 0) return "the peer has exited";
    if (!ourNamespace || ourNamespace->first != peerNamespace.st_dev || ourNamespace->second != peerNamespace.st_ino) {
        return "the peer runs in another user namespace";
    }
    if (allowUnprotected || userIdentifier_ == 0) return std::nullopt;
    if (executableOnUserFileSystem_) return "the peer runs a program from a user-mounted file system";
    // The kernel gives a process's /proc files (its directory aside) to
    // root while the process is not dumpable: then no other process of its
    // user can attach to it, nor write it through /proc/<pid>/mem or
    // process_vm_writev.
    struct stat memory {};
    if (::fstatat(directory_->descriptor(), "mem", &memory, 0) != 0) return "the peer has exited";
    if (memory.st_uid != 0) return "the peer is dumpable";
    const auto status = directory_->read("status");
    if (!status) return "the peer has exited";
    const auto tracer = linux_proc::statusValue(*status, "TracerPid", 0);
    const auto seccomp = linux_proc::statusValue(*status, "Seccomp", 0);
    if (!tracer || !seccomp) return "unreadable process status";
    if (*tracer != 0) return "the peer is being traced";
    // A filter's supervisor can answer the peer's system calls for it,
    // rewriting what it sends.
    if (*seccomp != 0) return "the peer runs under a system-call filter";
    return std::nullopt;
}

std::optional<std::string> PeerProcess::codeProblem(bool allowUnprotected) const {
    if (allowUnprotected || userIdentifier_ == 0) return std::nullopt;
    const auto smaps = directory_->read("smaps", maximumSmapsBytes);
    if (!smaps) return "the peer's memory map cannot be read";
    // The maps name paths as the peer sees them.
    const int processDirectory = directory_->descriptor();
    return foreignCodeIn(*smaps, executableMappingDevice_, executableInode_,
                         [processDirectory](const std::string& path) { return statPath(processDirectory, path); });
}

std::string PeerProcess::executablePath() const {
    char path[PATH_MAX];
    const ssize_t n = ::readlinkat(directory_->descriptor(), "exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string("(unknown)");
}

std::optional<std::string> PeerProcess::installedProgramProblem(const std::string& path) const {
    struct stat installed {};
    if (::stat(path.c_str(), &installed) != 0 || !S_ISREG(installed.st_mode)) return "the installed console is missing";
    if (installed.st_uid != 0 || (installed.st_mode & S_ISGID) == 0 || (installed.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return "the installed console is not root's set-group-id program";
    }
    if (installed.st_dev != executableDevice_ || installed.st_ino != executableInode_) {
        return "the peer is not the installed console";
    }
    const auto status = directory_->read("status");
    if (!status) return "the peer has exited";
    const auto effectiveGroup = linux_proc::statusValue(*status, "Gid", 1);
    if (!effectiveGroup || *effectiveGroup != installed.st_gid) return "the peer does not run as the console's group";
    // The auxiliary vector: pairs of native words; AT_SECURE says the exec
    // changed credentials, so the loader ignored the environment's preloads
    // and the kernel made the process non-dumpable before it ran.
    const auto auxv = directory_->read("auxv");
    if (!auxv) return "the peer has exited";
    for (std::size_t at = 0; at + 2 * sizeof(unsigned long) <= auxv->size(); at += 2 * sizeof(unsigned long)) {
        unsigned long entry[2];
        std::memcpy(entry, auxv->data() + at, sizeof entry);
        if (entry[0] == AT_SECURE) {
            if (entry[1] == 1) return std::nullopt;
            break;
        }
        if (entry[0] == AT_NULL) break;
    }
    return "the kernel did not start the peer secure";
}

}  // namespace lodestar
