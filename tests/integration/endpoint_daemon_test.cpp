// The signed endpoint daemon and the console as separate processes: who is
// admitted, how the daemon starts and stops.
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/observation_journal.h"
#include "tests/support/child_process.h"
#include "tests/support/temporary_directory.h"

namespace lodestar {
namespace {

namespace fs = std::filesystem;
using testing::ChildProcess;
using testing::ChildResult;
using testing::runToCompletion;

// The ad hoc, other-team and oversized copies are signed with this same identifier, so a refusal
// of one of them cannot be put down to a wrong name.
constexpr const char* appIdentifier = "com.lanternworks.lodestar";

// The costly material, a scratch directory, a second signing identity and the folder of anchors,
// is made once for the suite and shared. GoogleTest builds a new fixture object for each test, so
// the runtime directory and socket path below are fresh every time and no test meets a socket left
// by another.
class EndpointDaemon : public ::testing::Test {
protected:
    // Owned by the suite: created in SetUpTestSuite and deleted in TearDownTestSuite. in()
    // dereferences it without a check, so nothing may build a path outside that span, static
    // initialisers included.
    static inline testing::TemporaryDirectory* directory = nullptr;
    static inline std::string anchors;
    static inline std::string otherIdentity;

    static std::string in(const std::string& name) { return (directory->path() / name).string(); }

    static void SetUpTestSuite() {
        directory = new testing::TemporaryDirectory();
        fs::create_directories(in("anchors"));
        otherIdentity = in("other-identity");
        const ChildResult made = runToCompletion("/bin/bash", {LODESTAR_IDENTITY_SCRIPT, otherIdentity, "OTHERTEAM1"},
                                                 {}, directory->path().string());
        ASSERT_EQ(made.exitStatus, 0) << made.standardError;
        // The daemon trusts both anchors, so the other team fails on its team alone.
        fs::copy_file(std::string(LODESTAR_IDENTITY_DIR) + "/anchors.pem", in("anchors/development.pem"));
        fs::copy_file(otherIdentity + "/anchors.pem", in("anchors/other.pem"));
        anchors = in("anchors");
    }
    static void TearDownTestSuite() {
        delete directory;
        directory = nullptr;
    }

    // Short: a socket path must fit in 108 bytes.
    std::string runtime = in("run" + std::to_string(++runs));
    // Incremented by the initialiser of runtime, once per fixture object, so the first test uses
    // run1, the second run2, and so on.
    static inline int runs = 0;
    // Built from runtime, so it has to stay declared after it: members are initialised in
    // declaration order.
    std::string socket = runtime + "/com.lanternworks.lodestar.endpoint.observer";

    // Daemon and console are given the same pair of settings, which is how a console started by a
    // test finds that test's daemon and no other.
    std::vector<std::string> environment() const {
        return {"LODESTAR_RUNTIME_DIR=" + runtime, "LODESTAR_TRUST_ANCHORS=" + anchors};
    }
    // Waits for the socket file for up to 1000 steps of 10 ms, about ten seconds. The file only
    // shows that the service has been opened, so tests that need the main loop running make a
    // successful poll first. A timeout is recorded with EXPECT, since ASSERT cannot be used in a
    // function that returns a value, and the daemon is returned regardless.
    std::unique_ptr<ChildProcess> startDaemon() {
        auto daemon = std::make_unique<ChildProcess>(LODESTAR_SIGNED_DAEMON, std::vector<std::string>{}, environment(),
                                                     directory->path().string());
        for (int i = 0; i < 1000 && !fs::exists(socket); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_TRUE(fs::exists(socket)) << "the daemon did not open its service";
        return daemon;
    }
    // The program is a parameter so that every peer makes the identical request, leaving its
    // executable as the only difference between a served and a refused run.
    ChildResult poll(const std::string& console) {
        return runToCompletion(console, {"endpoint", "--json"}, environment(), directory->path().string());
    }
    // Signs a copy, so the unsigned console that other tests start from stays unchanged. The
    // options in how go between the sign command and the file, which comes last. Each caller needs
    // its own name, because an existing copy is overwritten.
    static std::string sign(const std::string& name, const std::vector<std::string>& how) {
        const std::string copy = in(name);
        fs::copy_file(LODESTAR_UNSIGNED_CONSOLE, copy, fs::copy_options::overwrite_existing);
        std::vector<std::string> arguments{"sign"};
        arguments.insert(arguments.end(), how.begin(), how.end());
        arguments.push_back(copy);
        const ChildResult signed_ = runToCompletion(LODESTAR_SIGN_TOOL, arguments, {}, directory->path().string());
        EXPECT_EQ(signed_.exitStatus, 0) << signed_.standardError;
        return copy;
    }
    // Key, certificate and chain come from one directory while the identifier is passed
    // separately, so a test can vary the team or the identifier and keep the other correct.
    static std::vector<std::string> identity(const std::string& dir, const std::string& identifier) {
        return {"--identifier", identifier, "--key", dir + "/team.key", "--cert", dir + "/team.pem",
                "--chain", dir + "/developer-ca.pem"};
    }
};

TEST_F(EndpointDaemon, ServesTheSignedAppAndRefusesEveryOtherPeer) {
    auto daemon = startDaemon();

    // The genuine app goes first: without one served request, the refusals further down could come
    // from a daemon that answers nobody.
    const ChildResult served = poll(LODESTAR_SIGNED_CONSOLE);
    ASSERT_EQ(served.exitStatus, 0) << served.standardError;
    // Decodes the first line alone. If there is no newline, find returns npos and substr keeps the
    // whole output.
    const auto snapshot = decodeJson<ObservationSnapshot>(served.standardOutput.substr(0, served.standardOutput.find('\n')));
    ASSERT_TRUE(snapshot.ok()) << snapshot.error() << "\n" << served.standardOutput;
    EXPECT_EQ(snapshot.value().protocolVersion, 1);

    const std::string tampered = in("tampered-console");
    fs::copy_file(LODESTAR_SIGNED_CONSOLE, tampered);
    {
        // The last byte before the signature: the section header table,
        // which the loader never reads, so the copy still runs and only its
        // signature tells it apart.
        std::fstream file(tampered, std::ios::in | std::ios::out | std::ios::binary);
        // The arithmetic relies on the file ending with the signature blob and then a 12-byte
        // trailer whose first four bytes hold the blob's length, big-endian. For a 10000-byte file
        // with length bytes 00 00 08 00, the blob is 2048 bytes at 7940 to 9987, and the byte to
        // change is 10000 - 12 - 2048 - 1 = 7939.
        const auto size = static_cast<std::streamoff>(fs::file_size(tampered));
        unsigned char length[4] = {};
        file.seekg(size - 12);
        file.read(reinterpret_cast<char*>(length), 4);
        // Each byte is widened before its shift, so a high first byte cannot overflow an int.
        const std::streamoff blob = std::streamoff(length[0]) << 24 | std::streamoff(length[1]) << 16 |
                                    std::streamoff(length[2]) << 8 | std::streamoff(length[3]);
        const std::streamoff last = size - 12 - blob - 1;
        file.seekg(last);
        const char original = static_cast<char>(file.get());
        // Reading moved the position on by one, so it is set back to overwrite the same byte. A
        // file stream also needs a seek between a read and a write.
        file.seekp(last);
        // XOR with a nonzero value changes the byte whatever it was. The stream closes at the end
        // of this block, which flushes the change before the copy is run; Linux will not execute a
        // file that is still open for writing.
        file.put(static_cast<char>(original ^ 0x5A));
    }
    // Each entry is wrong in one respect. The third has the development team's identity but
    // another identifier; the fourth has the right identifier but another team.
    const struct {
        const char* name;
        std::string program;
    } refused[] = {
        {"unsigned", LODESTAR_UNSIGNED_CONSOLE},
        {"ad hoc", sign("adhoc-console", {"--identifier", appIdentifier, "--adhoc"})},
        {"another identifier", sign("other-id-console", identity(LODESTAR_IDENTITY_DIR, "com.lanternworks.lodestar.endpoint"))},
        {"another team", sign("other-team-console", identity(otherIdentity, appIdentifier))},
        {"tampered", tampered},
    };
    for (const auto& peer : refused) {
        const ChildResult result = poll(peer.program);
        // Status 4 is the console's result for a refusal, distinct from the 3 it gives when no
        // service runs, so a daemon that had died would not pass for one that refused.
        EXPECT_EQ(result.exitStatus, 4) << peer.name << ": " << result.standardError;
        EXPECT_TRUE(result.standardOutput.empty()) << peer.name;
    }
    // The daemon is unharmed by the refusals.
    EXPECT_EQ(poll(LODESTAR_SIGNED_CONSOLE).exitStatus, 0);
    EXPECT_TRUE(daemon->running());
}

// With root the daemon observes this machine: the console sees a process's
// fork, exec and exit with the right pids and status.
TEST_F(EndpointDaemon, TheConsoleShowsRealProcessesOfThisMachine) {
    if (::geteuid() != 0) GTEST_SKIP() << "observing the machine needs root";
    auto daemon = startDaemon();
    // The socket opens before the event client starts; the first answered
    // poll comes after it, so nothing below happens before observing.
    ASSERT_EQ(poll(LODESTAR_SIGNED_CONSOLE).exitStatus, 0);
    // The child is started and reaped before the first cursor poll, so its events have to be found
    // in what the daemon recorded, not caught live.
    ChildProcess failing("/bin/sh", {"-c", "exit 1"}, {}, directory->path().string());
    const pid_t pid = failing.pid();
    ASSERT_EQ(failing.wait().exitStatus, 1);

    // These live outside the polling loop because the fork, exec and exit may arrive in different
    // snapshots.
    bool forked = false, executed = false;
    std::string seenExecs;
    std::optional<std::int32_t> exitStatus;
    std::uint64_t cursor = 0;
    // Stops once the exit has been seen, or after 500 attempts with 20 ms pauses, at least ten
    // seconds. The condition is checked only between polls, so the rest of the output that held
    // the exit is still examined.
    for (int attempt = 0; attempt < 500 && !exitStatus; ++attempt) {
        const ChildResult polled = runToCompletion(LODESTAR_SIGNED_CONSOLE,
                                                   {"endpoint", "--json", "--cursor", std::to_string(cursor)},
                                                   environment(), directory->path().string());
        ASSERT_EQ(polled.exitStatus, 0) << polled.standardError;
        std::istringstream lines(polled.standardOutput);
        std::string line;
        while (std::getline(lines, line)) {
            const auto snapshot = decodeJson<ObservationSnapshot>(line);
            ASSERT_TRUE(snapshot.ok()) << snapshot.error();
            ASSERT_EQ(snapshot.value().state, SensorState::observing) << snapshot.value().detail;
            for (const auto& e : snapshot.value().events) {
                forked = forked || (e.kind == ObservationEvent::Kind::fork && e.relatedProcess &&
                                    e.relatedProcess->pid == pid);
                if (e.kind == ObservationEvent::Kind::execution && e.process.pid == pid) {
                    seenExecs += " [" + e.process.executable + "]";
                    // /bin/sh is often a symbolic link, and the event may name its target. If it
                    // leads to dash, canonical gives a path ending in dash, and only that file
                    // name is compared, so the directory does not matter.
                    executed = executed ||
                               fs::path(e.process.executable).filename() == fs::path(fs::canonical("/bin/sh")).filename();
                }
                if (e.kind == ObservationEvent::Kind::exit && e.process.pid == pid) exitStatus = e.exitStatus;
            }
            // Passing the last cursor to the next poll continues from there instead of starting
            // again at 0.
            cursor = snapshot.value().cursor;
        }
        if (!exitStatus) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(forked);
    EXPECT_TRUE(executed) << "execs seen:" << seenExecs;
    // The event carries the raw wait status, with the exit code in the second byte: exit 1 becomes
    // 1 << 8 = 256, while wait() above reported the decoded 1. An empty optional never equals 256,
    // so a timeout fails here too.
    EXPECT_EQ(exitStatus, 256);
}

TEST_F(EndpointDaemon, StopsWithStatusZeroOnSigtermAndSigint) {
    // Both rounds share one fixture and so one socket path. The first daemon must remove its
    // socket, or startDaemon would take the leftover file for the second daemon's.
    for (const int signal : {SIGTERM, SIGINT}) {
        auto daemon = startDaemon();
        // A poll is answered only from the main loop, which runs after the
        // signal sources exist; a signal before that ends the process by default.
        ASSERT_EQ(poll(LODESTAR_SIGNED_CONSOLE).exitStatus, 0);
        daemon->signal(signal);
        const ChildResult stopped = daemon->wait();
        EXPECT_EQ(stopped.exitStatus, 0) << signal << ": " << stopped.standardError;
        EXPECT_FALSE(fs::exists(socket)) << signal;
    }
}

// An unsigned process connects and its child becomes the genuine app while
// the process keeps the socket: whichever program the daemon sees when it
// admits, the unsigned process is never answered on that connection.
TEST_F(EndpointDaemon, AConnectionCannotBeHandedToTheAppAfterConnecting) {
    auto daemon = startDaemon();
    // The probe is given the service name, the race mode and then the command line its child is to
    // become. Its exit status is the verdict.
    const ChildResult raced =
        runToCompletion(LODESTAR_IPC_PEER_PROBE,
                        {"com.lanternworks.lodestar.endpoint.observer", "race", LODESTAR_SIGNED_CONSOLE, "endpoint", "--json"},
                        environment(), directory->path().string());
    EXPECT_EQ(raced.exitStatus, 0) << raced.standardError;
    EXPECT_EQ(poll(LODESTAR_SIGNED_CONSOLE).exitStatus, 0);
}

// A large executable is refused before its code is read, and the app is
// served all the while.
TEST_F(EndpointDaemon, AnOversizedPeerIsRefusedWithoutHoldingUpTheApp) {
    const std::string big = in("big-console");
    fs::copy_file(LODESTAR_UNSIGNED_CONSOLE, big, fs::copy_options::overwrite_existing);
    // The file is enlarged before it is signed because the signature is located from the end of
    // the file; growing it afterwards would leave zeros where the trailer belongs.
    fs::resize_file(big, 300ull * 1024 * 1024);  // sparse: the tail reads as zeros
    const ChildResult signed_ =
        runToCompletion(LODESTAR_SIGN_TOOL, {"sign", "--identifier", appIdentifier, "--adhoc", big}, {},
                        directory->path().string());
    ASSERT_EQ(signed_.exitStatus, 0) << signed_.standardError;
    auto daemon = startDaemon();
    // Started without waiting, so the app's poll below is made while this peer may still be under
    // examination. Waiting for it first would no longer test that the app is served meanwhile.
    ChildProcess stranger(big, {"endpoint", "--json"}, environment(), directory->path().string());
    EXPECT_EQ(poll(LODESTAR_SIGNED_CONSOLE).exitStatus, 0);
    const ChildResult refused = stranger.wait();
    EXPECT_NE(refused.exitStatus, 0);
    EXPECT_TRUE(refused.standardOutput.empty());
    fs::remove(big);
}

TEST_F(EndpointDaemon, ASecondDaemonLeavesTheRunningOneAlone) {
    auto daemon = startDaemon();
    ASSERT_EQ(poll(LODESTAR_SIGNED_CONSOLE).exitStatus, 0);
    // The same environment gives the second daemon the same runtime directory, which is what makes
    // the two collide. The first has already answered a poll, so it is fully up by then.
    const ChildResult second = runToCompletion(LODESTAR_SIGNED_DAEMON, {}, environment(), directory->path().string());
    EXPECT_EQ(second.exitStatus, 1);
    EXPECT_NE(second.standardError.find("another instance (pid " + std::to_string(daemon->pid()) + ")"),
              std::string::npos)
        << second.standardError;
    EXPECT_EQ(poll(LODESTAR_SIGNED_CONSOLE).exitStatus, 0);
    EXPECT_TRUE(daemon->running());
}

TEST_F(EndpointDaemon, AnUnsignedDaemonRefusesToStart) {
    const ChildResult result = runToCompletion(LODESTAR_UNSIGNED_DAEMON, {}, environment(), directory->path().string());
    EXPECT_EQ(result.exitStatus, 1);
    // Compared whole, not searched, so any further output on standard error fails the test.
    EXPECT_EQ(result.standardError, "Lodestar observer requires an Apple-issued code signature with a Team ID.\n");
    EXPECT_FALSE(fs::exists(socket));
}

// A misconfigured event source is a failed start like the others: status
// 1, said on standard error, and no service opened.
TEST_F(EndpointDaemon, AnUnknownEventSourceIsAFailedStart) {
    // The other settings stay valid, leaving the event source as the only reason for the start to
    // fail.
    auto settings = environment();
    settings.push_back("LODESTAR_ENDPOINT_EVENTS=audit");
    const ChildResult result = runToCompletion(LODESTAR_SIGNED_DAEMON, {}, settings, directory->path().string());
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_NE(result.standardError.find("could not start: LODESTAR_ENDPOINT_EVENTS must be kernel-programs or "
                                        "process-connector"),
              std::string::npos)
        << result.standardError;
    EXPECT_FALSE(fs::exists(socket));
}

TEST_F(EndpointDaemon, TheConsoleSaysWhenNoServiceRuns) {
    // No daemon is started and the runtime directory is new to this test, so there is no socket to
    // connect to.
    const ChildResult result = poll(LODESTAR_SIGNED_CONSOLE);
    EXPECT_EQ(result.exitStatus, 3);
    EXPECT_NE(result.standardError.find("not running"), std::string::npos) << result.standardError;
}

}  // namespace
}  // namespace lodestar
