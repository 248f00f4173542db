#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace lodestar {

// ld-linux-x86-64.so.2, ld-linux.so.2, ld.so, ld-musl-x86_64.so.1 ...: the
// kernel opens a program's dynamic loader for exec right after the program.
bool isDynamicLoaderName(std::string_view name);

// One file-system event, with paths resolved from the kernel's directory
// handles and names.
struct FileSystemEvent {
    enum class Kind { create, closeWrite, rename, remove, openExec };
    Kind kind = Kind::create;
    std::int32_t pid = 0;  // the acting process
    std::string path;      // the file; for a rename, its old path
    std::string newPath;   // a rename's new path
};

// fanotify with file-system marks on every mounted file system that takes
// one, reporting directory handles and names.
class FanotifySource {
public:
    // Nothing, with errno in error, when the kernel lacks the feature or
    // the caller the privilege. reportExecOpens: also open-for-exec events,
    // for a client that learns exec paths from them.
    static std::unique_ptr<FanotifySource> open(int& error, bool reportExecOpens = true);
    ~FanotifySource();

    int descriptor() const { return fd_; }
    // Reads what has arrived without blocking. overflowed is set when the
    // kernel reported a queue overflow. False on a fatal error.
    bool read(std::vector<FileSystemEvent>& out, bool& overflowed);

private:
    FanotifySource(int fd, std::uint64_t eventMask) : fd_(fd), eventMask_(eventMask) {}
    bool markFileSystems();
    // walkLongPaths: rebuild a path longer than the kernel will name (for
    // executables; other events keep their cost bounded and are dropped).
    std::string resolve(const char* record, std::size_t length, bool walkLongPaths);

    int fd_;
    std::uint64_t eventMask_;
    // Per file-system id, a descriptor on its mount for opening handles.
    std::map<std::pair<int, int>, int> mounts_;
    // Directory paths by file-system id and handle; emptied at every
    // directory event (and when full), so a moved directory is named anew.
    static constexpr std::size_t directoryPathCapacity = 8192;
    std::unordered_map<std::string, std::string> directoryPaths_;
};

}  // namespace lodestar
