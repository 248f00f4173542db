// Which paths lie in a Linux startup location, and whose they are.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/endpoint_security/linux/linux_startup_locations.h"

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
    }
    // Each home once, however the account database wrote it.
    const auto& all = table.locations();
    EXPECT_EQ(std::count_if(all.begin(), all.end(),
                            [](const LinuxStartupLocation& l) { return l.path == "/home/alice/.bashrc"; }),
              1);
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
