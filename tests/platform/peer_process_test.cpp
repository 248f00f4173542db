#include <sys/stat.h>
#include <sys/sysmacros.h>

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
        const char* line;
        bool foreign;
    } cases[] = {
        {"the executable", "55d0-55e0 r-xp 00001000 fe:00 42    /opt/app/console", false},
        {"a system library", "7f00-7f10 r-xp 00028000 fe:00 100   /usr/lib/x86_64-linux-gnu/libc.so.6", false},
        {"data of a foreign file", "7f00-7f10 r--p 00000000 fe:00 200   /home/mallory/libinject.so", false},
        {"anonymous code", "7ffd-7ffe r-xp 00000000 00:00 0      [vdso]", false},
        {"a library in a home", "7f00-7f10 r-xp 00001000 fe:00 200   /home/mallory/libinject.so", true},
        {"a writable system library", "7f00-7f10 r-xp 00001000 fe:00 300   /usr/lib/x86_64-linux-gnu/libopen.so", true},
        {"a replaced library", "7f00-7f10 r-xp 00001000 fe:00 500   /usr/lib/x86_64-linux-gnu/libc.so.6", true},
        {"a deleted file", "7f00-7f10 r-xp 00001000 fe:00 600   /usr/lib/gone.so (deleted)", true},
        {"a climb out of the folder", "7f00-7f10 r-xp 00001000 fe:00 999   /usr/lib/../../tmp/x.so", true},
        {"a memory file", "7f00-7f10 r-xp 00000000 00:01 77    /memfd:x (deleted)", true},
        {"an unreadable line", "7f00-7f10 r-xp 00000000 zz 77 /usr/lib/moved.so", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(foreignCodeIn(c.line, executableDevice, executableInode, fakeStat).has_value(), c.foreign) << c.name;
    }
    // Every line counts, not only the first.
    const std::string maps = std::string(cases[0].line) + "\n" + cases[1].line + "\n" + cases[4].line + "\n";
    const auto reason = foreignCodeIn(maps, executableDevice, executableInode, fakeStat);
    ASSERT_TRUE(reason);
    EXPECT_EQ(*reason, "runs code from /home/mallory/libinject.so");
}

}  // namespace
}  // namespace lodestar
