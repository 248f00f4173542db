/*
 * Checks stringByStandardizingPath against a table of inputs and expected results. The home
 * folders and the disk it asks about come from a PathEnvironment filled with lambdas, so the
 * outcome doesn't depend on the machine or the user running the test.
 */
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "platform/system/path_standardization.h"

namespace lodestar {
namespace {

PathEnvironment fakeEnvironment() {
    PathEnvironment environment;
    // An empty user gives the home for a bare ~. A name not known here gives nullopt, and
    // ~nobody/x is then expected back unchanged.
    environment.homeDirectory = [](std::string_view user) -> std::optional<std::string> {
        if (user.empty()) return std::string("/Users/me");
        if (user == "ann") return std::string("/Users/ann");
        return std::nullopt;
    };
    environment.exists = [](const std::string& path) {
        // These entries decide when a leading /private goes: /private/tmp/../etc/hosts amounts to
        // /private/etc/hosts, which loses the prefix because /etc/hosts is listed.
        // /private/var/missing keeps it, as /var/missing isn't.
        static const std::set<std::string> onDisk = {"/var/db", "/tmp", "/etc/hosts"};
        return onDisk.contains(path);
    };
    return environment;
}

TEST(StringByStandardizingPath, AppliesEveryNormalisation) {
    const struct {
        const char* input;
        const char* expected;
    } cases[] = {
        {"/Library//LaunchDaemons///x.plist", "/Library/LaunchDaemons/x.plist"},
        {"/Library/./LaunchDaemons/./x.plist", "/Library/LaunchDaemons/x.plist"},
        {"/Library/LaunchDaemons/", "/Library/LaunchDaemons"},
        {"/", "/"},
        {"//", "/"},
        {"/tmp/../Library/LaunchDaemons/x.plist", "/Library/LaunchDaemons/x.plist"},
        {"/../../etc", "/etc"},
        {"/a/b/c/../../d", "/a/d"},
        {"relative/../x", "relative/../x"},
        {"./x", "x"},
        {"~", "/Users/me"},
        {"~/Library/LaunchAgents/", "/Users/me/Library/LaunchAgents"},
        {"~ann/x", "/Users/ann/x"},
        {"~nobody/x", "~nobody/x"},
        {"/private/var/db", "/var/db"},
        {"/private/tmp/", "/tmp"},
        {"/private/var/missing", "/private/var/missing"},
        {"/privately/tmp", "/privately/tmp"},
        {"/private", "/private"},
        {"/private/tmp/../etc/hosts", "/etc/hosts"},
        {"", ""},
    };
    const PathEnvironment environment = fakeEnvironment();
    for (const auto& c : cases) {
        EXPECT_EQ(stringByStandardizingPath(c.input, environment), c.expected) << c.input;
    }
}

}  // namespace
}  // namespace lodestar
