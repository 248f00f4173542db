#include "platform/code_signing/linux/trust_anchors_watch.h"

#include <pthread.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "platform/code_signing/code_signature.h"
#include "platform/code_signing/linux/file_identity.h"

namespace lodestar {
namespace {

namespace fs = std::filesystem;

// What a change to the anchors or their folder can be; reads (and the
// access times they move) are not among them.
constexpr std::uint32_t folderChangeEvents = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE |
                                             IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF |
                                             IN_ONLYDIR;
// A file of anchors is watched itself as well: a write through another
// name of it tells nothing to its folder.
constexpr std::uint32_t fileChangeEvents = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF;

// Changes no event tells of (an ancestor folder renamed, a name linked
// later, a mount, a write through a shared mapping) are seen at the latest
// this long after: the anchors are looked at again, events or not.
constexpr std::int64_t lookAgainNanoseconds = 1'000'000'000;

// Set in a child forked from the process, where the watch's thread does not
// run. At namespace scope, so the handler touches nothing being made.
std::atomic<bool> forkedChild{false};

// Nanoseconds of the coarse clock, read without entering the kernel; none
// when it cannot be read (then the anchors are looked at every time).
std::optional<std::int64_t> coarseNanoseconds() {
    timespec now{};
    if (::clock_gettime(CLOCK_MONOTONIC_COARSE, &now) != 0) return std::nullopt;
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// The anchors as a look without a watch finds them: a file's identity,
// FileIdentity{} for nothing there, none for anything else.
std::optional<FileIdentity> statedIdentity(const std::string& path, struct stat* followed = nullptr) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return FileIdentity{};
    if (followed != nullptr) *followed = info;
    if (!S_ISREG(info.st_mode)) return std::nullopt;
    return identityOf(info);
}

std::uint64_t mixed(std::uint64_t digest, std::uint64_t value) {
    // FNV-1a over the value's bytes.
    for (int shift = 0; shift < 64; shift += 8) {
        digest ^= (value >> shift) & 0xFF;
        digest *= 0x100000001B3ULL;
    }
    return digest;
}

// A digest of what a folder of anchors holds (each .pem entry's name and
// stat), so that a change no event told of (a mount over one) still makes
// another identity at the next look; none when an entry is a link or a file
// with another name elsewhere (what it leads to can change without an event
// in the folder), or the folder cannot be read.
std::optional<std::uint64_t> folderDigest(const std::string& folder) {
    std::error_code error;
    fs::directory_iterator entries(folder, error);
    std::uint64_t digest = 0xCBF29CE484222325ULL;
    for (; !error && entries != fs::directory_iterator(); entries.increment(error)) {
        const fs::directory_entry& entry = *entries;
        if (entry.path().extension() != ".pem") continue;
        struct stat info {};
        if (::lstat(entry.path().c_str(), &info) != 0 || S_ISLNK(info.st_mode)) return std::nullopt;
        if (S_ISREG(info.st_mode) && info.st_nlink > 1) return std::nullopt;
        for (const char c : entry.path().filename().string()) digest = mixed(digest, static_cast<unsigned char>(c));
        const FileIdentity member = identityOf(info);
        for (const std::uint64_t value :
             {member.device, member.inode, member.size, static_cast<std::uint64_t>(member.modifiedSeconds),
              static_cast<std::uint64_t>(member.modifiedNanoseconds), static_cast<std::uint64_t>(member.changedSeconds),
              static_cast<std::uint64_t>(member.changedNanoseconds), static_cast<std::uint64_t>(info.st_mode)}) {
            digest = mixed(digest, value);
        }
    }
    if (error) return std::nullopt;
    return digest;
}

class AnchorsWatch {
public:
    static AnchorsWatch& instance() {
        // Never destroyed: its thread reads events for the process's life.
        static AnchorsWatch* const watch = new AnchorsWatch;
        return *watch;
    }

    std::optional<FileIdentity> identity() {
        const std::string_view path = trustAnchorsSetting();
        if (forkedChild.load(std::memory_order_acquire) || unreadable_.load(std::memory_order_acquire)) {
            return statedIdentity(std::string(path));
        }
        {
            std::lock_guard guard(lock_);
            const auto now = coarseNanoseconds();
            const bool unchanged = path == watchedPath_ && seen_ == changes_.load(std::memory_order_acquire) && now &&
                                   *now - lookedAt_ < lookAgainNanoseconds;
            if (!unchanged) return look(std::string(path));
            if (usable_) return identity_;
        }
        // Where events cannot tell every change: a stat each time, as
        // without a watch, and the full look once a second.
        return statedIdentity(std::string(path));
    }

    std::uint64_t changes() const { return changes_.load(std::memory_order_acquire); }

private:
    AnchorsWatch() {
        ::pthread_atfork(nullptr, nullptr, [] { forkedChild.store(true, std::memory_order_release); });
    }

    // The caller holds lock_. Watches the anchors' folder, then the anchors
    // themselves, then reads the count, then stats: a change after the count
    // was read makes the next look-up look again, and one before it is in
    // what the stat finds.
    std::optional<FileIdentity> look(const std::string& path) {
        usable_ = false;
        watchedPath_ = path;
        lookedAt_ = coarseNanoseconds().value_or(0);
        const bool folderWatched = watchFolderOf(path);
        struct stat own {};
        const bool found = ::lstat(path.c_str(), &own) == 0;
        const bool ownWatched = folderWatched && watchItself(path, found ? own.st_mode : 0);
        const std::uint64_t before = changes_.load(std::memory_order_acquire);
        seen_ = before;
        struct stat followed {};
        identity_ = statedIdentity(path, &followed);
        if (!folderWatched || !ownWatched) return identity_;
        // What was watched must be what the stat found (no link put in its
        // place in between).
        const bool same = found ? followed.st_dev == own.st_dev && followed.st_ino == own.st_ino &&
                                      (followed.st_mode & S_IFMT) == (own.st_mode & S_IFMT)
                                : identity_ == FileIdentity{};
        if (!same) return identity_;
        if (!found || S_ISREG(own.st_mode)) {
            // A file, or nothing yet: the folder's events and the file's own
            // tell every change. The count tells apart rewrites the stat
            // cannot (the same size within one tick of the clock).
            if (identity_) identity_->changesSeen = before;
            usable_ = true;
        } else if (S_ISDIR(own.st_mode)) {
            // A folder's own identity stays when a file in it is written; its
            // size says nothing of its files, and the digest of them stands there.
            if (const auto digest = folderDigest(path)) {
                FileIdentity identity = identityOf(followed);
                identity.size = *digest;
                identity.changesSeen = before;
                identity_ = identity;
                usable_ = true;
            }
        }
        return identity_;
    }

    // The caller holds lock_. The watch on the folder the path names an
    // entry of; false when events there cannot tell every change of it.
    bool watchFolderOf(const std::string& path) {
        const fs::path anchors(path);
        std::error_code error;
        const fs::path parent = anchors.parent_path();
        // A link on the way could be pointed elsewhere with no event here.
        if (!anchors.is_absolute() || anchors.filename().empty() || fs::weakly_canonical(parent, error) != parent ||
            error || !startReading()) {
            replaceWatch(folderWatch_, -1);
            return false;
        }
        replaceWatch(folderWatch_, ::inotify_add_watch(events_, parent.c_str(), folderChangeEvents));
        return folderWatch_ >= 0;
    }

    // The caller holds lock_. The anchors themselves, a folder or a file
    // (mode: what lstat found, 0 for nothing there).
    bool watchItself(const std::string& path, mode_t mode) {
        const bool needed = S_ISDIR(mode) || S_ISREG(mode);
        const std::uint32_t events = S_ISDIR(mode) ? folderChangeEvents : fileChangeEvents;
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

    // The caller holds lock_. The events' descriptor and the thread that
    // reads it; false, and every look-up stats from then on, when either
    // cannot be had.
    bool startReading() {
        if (events_ >= 0) return true;
        const int descriptor = ::inotify_init1(IN_CLOEXEC);
        if (descriptor < 0) return false;
        try {
            std::thread([this, descriptor] { readEvents(descriptor); }).detach();
        } catch (...) {
            ::close(descriptor);
            unreadable_.store(true, std::memory_order_release);
            return false;
        }
        events_ = descriptor;
        return true;
    }

    // Every event counts as a change (a removed watch's and a lost queue's
    // too, so the next look-up looks again).
    void readEvents(int descriptor) {
        alignas(inotify_event) char buffer[4096];
        for (;;) {
            const ssize_t read = ::read(descriptor, buffer, sizeof buffer);
            if (read < 0 && errno == EINTR) continue;
            if (read <= 0) {
                unreadable_.store(true, std::memory_order_release);
                return;
            }
            changes_.fetch_add(1, std::memory_order_acq_rel);
        }
    }

    std::atomic<std::uint64_t> changes_{0};
    // Set once the events cannot be read: every look-up stats.
    std::atomic<bool> unreadable_{false};
    std::mutex lock_;
    int events_ = -1;                       // guarded by lock_
    int folderWatch_ = -1;                  // guarded by lock_
    int ownWatch_ = -1;                     // guarded by lock_
    std::string watchedPath_;               // guarded by lock_
    bool usable_ = false;                   // guarded by lock_
    std::uint64_t seen_ = 0;                // guarded by lock_
    std::int64_t lookedAt_ = 0;             // guarded by lock_
    std::optional<FileIdentity> identity_;  // guarded by lock_
};

}  // namespace

std::optional<FileIdentity> trustAnchorsIdentity() { return AnchorsWatch::instance().identity(); }

std::uint64_t trustAnchorsChangesSeen() { return AnchorsWatch::instance().changes(); }

}  // namespace lodestar
