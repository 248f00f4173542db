// The signed network daemon and the console as separate processes: start-up
// with and without the expected service name, what the console sees, and an
// orderly stop. As root the daemon runs in a network namespace of its own,
// so its netfilter rules never touch the host's.
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/json_reader.h"
#include "network/network_records.h"
#include "tests/support/child_process.h"
#include "tests/support/temporary_directory.h"

namespace lodestar {
namespace {

namespace fs = std::filesystem;
using testing::ChildProcess;
using testing::ChildResult;
using testing::runToCompletion;

// An unreadable file gives an empty string and no error, so callers notice it through their
// searches: SetUp, for instance, then fails on the missing key.
std::string readFile(const fs::path& path) {
    std::ifstream file(path);
    std::stringstream content;
    content << file.rdbuf();
    return content.str();
}

class NetworkDaemon : public ::testing::Test {
protected:
    // Declared first because runtime is built from it, and members are initialised in declaration
    // order.
    testing::TemporaryDirectory directory;
    std::string runtime = (directory.path() / "run").string();
    // The three steps up go from bundle/Contents/MacOS/program to the bundle itself, from which
    // Contents/Info.plist is then read.
    const fs::path bundle = fs::path(LODESTAR_SIGNED_NETWORK_DAEMON).parent_path().parent_path().parent_path();
    std::string serviceName;

    void SetUp() override {
        const std::string info = readFile(bundle / "Contents/Info.plist");
        const auto key = info.find("<key>NEMachServiceName</key>");
        ASSERT_NE(key, std::string::npos);
        // The value is the first string element after the key, and 8 is the length of its opening
        // tag. With that tag at 100 and the closing tag at 110, start is 108 and the name is the 2
        // characters between.
        const auto start = info.find("<string>", key) + 8;
        serviceName = info.substr(start, info.find("</string>", start) - start);
    }
    std::vector<std::string> environment() const {
        return {"LODESTAR_RUNTIME_DIR=" + runtime,
                "LODESTAR_TRUST_ANCHORS=" + std::string(LODESTAR_IDENTITY_DIR) + "/anchors.pem"};
    }
    // Returns at once, without waiting for the service. unshare replaces itself with the program
    // instead of forking, so a signal sent to the child reaches the daemon and the exit status is
    // the daemon's own.
    std::unique_ptr<ChildProcess> launch(const std::string& program) {
        if (::geteuid() == 0) {
            return std::make_unique<ChildProcess>("/usr/bin/unshare", std::vector<std::string>{"--net", program},
                                                  environment(), directory.path().string());
        }
        return std::make_unique<ChildProcess>(program, std::vector<std::string>{}, environment(),
                                              directory.path().string());
    }
    // Launched, and its service open.
    std::unique_ptr<ChildProcess> start(const std::string& program) {
        auto daemon = launch(program);
        const fs::path socket = fs::path(runtime) / serviceName;
        // Polls for up to 1000 steps of 10 ms, about ten seconds. Running out of time is not
        // reported here, so the caller has to check that the socket exists.
        for (int i = 0; i < 1000 && !fs::exists(socket); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return daemon;
    }
    ChildResult console(const std::string& program, const std::vector<std::string>& arguments) {
        return runToCompletion(program, arguments, environment(), directory.path().string());
    }
};

TEST_F(NetworkDaemon, ServesTheAppAndReportsItsProviders) {
    auto daemon = start(LODESTAR_SIGNED_NETWORK_DAEMON);
    ASSERT_TRUE(fs::exists(fs::path(runtime) / serviceName)) << "the daemon did not open " << serviceName;

    const ChildResult polled = console(LODESTAR_SIGNED_CONSOLE, {"network", "--json"});
    ASSERT_EQ(polled.exitStatus, 0) << polled.standardError;
    // Only the first line is decoded. If there is no newline, find returns npos and substr takes
    // the whole output.
    const auto page = decodeJson<NetworkObservationSnapshot>(polled.standardOutput.substr(0, polled.standardOutput.find('\n')));
    ASSERT_TRUE(page.ok()) << page.error() << ": " << polled.standardOutput;
    ASSERT_TRUE(page.value().policy.has_value());
    if (::geteuid() == 0) {
        EXPECT_EQ(page.value().state, NetworkSensorState::observing) << page.value().detail;
        EXPECT_TRUE(page.value().policy->dataReady);
        EXPECT_TRUE(page.value().policy->packetReady);
    } else {
        // Without the rights to put its rules in place, the settings fail.
        EXPECT_EQ(page.value().state, NetworkSensorState::failed);
        EXPECT_EQ(page.value().detail, "macOS could not apply bidirectional observation settings.");
        EXPECT_FALSE(page.value().policy->dataReady);
        // Isolation needs both providers: refused, and said so.
        const ChildResult isolate = console(LODESTAR_SIGNED_CONSOLE, {"policy", "isolate"});
        EXPECT_EQ(isolate.exitStatus, 1);
        EXPECT_NE(isolate.standardOutput.find("refused: Both socket and packet providers must confirm readiness"),
                  std::string::npos)
            << isolate.standardOutput;
    }

    // An unsigned console is turned away before any reply.
    EXPECT_EQ(console(LODESTAR_UNSIGNED_CONSOLE, {"network"}).exitStatus, 4);

    daemon->signal(SIGTERM);
    const ChildResult stopped = daemon->wait();
    EXPECT_EQ(stopped.exitStatus, 0) << stopped.standardError;
    // Status 3 sets an absent daemon apart from the 4 for a console that was turned away.
    EXPECT_EQ(console(LODESTAR_SIGNED_CONSOLE, {"network"}).exitStatus, 3) << "not running once stopped";
}

// Both capability sets have to lose net_admin. When root executes a program, its new permitted set
// is drawn from the bounding set and from the inheritable set, so either one still holding the
// right would hand it back. The chain is spelled out here because launch puts nothing between
// unshare and the daemon.
TEST_F(NetworkDaemon, WithoutTheRightToChangeTheFirewallTheSettingsFailAndNoPacketProviderStarts) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop the capabilities in question";
    // Root, in a namespace of its own, but without CAP_NET_ADMIN.
    auto daemon = std::make_unique<ChildProcess>(
        "/usr/bin/unshare",
        std::vector<std::string>{"--net", "/usr/bin/setpriv", "--inh-caps=-net_admin", "--bounding-set=-net_admin",
                                 LODESTAR_SIGNED_NETWORK_DAEMON},
        environment(), directory.path().string());
    const fs::path socket = fs::path(runtime) / serviceName;
    for (int i = 0; i < 1000 && !fs::exists(socket); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const ChildResult polled = console(LODESTAR_SIGNED_CONSOLE, {"network", "--json"});
    // A socket that never appeared is caught here, as a console without a daemon exits with 3. The
    // failed settings do not end the daemon: it goes on answering and still stops with 0.
    ASSERT_EQ(polled.exitStatus, 0) << polled.standardError;
    const auto page = decodeJson<NetworkObservationSnapshot>(polled.standardOutput.substr(0, polled.standardOutput.find('\n')));
    ASSERT_TRUE(page.ok()) << page.error();
    EXPECT_EQ(page.value().state, NetworkSensorState::failed);
    EXPECT_EQ(page.value().detail, "macOS could not apply bidirectional observation settings.");
    ASSERT_TRUE(page.value().policy.has_value());
    EXPECT_FALSE(page.value().policy->dataReady);
    EXPECT_FALSE(page.value().policy->packetReady);
    daemon->signal(SIGTERM);
    EXPECT_EQ(daemon->wait().exitStatus, 0);
}

TEST_F(NetworkDaemon, AServiceNameThatDoesNotMatchEndsStartUpWithStatusOne) {
    // The same signed executable in a bundle whose Info.plist names another version.
    const fs::path copy = directory.path() / "Copy.systemextension/Contents";
    fs::create_directories(copy / "MacOS");
    const fs::path program = copy / "MacOS/com.lanternworks.lodestar.network";
    // copy_file carries the permissions over, so the copy can be executed.
    fs::copy_file(LODESTAR_SIGNED_NETWORK_DAEMON, program);
    std::string info = readFile(bundle / "Contents/Info.plist");
    const auto name = info.find(serviceName);
    ASSERT_NE(name, std::string::npos);
    // Appending a character keeps the old name as a prefix, so comparing only the beginning would
    // not detect the change.
    info.replace(name, serviceName.size(), serviceName + "9");
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // daemon starts.
    std::ofstream(copy / "Info.plist") << info;

    // launch rather than start, which would poll the full ten seconds for a socket that must not
    // appear.
    const ChildResult result = launch(program.string())->wait();
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.standardError, "Network observer could not establish its signed identity or local service name.\n");
    EXPECT_FALSE(fs::exists(fs::path(runtime) / serviceName));

    // Unsigned, in its proper bundle: the same.
    EXPECT_EQ(launch(LODESTAR_UNSIGNED_NETWORK_DAEMON)->wait().exitStatus, 1);
}

}  // namespace
}  // namespace lodestar
