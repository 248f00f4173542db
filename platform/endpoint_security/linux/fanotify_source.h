#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/endpoint_security/linux/file_system_event.h"
#include "platform/endpoint_security/linux/file_system_mounts.h"
#include "platform/endpoint_security/linux/linux_startup_location_table.h"
#include "platform/endpoint_security/linux/startup_location_marks.h"

namespace lodestar {

// ld-linux-x86-64.so.2, ld-linux.so.2, ld.so, ld-musl-x86_64.so.1 ...: the
// kernel opens a program's dynamic loader for exec right after the program.
bool isDynamicLoaderName(std::string_view name);

// fanotify reporting directory handles and names: file events of the
// startup locations only, selected in the kernel by inode marks that follow
// the locations as they come and go; and, for a client that learns exec
// paths from them, open-for-exec events from file-system marks on every
// mounted file system that takes one.
class FanotifySource {
public:
    // Nothing, with errno in error, when the kernel lacks the feature or
    // the caller the privilege.
    static std::unique_ptr<FanotifySource> open(int& error, std::shared_ptr<LinuxStartupLocationTable> locations,
                                                bool reportExecOpens);
    ~FanotifySource();

    int descriptor() const { return fd_; }
    // Reads what has arrived without blocking. overflowed is set when the
    // kernel reported a queue overflow. False on a fatal error. A change to
    // the locations (a folder made or moved, the account database written)
    // moves the marks before it returns, and files found in a folder marked
    // late come as made by the process that made the folder.
    bool read(std::vector<FileSystemEvent>& out, bool& overflowed);

private:
    FanotifySource(int fd, std::shared_ptr<LinuxStartupLocationTable> locations)
        : fd_(fd), locations_(std::move(locations)), marks_(fd, mounts_) {}
    bool markFileSystemsForExec();
    // Notes what an event means for the marks, for afterRead.
    void noteForMarks(const FileSystemEvent& event, bool folder);
    void afterRead(std::vector<FileSystemEvent>& out, bool overflowed);
    // Who made or moved in the folder at path, of the folder events noted.
    std::int32_t makerOf(const std::string& path) const;
    // walkLongPaths: rebuild a path longer than the kernel will name (for
    // executables; other events keep their cost bounded and are dropped).
    std::string resolve(const char* record, std::size_t length, bool walkLongPaths);

    int fd_;
    const std::shared_ptr<LinuxStartupLocationTable> locations_;
    FileSystemMounts mounts_;
    StartupLocationMarks marks_;
    // Since the last look: the marks need another, the processes that made
    // or moved the folders concerned (a few; more are not known), and the
    // account database was written (by whom).
    static constexpr std::size_t maximumMakersNoted = 64;
    bool remark_ = false;
    std::vector<std::pair<std::string, std::int32_t>> makers_;
    bool accountsChanged_ = false;
    std::int32_t accountsWriter_ = 0;
    // The table's generation the marks were last made for: each source
    // follows the shared table on its own.
    std::uint64_t markedGeneration_ = 0;
    // Looks are at most this often: a folder made and removed in a loop
    // costs one look per interval, and what it made meanwhile is listed
    // when its folder is marked.
    static constexpr std::uint64_t lookIntervalNanoseconds = 20'000'000;
    std::uint64_t lastLook_ = 0;
    // Directory paths by file-system id and handle; emptied at every
    // directory event (and when full), so a moved directory is named anew.
    static constexpr std::size_t directoryPathCapacity = 8192;
    std::unordered_map<std::string, std::string> directoryPaths_;
};

}  // namespace lodestar
