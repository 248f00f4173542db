#include "platform/content_filter/linux/kernel/matcher_pins.h"

#include <bpf/libbpf.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

namespace lodestar {

namespace {

// Where the flow rules' matchers are pinned for as long as the rules exist:
// a rule that names a pinned program is opened again by that path whenever
// its table is rewritten (legacy xtables) or restored from a saved copy, by
// whoever does it. One directory per network namespace, so a daemon's
// successor in the same namespace finds what a killed one left and
// replaces it. The system's bpf file system at /sys/fs/bpf when one is
// mounted there (systemd mounts it at boot): its files are the same in every
// mount namespace, so the paths open anywhere on the host, also when the
// daemon runs in a private mount namespace of its service. Else a bpf file
// system of our own, mounted under /run/lodestar.
class MountedPins final : public PacketMatcherPins {
public:
    static std::unique_ptr<MountedPins> make(bpf_program* allowed, bpf_program* dropped, std::string* error) {
        const auto fail = [error](std::string what, int code) -> std::unique_ptr<MountedPins> {
            if (error != nullptr) *error = what + ": " + std::strerror(code);
            return nullptr;
        };
        const auto place = currentPlace();
        if (!place) return fail("the network namespace", errno);
        std::unique_ptr<MountedPins> pins(new MountedPins(*place));
        pins->takeAway();  // what a killed daemon left
        if (::mkdir(place->base.c_str(), 0700) != 0 && errno != EEXIST) return fail("mkdir " + place->base, errno);
        struct stat parent {};
        // Root's own directory only: nobody else may have put something there.
        if (::lstat(place->base.c_str(), &parent) != 0 || !S_ISDIR(parent.st_mode) || parent.st_uid != 0 ||
            (parent.st_mode & 022) != 0) {
            return fail(place->base + " is not a directory of root's alone", EPERM);
        }
        if (::mkdir(place->directory.c_str(), 0700) != 0) return fail("mkdir " + place->directory, errno);
        if (place->ownMount &&
            ::mount("bpf", place->directory.c_str(), "bpf", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=0700") != 0) {
            return fail("mounting a bpf file system at " + place->directory, errno);
        }
        for (const auto& [program, path] : {std::pair{allowed, &pins->allowed_}, std::pair{dropped, &pins->dropped_}}) {
            if (const int failed = bpf_program__pin(program, path->c_str()); failed != 0) {
                return fail("pinning " + *path, -failed);
            }
        }
        return pins;
    }
    ~MountedPins() override { takeAway(); }
    // What a killed daemon of this network namespace left, in either place.
    static void removeLeftover() {
        struct stat network {};
        if (::stat("/proc/self/ns/net", &network) != 0) return;
        for (const bool system : {true, false}) MountedPins(placeFor(network.st_ino, system)).takeAway();
    }
    const std::string& allowedPath() const override { return allowed_; }
    const std::string& droppedPath() const override { return dropped_; }

private:
    struct Place {
        std::string base;       // root's folder holding one directory per namespace
        std::string directory;  // this namespace's
        bool ownMount = false;  // a bpf file system of our own at `directory`
    };
    static Place placeFor(ino_t network, bool system) {
        const std::string name = "network-matchers-" + std::to_string(network);
        if (system) return {"/sys/fs/bpf/lodestar", "/sys/fs/bpf/lodestar/" + name, false};
        return {"/run/lodestar", "/run/lodestar/" + name, true};
    }
    // This network namespace's place; nothing when the namespace cannot be told.
    static std::optional<Place> currentPlace() {
        struct stat network {};
        if (::stat("/proc/self/ns/net", &network) != 0) return std::nullopt;
        struct statfs system {};
        const bool systemFileSystem = ::statfs("/sys/fs/bpf", &system) == 0 && system.f_type == BPF_FS_MAGIC;
        return placeFor(network.st_ino, systemFileSystem);
    }
    explicit MountedPins(Place place)
        : place_(std::move(place)), allowed_(place_.directory + "/allowed"), dropped_(place_.directory + "/dropped") {}
    void takeAway() const {
        ::unlink(allowed_.c_str());
        ::unlink(dropped_.c_str());
        if (place_.ownMount) ::umount2(place_.directory.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW);
        ::rmdir(place_.directory.c_str());
        // Ours alone in the system's file system: gone with the last namespace's.
        if (!place_.ownMount) ::rmdir(place_.base.c_str());
    }
    Place place_;
    std::string allowed_;
    std::string dropped_;
};

}  // namespace

std::unique_ptr<PacketMatcherPins> pinPacketMatchersAt(bpf_program* allowed, bpf_program* dropped,
                                                       std::string* error) {
    return MountedPins::make(allowed, dropped, error);
}

void removeLeftoverMatcherPins() { MountedPins::removeLeftover(); }

}  // namespace lodestar
