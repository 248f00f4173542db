#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>

namespace lodestar {

// A file system as fanotify names it in a handle record (its fsid).
using FileSystemId = std::pair<int, int>;

// One open folder per file system, by id, for opening the handles fanotify
// reports (open_by_handle_at names a file through the mount it was given).
// Kept until destruction; used by one thread.
class FileSystemMounts {
public:
    FileSystemMounts() = default;
    FileSystemMounts(const FileSystemMounts&) = delete;
    FileSystemMounts& operator=(const FileSystemMounts&) = delete;
    ~FileSystemMounts();

    // The id of the file system holding the folder at path, whose
    // descriptor is kept if none was yet; nothing when it cannot be opened.
    std::optional<FileSystemId> remember(const std::string& folder);
    // The same for an open folder (a copy of the descriptor is kept).
    std::optional<FileSystemId> remember(int folder);
    // -1 for a file system not remembered.
    int descriptor(const FileSystemId& id) const;

private:
    std::map<FileSystemId, int> descriptors_;
};

}  // namespace lodestar
