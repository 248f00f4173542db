/*
 * Tests two judgements about a peer process. foreignCodeIn reads smaps text and gives a reason
 * when executable memory isn't the executable's own or an accepted library's; it gets a table of
 * mappings with a fake stat, then this process's real smaps with the real one. PeerProcess is
 * tried on a live connection: a forked child connects as another user while the parent, with
 * CAP_KILL lowered, checks that no problem is reported.
 */
#include <linux/capability.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/xpc/linux/peer_process.h"

namespace lodestar {
namespace {

// A file system of three files: a root-owned system library, a library in
// someone's home, and a world-writable one under the system folders.
std::optional<MappedFile> fakeStat(const std::string& path) {
    // Each value holds device, inode, owner and mode, in the order statPath fills them below. The
    // inode matters as much as the path: the replaced library row names libc.so.6 with inode 500,
    // where this map has 100.
    static const std::map<std::string, MappedFile> files = {
        {"/usr/lib/x86_64-linux-gnu/libc.so.6", {makedev(254, 0), 100, 0, S_IFREG | 0755}},
        {"/home/mallory/libinject.so", {makedev(254, 0), 200, 1000, S_IFREG | 0755}},
        {"/usr/lib/x86_64-linux-gnu/libopen.so", {makedev(254, 0), 300, 0, S_IFREG | 0777}},
        {"/usr/lib/moved.so", {makedev(254, 0), 999, 0, S_IFREG | 0755}},
    };
    const auto found = files.find(path);
    return found == files.end() ? std::nullopt : std::optional<MappedFile>(found->second);
}

// smaps prints the device in hexadecimal, so fe:00 in the rows is major 254, minor 0. The inode is
// decimal.
const dev_t executableDevice = makedev(254, 0);
constexpr ino_t executableInode = 42;

TEST(ForeignCode, OnlyTheExecutableAndRootOwnedSystemLibrariesMayRunCode) {
    // Permission and page counts decide as well as the file: the library in a home passes as r--p
    // but not as r-xp, and the executable's code passes with Private_Dirty pages but not with
    // Anonymous or Swap ones.
    const struct {
        const char* name;
        const char* smaps;
        bool foreign;
    } cases[] = {
        // Dirty page-cache pages of a file just written are still the file's.
        {"the executable", "55d0-55e0 r-xp 00001000 fe:00 42    /opt/app/console\nPrivate_Dirty: 412 kB\n"
                           "Anonymous:  0 kB", false},
        {"a system library", "7f00-7f10 r-xp 00028000 fe:00 100   /usr/lib/x86_64-linux-gnu/libc.so.6", false},
        {"data of a foreign file", "7f00-7f10 r--p 00000000 fe:00 200   /home/mallory/libinject.so", false},
        {"written data of the executable", "55f0-5600 rw-p 00004000 fe:00 42   /opt/app/console\nPrivate_Dirty: 8 kB\n"
                                           "Anonymous:     8 kB", false},
        {"the vDSO", "7ffd-7ffe r-xp 00000000 00:00 0      [vdso]\nAnonymous:   4 kB", false},
        {"the legacy syscall page", "ff60-ff61 --xp 00000000 00:00 0  [vsyscall]", false},
        {"a library in a home", "7f00-7f10 r-xp 00001000 fe:00 200   /home/mallory/libinject.so", true},
        {"a writable system library", "7f00-7f10 r-xp 00001000 fe:00 300   /usr/lib/x86_64-linux-gnu/libopen.so", true},
        {"a replaced library", "7f00-7f10 r-xp 00001000 fe:00 500   /usr/lib/x86_64-linux-gnu/libc.so.6", true},
        {"a deleted file", "7f00-7f10 r-xp 00001000 fe:00 600   /usr/lib/gone.so (deleted)", true},
        {"a climb out of the folder", "7f00-7f10 r-xp 00001000 fe:00 999   /usr/lib/../../tmp/x.so", true},
        {"a memory file", "7f00-7f10 r-xp 00000000 00:01 77    /memfd:x (deleted)", true},
        {"anonymous code", "7f00-7f10 r-xp 00000000 00:00 0 ", true},
        {"an anonymous heap made executable", "5600-5700 rwxp 00000000 00:00 0      [heap]", true},
        {"changed code of the executable", "55d0-55e0 r-xp 00001000 fe:00 42    /opt/app/console\nAnonymous:   4 kB", true},
        {"changed code of a library", "7f00-7f10 r-xp 00028000 fe:00 100   /usr/lib/x86_64-linux-gnu/libc.so.6\n"
                                      "Private_Clean: 12 kB\nAnonymous:       4 kB", true},
        {"changed code swapped out", "55d0-55e0 r-xp 00001000 fe:00 42    /opt/app/console\nSwap:   4 kB", true},
        {"an unreadable line", "7f00-7f10 r-xp 00000000 zz 77 /usr/lib/moved.so", true},
        {"an unreadable count", "55d0-55e0 r-xp 00001000 fe:00 42    /opt/app/console\nAnonymous: lots", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(foreignCodeIn(c.smaps, executableDevice, executableInode, fakeStat).has_value(), c.foreign) << c.name;
    }
    // Every mapping counts, not only the first, and a field belongs to the
    // mapping above it.
    const std::string smaps = std::string(cases[0].smaps) + "\n" + cases[3].smaps + "\n" + cases[1].smaps +
                              "\nVmFlags: rd ex mr mw me\n" + cases[6].smaps + "\n";
    // Rows 0, 3 and 1 pass and row 6 doesn't. Row 3 has 8 kB Anonymous on writable data; if that
    // count were charged to the code mapping before or after it, the reason would speak of
    // modified code instead of the library in the home.
    const auto reason = foreignCodeIn(smaps, executableDevice, executableInode, fakeStat);
    ASSERT_TRUE(reason);
    EXPECT_EQ(*reason, "runs code from /home/mallory/libinject.so");
    // Rows are picked by position, so a row inserted above this one shifts the index.
    EXPECT_EQ(foreignCodeIn(cases[14].smaps, executableDevice, executableInode, fakeStat),
              "has modified code in /opt/app/console");
}

// This very process, as the listener sees it: its own smaps pass.
TEST(ForeignCode, ThisProcessRunsOnlyItsOwnCode) {
    struct stat executable {};
    ASSERT_EQ(::stat("/proc/self/exe", &executable), 0);
    std::ifstream file("/proc/self/smaps");
    // The proc file has no useful size to ask for, so it is read to its end through iterators.
    const std::string smaps((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(smaps.empty());
    const auto statPath = [](const std::string& path) -> std::optional<MappedFile> {
        struct stat info {};
        if (::stat(path.c_str(), &info) != 0) return std::nullopt;
        return MappedFile{info.st_dev, info.st_ino, info.st_uid, info.st_mode};
    };
    // The plus turns the captureless lambda into a plain function pointer, the same form as
    // fakeStat.
    EXPECT_EQ(foreignCodeIn(smaps, executable.st_dev, executable.st_ino, +statPath), std::nullopt);
}

// Takes a capability out of this thread's effective set for the scope and
// puts it back after (it stays permitted).
class WithoutEffectiveCapability {
public:
    explicit WithoutEffectiveCapability(int capability) {
        // If this read fails, ok_ stays false and the destructor does nothing, so the zeroed
        // saved_ is never written back as the thread's capabilities.
        if (::syscall(SYS_capget, &header_, saved_) != 0) return;
        __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
        // Version 3 of the interface splits each set into two 32-bit words. CAP_KILL is 5, so this
        // clears bit 5 of word 0.
        lowered[capability / 32].effective &= ~(1u << (capability % 32));
        ok_ = ::syscall(SYS_capset, &header_, lowered) == 0;
    }
    ~WithoutEffectiveCapability() {
        if (ok_) ::syscall(SYS_capset, &header_, saved_);
    }
    bool ok() const { return ok_; }

private:
    __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct saved_[2]{};
    bool ok_ = false;
};

// A service confined to the capabilities it needs has no CAP_KILL, so it may
// not signal another user's process: that peer is still there, not gone.
TEST(PeerProcessTest, AnotherUsersPeerIsAliveToAServiceWithoutTheRightToSignalIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a peer of another user";
    // Credentials are taken when the peer connects, so it connects as that user.
    const int listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listening, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string name = "lodestar-peer-test-" + std::to_string(::getpid());
    std::memcpy(address.sun_path + 1, name.data(), name.size());  // abstract: no file to remove
    // An abstract name is every byte within the length, not a string ended by NUL. The length
    // therefore covers the leading NUL and the name only, and the child must connect with the same
    // one.
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    ASSERT_EQ(::bind(listening, reinterpret_cast<sockaddr*>(&address), length), 0);
    // Listening starts before the fork, so the child's connect can't come too early and be
    // refused.
    ASSERT_EQ(::listen(listening, 1), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group goes first: once the user is no longer root, the process may not change its
        // group. The exit codes 1 and 2 tell which step failed.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
        const int connection = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (::connect(connection, reinterpret_cast<sockaddr*>(&address), length) != 0) ::_exit(2);
        // The parent accepts after the fork, so the child holds no copy of that end, and closing
        // it in the parent ends this read.
        char done = 0;
        (void)!::read(connection, &done, 1);  // until the test closes its end
        ::_exit(0);
    }
    const int accepted = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(listening);
    ASSERT_GE(accepted, 0);
    {
        // Declared first in the block, so it is destroyed last: the capability is missing during
        // both fromSocket and processProblem, and is back before the child is reaped.
        WithoutEffectiveCapability withoutKill(CAP_KILL);
        ASSERT_TRUE(withoutKill.ok());
        std::string reason;
        const auto peer = PeerProcess::fromSocket(accepted, &reason);
        ASSERT_NE(peer, nullptr) << reason;
        EXPECT_EQ(peer->userIdentifier(), 65534u);
        EXPECT_EQ(peer->processProblem(false), std::nullopt);
    }
    ::close(accepted);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace lodestar
