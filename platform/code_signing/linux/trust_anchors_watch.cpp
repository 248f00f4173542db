#include "platform/code_signing/linux/trust_anchors_watch.h"

#include <pthread.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/code_signing/code_signature.h"

namespace lodestar {
namespace {

namespace fs = std::filesystem;

// What a change to the anchors or their folder can be; reads (and the
// access times they move) are not among them.
constexpr std::uint32_t changeEvents = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE |
                                       IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// A file of anchors is watched itself as well: a write through another
// link to it tells nothing to its folder.
constexpr std::uint32_t fileChangeEvents = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF;

FileIdentity identityOfStat(const struct stat& info) {
    return FileIdentity{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
                        static_cast<std::uint64_t>(info.st_size), info.st_mtim.tv_sec, info.st_mtim.tv_nsec,
                        info.st_ctim.tv_sec, info.st_ctim.tv_nsec};
}

std::string_view configuredPath() {
    // The variable's name is a literal, so its view ends in a NUL.
    const char* setting = std::getenv(trustAnchorsVariable.data());
    return setting != nullptr && *setting != '\0' ? std::string_view(setting) : defaultTrustAnchorsPath;
}

// The anchors as a look without a watch finds them: what was answered
// before the watch existed.
std::optional<FileIdentity> statedIdentity(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return FileIdentity{};
    if (!S_ISREG(info.st_mode)) return std::nullopt;
    return identityOfStat(info);
}

// True when a folder of anchors has a .pem entry that is a link, or a file
// with another name elsewhere: what it leads to can change without an
// event in the folder.
bool holdsLinkedAnchors(const std::string& folder) {
    std::error_code error;
    fs::directory_iterator entries(folder, error);
    if (error) return true;
    for (const auto& entry : entries) {
        if (entry.path().extension() != ".pem") continue;
        if (entry.is_symlink(error) || error) return true;
        if (entry.is_regular_file(error) && entry.hard_link_count(error) > 1) return true;
        if (error) return true;
    }
    return false;
}

class AnchorsWatch {
public:
    static AnchorsWatch& instance() {
        // Never destroyed: its thread reads events for the process's life.
        static AnchorsWatch* const watch = new AnchorsWatch;
        return *watch;
    }

    std::optional<FileIdentity> identity() {
        const std::string_view path = configuredPath();
        if (statEveryTime_.load(std::memory_order_acquire)) return statedIdentity(std::string(path));
        std::lock_guard guard(lock_);
        if (usable_ && path == watchedPath_ && seen_ == changes_.load(std::memory_order_acquire)) return identity_;
        return look(std::string(path));
    }

    std::uint64_t changes() const { return changes_.load(std::memory_order_acquire); }

private:
    AnchorsWatch() {
        ::pthread_atfork(nullptr, nullptr, [] { instance().statEveryTime_.store(true, std::memory_order_release); });
    }

    // The caller holds lock_. Watches the path's folder, then a folder of
    // anchors itself, then reads the count, then stats: a change after the
    // count was read makes the next look-up look again, and one before it
    // is in what the stat finds.
    std::optional<FileIdentity> look(const std::string& path) {
        usable_ = false;
        watchedPath_ = path;
        const bool folderWatched = watchFolderOf(path);
        struct stat own {};
        const bool found = ::lstat(path.c_str(), &own) == 0;
        const bool isFolder = found && S_ISDIR(own.st_mode);
        const bool ownWatched = folderWatched && watchItself(path, found ? own.st_mode : 0);
        const std::uint64_t before = changes_.load(std::memory_order_acquire);
        identity_ = statedIdentity(path);
        seen_ = before;
        if (!folderWatched || !ownWatched) return identity_;
        if (!found || S_ISREG(own.st_mode)) {
            // A file, or nothing yet: its folder's events tell every change.
            usable_ = true;
        } else if (isFolder && !holdsLinkedAnchors(path)) {
            // The folder's identity stays when a file in it is written; the
            // count of changes seen tells them apart.
            struct stat folder {};
            if (::stat(path.c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode)) return identity_;
            FileIdentity identity = identityOfStat(folder);
            identity.size = before;
            identity_ = identity;
            usable_ = true;
        }
        return identity_;
    }

    // The caller holds lock_. The watch on the folder the path names an
    // entry of (the same folder keeps its watch); false when events there
    // cannot tell every change of the entry.
    bool watchFolderOf(const std::string& path) {
        const fs::path anchors(path);
        std::error_code error;
        const fs::path parent = anchors.parent_path();
        // A link on the way could be pointed elsewhere with no event here.
        if (!anchors.is_absolute() || anchors.filename().empty() || fs::weakly_canonical(parent, error) != parent ||
            error) {
            replaceWatch(folderWatch_, -1);
            return false;
        }
        if (events_ < 0) {
            events_ = ::inotify_init1(IN_CLOEXEC);
            if (events_ < 0) return false;
            std::thread([this, descriptor = events_] { readEvents(descriptor); }).detach();
        }
        replaceWatch(folderWatch_, ::inotify_add_watch(events_, parent.c_str(), changeEvents));
        return folderWatch_ >= 0;
    }

    // The caller holds lock_. The anchors are watched themselves too, a
    // folder or a file (mode: what lstat found, 0 for nothing).
    bool watchItself(const std::string& path, mode_t mode) {
        const bool needed = S_ISDIR(mode) || S_ISREG(mode);
        const std::uint32_t events = S_ISDIR(mode) ? changeEvents : fileChangeEvents;
        replaceWatch(ownWatch_, needed ? ::inotify_add_watch(events_, path.c_str(), events | IN_DONT_FOLLOW) : -1);
        return !needed || ownWatch_ >= 0;
    }

    // The caller holds lock_. Adding a watch on an inode already watched
    // gives its descriptor again, which then stays; so does one the other
    // slot holds (the folder of one path can be the anchors of the last).
    void replaceWatch(int& kept, int placed) {
        const int other = &kept == &folderWatch_ ? ownWatch_ : folderWatch_;
        if (kept >= 0 && kept != placed && kept != other) ::inotify_rm_watch(events_, kept);
        kept = placed;
    }

    // Every event counts as a change (a removed watch's too, so the next
    // look-up places it again).
    void readEvents(int descriptor) {
        alignas(inotify_event) char buffer[4096];
        for (;;) {
            const ssize_t read = ::read(descriptor, buffer, sizeof buffer);
            if (read < 0 && errno == EINTR) continue;
            if (read <= 0) {
                // The watch can tell nothing more: every look-up stats.
                statEveryTime_.store(true, std::memory_order_release);
                return;
            }
            changes_.fetch_add(1, std::memory_order_acq_rel);
        }
    }

    std::atomic<std::uint64_t> changes_{0};
    // Set in a forked child (no thread reads the events there) or once the
    // events cannot be read.
    std::atomic<bool> statEveryTime_{false};
    std::mutex lock_;
    int events_ = -1;                // guarded by lock_
    int folderWatch_ = -1;           // guarded by lock_
    int ownWatch_ = -1;              // guarded by lock_
    std::string watchedPath_;        // guarded by lock_
    bool usable_ = false;            // guarded by lock_
    std::uint64_t seen_ = 0;         // guarded by lock_
    std::optional<FileIdentity> identity_;  // guarded by lock_
};

}  // namespace

std::optional<FileIdentity> trustAnchorsIdentity() { return AnchorsWatch::instance().identity(); }

std::uint64_t trustAnchorsChangesSeen() { return AnchorsWatch::instance().changes(); }

}  // namespace lodestar
