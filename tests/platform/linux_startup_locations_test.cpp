// Which paths lie in a Linux startup location, and whose they are.
#include <algorithm>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/endpoint_security/linux/linux_startup_location_table.h"
#include "platform/endpoint_security/linux/linux_startup_locations.h"
#include "platform/endpoint_security/linux/startup_location_marks.h"

namespace lodestar {
namespace {

TEST(LinuxStartupLocations, AFileCountsInItsLocationAndTheSubfoldersItNamesAlone) {
    const LinuxStartupLocations table({"/home/alice", "/home/alice/", "/root", "relative", "/"});
    struct Case {
        const char* path;
        bool inLocation;
        bool systemWide;
    };
    const Case cases[] = {
        // Units, their wants and drop-ins; not deeper, not other subfolders.
        {"/etc/systemd/system/evil.service", true, true},
        {"/etc/systemd/system/multi-user.target.wants/evil.service", true, true},
        {"/etc/systemd/system/ssh.service.d/override.conf", true, true},
        {"/etc/systemd/system/ssh.service.d/deeper/x.conf", false, false},
        {"/etc/systemd/system/other/x", false, false},
        {"/etc/systemd/system", false, false},
        {"/etc/systemd/systemd/x", false, false},
        {"/usr/lib/systemd/user/x.service", true, true},
        // Schedules, rc, shells, the loader, modules, devices.
        {"/etc/cron.d/job", true, true},
        {"/var/spool/cron/crontabs/alice", true, true},
        {"/etc/crontab", true, true},
        {"/etc/crontab.bak", false, false},
        {"/etc/rc.local", true, true},
        {"/etc/init.d/daemon", true, true},
        {"/etc/profile.d/x.sh", true, true},
        {"/etc/bash.bashrc", true, true},
        {"/etc/ld.so.preload", true, true},
        {"/etc/modules-load.d/x.conf", true, true},
        {"/etc/udev/rules.d/99-x.rules", true, true},
        {"/etc/xdg/autostart/x.desktop", true, true},
        {"/etc/passwd", false, false},
        {"/tmp/x", false, false},
        // Each account's own, seen by that account alone.
        {"/home/alice/.bashrc", true, false},
        {"/home/alice/.config/autostart/x.desktop", true, false},
        {"/home/alice/.config/systemd/user/x.service", true, false},
        {"/home/alice/.config/systemd/user/default.target.wants/x.service", true, false},
        {"/home/alice/.bashrc.d/x", false, false},
        {"/home/alice/notes.txt", false, false},
        {"/root/.profile", true, false},
        {"/home/bob/.bashrc", false, false},
        {"relative/.bashrc", false, false},
        {"/.bashrc", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(table.isStartupFilePath(c.path), c.inLocation);
        EXPECT_EQ(table.isSystemStartupPath(c.path), c.systemWide);
        // The byte prefilter passes every path in a location, whole or as a
        // folder and a name.
        if (c.inLocation) {
            const std::string path = c.path;
            const std::size_t slash = path.rfind('/');
            EXPECT_TRUE(table.isStartupCandidate(path, std::nullopt));
            EXPECT_TRUE(table.isStartupCandidate(path.substr(0, slash), std::string_view(path).substr(slash + 1)));
        }
    }
    // Each home once, however the account database wrote it.
    const auto& all = table.locations();
    EXPECT_EQ(std::count_if(all.begin(), all.end(),
                            [](const LinuxStartupLocation& l) { return l.path == "/home/alice/.bashrc"; }),
              1);
}

TEST(LinuxStartupLocations, ThePrefilterTurnsAwayOnlyCanonicalPathsOutsideEveryLocation) {
    const LinuxStartupLocations table({"/home/alice"});
    struct Case {
        const char* path;
        std::optional<std::string_view> name;
        bool candidate;
    };
    const Case cases[] = {
        {"/tmp/x", std::nullopt, false},
        {"/etc/systemd/system", std::nullopt, false},  // the folder itself
        {"/etc", "cron.d", false},
        {"/etc/cron.d", "job", true},
        {"/etc", "crontab", true},
        {"/home/alice", "notes.txt", false},
        {"/home/alice", ".bashrc", true},
        // Undecidable on bytes: the text test decides after standardising.
        {"/etc/cron.d/../passwd", std::nullopt, true},
        {"/etc//cron.d/job", std::nullopt, true},
        {"relative/job", std::nullopt, true},
        {"/etc/cron.d", "..", true},
        {"/etc/crontab", "", true},                // "/etc/crontab/" is the file
        {"/private/etc/crontab", std::nullopt, true},  // standardising may drop "/private"
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + std::string(c.name.value_or("")));
        EXPECT_EQ(table.isStartupCandidate(c.path, c.name), c.candidate);
    }
}

TEST(LinuxStartupLocations, HomesOfTheKernelsOwnFileSystemsAreNoHomes) {
    const LinuxStartupLocations table({"/dev", "/run/ircd", "/proc/x", "/sys", "/var/mail", "/devices"});
    EXPECT_EQ(table.homes(), (std::vector<std::string>{"/var/mail", "/devices"}));
    EXPECT_FALSE(table.isStartupFilePath("/dev/.bashrc"));
    EXPECT_TRUE(table.isStartupFilePath("/devices/.bashrc"));
}

TEST(LinuxStartupLocations, TheTableInForceFollowsTheAccountDatabase) {
    std::vector<std::string> homes = {"/home/alice"};
    LinuxStartupLocationTable table([&] { return homes; }, "/etc/passwd");
    const std::uint64_t before = table.generation();
    EXPECT_FALSE(table.refresh());
    EXPECT_FALSE(table.isStartupFilePath("/home/carol/.bashrc"));
    homes.push_back("/home/carol");
    EXPECT_TRUE(table.refresh());
    EXPECT_NE(table.generation(), before);
    EXPECT_TRUE(table.isStartupFilePath("/home/carol/.bashrc"));
    EXPECT_TRUE(table.isStartupFilePath("/home/carol/./.bashrc"));  // standardised first
    EXPECT_FALSE(table.isSystemStartupPath("/home/carol/.bashrc"));
    EXPECT_TRUE(table.isSystemStartupPath("/etc/cron.d/job"));
    const auto prefixes = table.targetPrefixes();
    EXPECT_NE(std::find(prefixes.begin(), prefixes.end(), "/home/carol/.bashrc"), prefixes.end());
    EXPECT_NE(std::find(prefixes.begin(), prefixes.end(), "/etc/cron.d/"), prefixes.end());
}

// Which folders made, removed or moved make the marks look again.
TEST(StartupLocationMarks, OnlyFoldersOfLocationsOrAboveThemConcernTheMarks) {
    const LinuxStartupLocations table({"/home/alice"});
    struct Case {
        const char* path;
        bool concerns;
    };
    const Case cases[] = {
        {"/etc/cron.d", true},                                            // a location folder
        {"/home/alice/.config", true},                                    // above one
        {"/home", true},                                                  // above a home
        {"/home/alice", true},                                            // a home: its start files' folder
        {"/etc/systemd/system/x.service.d", true},                        // a subfolder a location names
        {"/etc/systemd/system/other", false},                             // one it does not
        {"/home/alice/junk", false},                                      // below a home, no location
        {"/home/alice/.config/autostart/deeper", false},                  // below a location
        {"/tmp/x", false},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(StartupLocationMarks::concerns(table, c.path), c.concerns) << c.path;
}

TEST(LinuxStartupLocations, TheAccountDatabaseNamesRootsHome) {
    const std::vector<std::string> homes = accountHomes();
    EXPECT_NE(std::find(homes.begin(), homes.end(), "/root"), homes.end());
    for (const std::string& home : homes) {
        EXPECT_EQ(home.front(), '/') << home;
        EXPECT_NE(home, "/");
    }
}

}  // namespace
}  // namespace lodestar
