#include <sys/stat.h>
#include <sys/sysmacros.h>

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
    static const std::map<std::string, MappedFile> files = {
        {"/usr/lib/x86_64-linux-gnu/libc.so.6", {makedev(254, 0), 100, 0, S_IFREG | 0755}},
        {"/home/mallory/libinject.so", {makedev(254, 0), 200, 1000, S_IFREG | 0755}},
        {"/usr/lib/x86_64-linux-gnu/libopen.so", {makedev(254, 0), 300, 0, S_IFREG | 0777}},
        {"/usr/lib/moved.so", {makedev(254, 0), 999, 0, S_IFREG | 0755}},
    };
    const auto found = files.find(path);
    return found == files.end() ? std::nullopt : std::optional<MappedFile>(found->second);
}

const dev_t executableDevice = makedev(254, 0);
constexpr ino_t executableInode = 42;

TEST(ForeignCode, OnlyTheExecutableAndRootOwnedSystemLibrariesMayRunCode) {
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
    const auto reason = foreignCodeIn(smaps, executableDevice, executableInode, fakeStat);
    ASSERT_TRUE(reason);
    EXPECT_EQ(*reason, "runs code from /home/mallory/libinject.so");
    EXPECT_EQ(foreignCodeIn(cases[14].smaps, executableDevice, executableInode, fakeStat),
              "has modified code in /opt/app/console");
}

// This very process, as the listener sees it: its own smaps pass.
TEST(ForeignCode, ThisProcessRunsOnlyItsOwnCode) {
    struct stat executable {};
    ASSERT_EQ(::stat("/proc/self/exe", &executable), 0);
    std::ifstream file("/proc/self/smaps");
    const std::string smaps((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(smaps.empty());
    const auto statPath = [](const std::string& path) -> std::optional<MappedFile> {
        struct stat info {};
        if (::stat(path.c_str(), &info) != 0) return std::nullopt;
        return MappedFile{info.st_dev, info.st_ino, info.st_uid, info.st_mode};
    };
    EXPECT_EQ(foreignCodeIn(smaps, executable.st_dev, executable.st_ino, +statPath), std::nullopt);
}

}  // namespace
}  // namespace lodestar
