#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/endpoint_security/linux/file_system_event.h"
#include "platform/endpoint_security/linux/file_system_mounts.h"
#include "platform/endpoint_security/linux/linux_startup_locations.h"

namespace lodestar {

// fanotify inode marks that make the kernel report file events of the
// startup locations and nothing else: each location folder and its named
// subfolders, and the folder of each single-file location, for entries
// made, removed, renamed and files closed after writing; the folder above
// each of those, and the nearest existing folder above one that does not
// exist yet, for entries alone, so that a location made, moved or removed
// later is seen and marked. Used by the event client's reader thread only.
class StartupLocationMarks {
public:
    // Marks past this are refused (and counted): an account database of
    // thousands of homes does not take every mark the kernel has.
    static constexpr std::size_t maximumMarks = 8192;
    // Entries looked at in one folder, for subfolders and appeared files.
    static constexpr std::size_t maximumEntriesListed = 4096;

    StartupLocationMarks(int fanotifyDescriptor, FileSystemMounts& mounts)
        : fanotify_(fanotifyDescriptor), mounts_(mounts) {}

    // Brings the marks in line with the locations and what exists now;
    // accountDatabase's folder is watched too, so a change of the homes is
    // seen. After the first call, the entries of a folder marked for the
    // first time that changed since the previous call were made before its
    // mark was in place and reported by nobody: they are added to appeared
    // as made by actor (the process that made or moved in the folder), unless
    // actor is 0 (not known).
    void reconcile(const LinuxStartupLocations& locations, const std::string& accountDatabase, std::int32_t actor,
                   std::vector<FileSystemEvent>& appeared);
    // Whether a folder made, removed or renamed at path may change what is
    // to be marked (it is a location's, above one, or a subfolder one names).
    static bool concerns(const LinuxStartupLocations& locations, std::string_view path);

    std::size_t size() const { return marks_.size(); }
    std::uint64_t refused() const { return refused_; }

private:
    struct Mark {
        std::string path;
        std::uint64_t mask = 0;
        FileSystemId fileSystem;
        std::string handle;  // struct file_handle and its bytes, to reach it when moved
    };
    using InodeKey = std::pair<dev_t, ino_t>;

    // Looks a folder path deep at most this many times in one reconcile.
    static constexpr int maximumLooks = 16;

    // One look: true when it added or widened a mark.
    bool markOnce(const LinuxStartupLocations& locations, const std::string& accountDatabase, std::int32_t actor,
                  std::vector<FileSystemEvent>& appeared);
    bool add(const std::string& path, std::uint64_t mask);
    void remove(const Mark& mark);
    void listAppeared(const std::string& folder, std::int32_t actor, std::vector<FileSystemEvent>& appeared) const;

    const int fanotify_;
    FileSystemMounts& mounts_;
    std::map<InodeKey, Mark> marks_;
    std::set<FileSystemId> namedWhole_;
    bool reconciled_ = false;
    std::timespec previousReconcile_{};
    std::uint64_t refused_ = 0;
};

}  // namespace lodestar
