#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <functional>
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
    // Marks past this are not made; the system-wide locations come first,
    // so an account cannot crowd them out.
    static constexpr std::size_t maximumMarks = 8192;
    // Subfolders (*.wants, *.d, ...) marked for one location.
    static constexpr std::size_t maximumSubfoldersPerLocation = 256;
    // Entries looked at in one folder, for subfolders and appeared files.
    static constexpr std::size_t maximumEntriesListed = 4096;
    // Appeared files passed on by one reconcile.
    static constexpr std::size_t maximumAppeared = 4096;

    // Who made or moved in a folder (0: not known), for its appeared files.
    using FolderMaker = std::function<std::int32_t(const std::string& folder)>;

    StartupLocationMarks(int fanotifyDescriptor, FileSystemMounts& mounts);

    // Brings the marks in line with the locations and what exists now;
    // accountDatabase's folder is watched too, so a change of the homes is
    // seen. After the first call, what a folder marked for the first time
    // held before its mark could report it (all of it when the folder itself
    // was made or moved in since the previous call; else the entries changed
    // since) is added to appeared as made by the folder's maker, unless the
    // maker is not known.
    void reconcile(const LinuxStartupLocations& locations, const std::string& accountDatabase,
                   const FolderMaker& maker, std::vector<FileSystemEvent>& appeared);
    // Whether a folder made, removed or renamed at path may change what is
    // to be marked (it is a location's, above one, or a subfolder one names).
    static bool concerns(const LinuxStartupLocations& locations, std::string_view path);

private:
    // A folder as it is now: which inode, and which incarnation of it (the
    // handle carries the generation an inode number reused does not).
    struct Folder {
        dev_t device = 0;
        ino_t inode = 0;
        std::string handle;  // struct file_handle and its bytes
        FileSystemId fileSystem;
        std::timespec changed{};
    };
    struct Mark {
        std::string path;
        std::uint64_t mask = 0;
        Folder folder;
    };
    struct Want {
        std::string path;
        std::uint64_t mask = 0;
        bool follow = true;  // through symbolic links: only where root alone can make them
    };
    using InodeKey = std::pair<dev_t, ino_t>;

    // Looks a folder path deep at most this many times in one reconcile.
    static constexpr int maximumLooks = 16;

    std::vector<Want> wanted(const LinuxStartupLocations& locations, const std::string& accountDatabase) const;
    // One look: true when it added or widened a mark.
    bool markOnce(const LinuxStartupLocations& locations, const std::string& accountDatabase, const FolderMaker& maker,
                  std::vector<FileSystemEvent>& appeared);
    // The folder at path, opened (the caller closes it) and described; -1
    // when it is none, or lies on the kernel's device or process file systems.
    int open(const std::string& path, bool follow, Folder& folder);
    void remove(const Mark& mark);
    void listAppeared(const std::string& path, const Folder& folder, const FolderMaker& maker,
                      std::vector<FileSystemEvent>& appeared);

    const int fanotify_;
    FileSystemMounts& mounts_;
    // The devices of /dev, /proc and /sys: no folder there is marked.
    std::set<dev_t> kernelDevices_;
    std::map<InodeKey, Mark> marks_;
    std::set<FileSystemId> namedWhole_;
    bool reconciled_ = false;
    std::timespec previousReconcile_{};
    std::size_t appearedThisReconcile_ = 0;
};

}  // namespace lodestar
