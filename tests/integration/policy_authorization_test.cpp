// Rule changes put to a real polkit: a private system bus and polkitd
// started by the test, in a mount namespace of the program's own (see main)
// where /run/dbus, polkit's actions and a copy of /etc are the test's, so
// the host's bus, rules and accounts are untouched. An account (a test user
// with a password) blocks its app freely, but its unblock needs the person:
// refused without a terminal, accepted once the password is typed at the
// text agent's prompt or a polkit rule allows it; root is never asked.
#include <poll.h>
#include <sched.h>
#include <pty.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/json_reader.h"
#include "network/network_policy_engine.h"
#include "network/policy_authorization.h"
#include "platform/authorization/linux/polkit_authority.h"
#include "platform/system/linux/process_info_internal.h"
#include "tests/support/content_filter_fixture.h"
#include "tests/support/notify_socket.h"
#include "tests/support/own_mount_namespace.h"

namespace lodestar::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr uid_t person = 61234;
constexpr const char* personName = "lodestarprompt";
constexpr const char* password = "a-password-for-tests";
// openssl passwd -6 -salt lodestartest a-password-for-tests
constexpr const char* passwordHash =
    "$6$lodestartest$p5jf5CFoZ9BoHx/kQSdB/AbfF.5Sm5MdjmyedIGhhKVhM/uYZsj9SwV8TSXP8vEL6b3s9M3Q4PckjBaaUEprW/";
constexpr const char* polkitd = "/usr/lib/polkit-1/polkitd";
constexpr const char* allowRule = "/etc/polkit-1/rules.d/49-lodestar-test.rules";

// Set by main once the program has a mount namespace of its own.
bool inMountNamespaceOfItsOwn = false;

std::string output(const ChildResult& result) { return result.standardOutput + result.standardError; }

// The bus, polkit's files and the accounts, made once for the program:
// tmpfs over /run/dbus and over the bus's activation folder (so nothing is
// started behind the test's back), polkit's actions with the package's, and
// a copy of /etc with the test user and its password.
class PrivateSystemBus {
public:
    static PrivateSystemBus& get() {
        static PrivateSystemBus bus;
        return bus;
    }
    const std::string& problem() const { return problem_; }

    // polkitd on the bus, answering; its rules read afresh.
    bool startPolkit() {
        stopPolkit();
        polkit_ = std::make_unique<ChildProcess>(polkitd, std::vector<std::string>{"--no-debug"},
                                                 std::vector<std::string>{}, scratch_.path().string());
        PolkitAuthority authority;
        for (int i = 0; i < 200; ++i) {
            std::promise<AuthorizationAnswer> asked;
            authority.probe(tightenRuleAction, [&](AuthorizationAnswer answer) { asked.set_value(answer); });
            if (asked.get_future().get().outcome == AuthorizationOutcome::authorized) return true;
            std::this_thread::sleep_for(25ms);
        }
        return false;
    }
    void stopPolkit() {
        if (!polkit_) return;
        polkit_->signal(SIGTERM);
        polkit_->wait(10s);
        polkit_.reset();
    }

private:
    PrivateSystemBus() { problem_ = make(); }
    ~PrivateSystemBus() {
        stopPolkit();
        if (bus_) {
            bus_->signal(SIGTERM);
            bus_->wait(10s);
        }
    }

    std::string make() {
        if (::geteuid() != 0) return "needs root";
        if (!inMountNamespaceOfItsOwn) return "not in a mount namespace of its own";
        for (const char* program : {"/usr/bin/dbus-daemon", polkitd, "/usr/bin/pkttyagent", "/usr/bin/setpriv"}) {
            if (::access(program, X_OK) != 0) return std::string("needs ") + program;
        }
        const fs::path copy = scratch_.path() / "memory";
        fs::create_directories(copy);
        if (::mount("lodestar-test", copy.c_str(), "tmpfs", 0, "mode=0755") != 0) return "cannot mount a tmpfs";
        const auto copied = runToCompletion("/bin/cp", {"-a", "/etc", "/usr/share/polkit-1/actions", copy.string()},
                                            {}, scratch_.path().string());
        if (copied.exitStatus != 0) return "cannot copy /etc and polkit's actions: " + output(copied);
        fs::copy_file(LODESTAR_POLKIT_ACTIONS, copy / "actions" / fs::path(LODESTAR_POLKIT_ACTIONS).filename());
        fs::create_directories("/run/dbus");
        if (::mount((copy / "etc").c_str(), "/etc", nullptr, MS_BIND, nullptr) != 0 ||
            ::mount((copy / "actions").c_str(), "/usr/share/polkit-1/actions", nullptr, MS_BIND, nullptr) != 0 ||
            ::mount("lodestar-test", "/run/dbus", "tmpfs", 0, "mode=0755") != 0 ||
            ::mount("lodestar-test", "/usr/share/dbus-1/system-services", "tmpfs", 0, "mode=0755") != 0) {
            return "cannot put the copies in place";
        }
        std::ofstream("/etc/passwd", std::ios::app) << personName << ":x:" << person << ":" << person
                                                    << "::/nonexistent:/bin/sh\n";
        std::ofstream("/etc/group", std::ios::app) << personName << ":x:" << person << ":\n";
        std::ofstream("/etc/shadow", std::ios::app) << personName << ":" << passwordHash << ":19000:0:99999:7:::\n";
        fs::create_directories("/etc/polkit-1/rules.d");
        std::error_code ignored;
        fs::remove(allowRule, ignored);

        bus_ = std::make_unique<ChildProcess>("/usr/bin/dbus-daemon",
                                              std::vector<std::string>{"--system", "--nofork", "--nopidfile"},
                                              std::vector<std::string>{}, scratch_.path().string());
        for (int i = 0; i < 400 && !fs::exists("/run/dbus/system_bus_socket"); ++i) std::this_thread::sleep_for(10ms);
        if (!fs::exists("/run/dbus/system_bus_socket")) return "the private system bus did not start";
        return {};
    }

    TemporaryDirectory scratch_;
    std::string problem_;
    std::unique_ptr<ChildProcess> bus_;
    std::unique_ptr<ChildProcess> polkit_;
};

std::uint64_t startTimeOf(pid_t pid) {
    const auto directory = linux_proc::ProcessDirectory::open(pid);
    const auto start = directory ? directory->startTime() : std::nullopt;
    return start.value_or(0);
}

AuthorizationAnswer ask(Authority& authority, const ProcessSubject& subject, const std::string& action) {
    std::promise<AuthorizationAnswer> asked;
    authority.check(subject, action, {}, [&](AuthorizationAnswer answer) { asked.set_value(answer); });
    return asked.get_future().get();
}

class PolkitOnLinux : public ::testing::Test {
protected:
    void SetUp() override {
        if (!PrivateSystemBus::get().problem().empty()) GTEST_SKIP() << PrivateSystemBus::get().problem();
        ASSERT_TRUE(PrivateSystemBus::get().startPolkit()) << "polkitd did not answer on the private bus";
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove(allowRule, ignored);
    }
};

// What polkit says for a session-less process of the test user, as the
// observer's backend reads it: each answer and each failure.
TEST_F(PolkitOnLinux, TheAuthorityIsAskedAboutTheProcessItself) {
    TemporaryDirectory directory;
    ChildProcess sleeper("/usr/bin/setpriv",
                         {"--reuid=" + std::to_string(person), "--regid=" + std::to_string(person), "--clear-groups",
                          "/bin/sleep", "60"},
                         {}, directory.path().string());
    // Asked about once it runs as the test user.
    const auto runsAsPerson = [&] {
        const auto directory = linux_proc::ProcessDirectory::open(sleeper.pid());
        const auto status = directory ? directory->read("status") : std::nullopt;
        return status && linux_proc::statusValue(*status, "Uid", 1) == std::optional<std::uint32_t>(person);
    };
    ASSERT_TRUE(eventually(runsAsPerson));
    const ProcessSubject subject{sleeper.pid(), startTimeOf(sleeper.pid()), person};
    ASSERT_NE(subject.startTime, 0u);
    PolkitAuthority authority;

    EXPECT_EQ(ask(authority, subject, tightenRuleAction).outcome, AuthorizationOutcome::authorized);
    const AuthorizationAnswer unanswered = ask(authority, subject, loosenRuleAction);
    EXPECT_EQ(unanswered.outcome, AuthorizationOutcome::notAuthorized);
    EXPECT_NE(unanswered.reason.find("no authentication agent"), std::string::npos) << unanswered.reason;
    // Another process's start time: not the subject, whatever the pid.
    ProcessSubject impostor = subject;
    impostor.startTime += 1;
    EXPECT_EQ(ask(authority, impostor, tightenRuleAction).outcome, AuthorizationOutcome::notAuthorized);
    // An action no file declares: polkit does not decide it.
    const AuthorizationAnswer unknown = ask(authority, subject, "com.lanternworks.lodestar.network.unknown");
    EXPECT_EQ(unknown.outcome, AuthorizationOutcome::noAuthority);
    EXPECT_NE(unknown.reason.find("not installed"), std::string::npos) << unknown.reason;

    PrivateSystemBus::get().stopPolkit();
    EXPECT_EQ(ask(authority, subject, loosenRuleAction).outcome, AuthorizationOutcome::noAuthority);
}

// The daemon, the console and the probe app, the last two as the test user.
class PolicyAuthorizationOnLinux : public ContentFilterOnLinux {
protected:
    std::string console_;
    std::string probe_;
    std::string anchors_;

    void SetUp() override {
        if (!PrivateSystemBus::get().problem().empty()) GTEST_SKIP() << PrivateSystemBus::get().problem();
        // Before the test's cgroup is joined: polkitd outlives the test.
        ASSERT_TRUE(PrivateSystemBus::get().startPolkit()) << "polkitd did not answer on the private bus";
        ContentFilterOnLinux::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // Copies the test user can reach, wherever the build tree lies.
        fs::permissions(directory.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                              fs::perms::others_read | fs::perms::others_exec);
        console_ = (directory.path() / "lodestar-console").string();
        probe_ = (directory.path() / "flow_probe").string();
        anchors_ = (directory.path() / "anchors.pem").string();
        fs::copy_file(LODESTAR_SIGNED_CONSOLE, console_);
        fs::copy_file(LODESTAR_SIGNED_FLOW_PROBE, probe_);
        fs::copy_file(std::string(LODESTAR_IDENTITY_DIR) + "/anchors.pem", anchors_);
        for (const auto& file : {console_, probe_, anchors_}) {
            fs::permissions(file, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec);
        }
        // A program changed in the last moments is hashed at every admission
        // (its outcome is not remembered), within the user's hashing budget;
        // once settled it is hashed once. Every console here is the copy.
        struct stat copied {};
        ASSERT_EQ(::stat(console_.c_str(), &copied), 0);
        const auto changed = std::chrono::system_clock::time_point(
            std::chrono::seconds(copied.st_ctim.tv_sec) + std::chrono::nanoseconds(copied.st_ctim.tv_nsec));
        std::this_thread::sleep_until(changed + 2500ms);
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove(allowRule, ignored);
    }

    std::vector<std::string> asPerson(const std::string& program, const std::vector<std::string>& arguments) const {
        std::vector<std::string> all = {"--reuid=" + std::to_string(person), "--regid=" + std::to_string(person),
                                        "--clear-groups", program};
        all.insert(all.end(), arguments.begin(), arguments.end());
        return all;
    }
    std::vector<std::string> personEnvironment() const {
        return {"LODESTAR_RUNTIME_DIR=" + runtime, "LODESTAR_TRUST_ANCHORS=" + anchors_, "HOME=/nonexistent"};
    }
    // The console as the test user in a session of its own: no terminal.
    ChildResult personConsole(const std::vector<std::string>& arguments) {
        std::vector<std::string> all = {"-w", "/usr/bin/setpriv"};
        for (const auto& argument : asPerson(console_, arguments)) all.push_back(argument);
        return runToCompletion("/usr/bin/setsid", all, personEnvironment(), directory.path().string());
    }
    // The console as the test user on a pseudo-terminal of its own, typing
    // the password when the text agent asks for it. Its exit status and
    // what the terminal showed.
    std::pair<int, std::string> personConsoleOnTerminal(const std::vector<std::string>& arguments) {
        std::vector<std::string> all = {"/usr/bin/setpriv"};
        for (const auto& argument : asPerson(console_, arguments)) all.push_back(argument);
        std::vector<char*> argv;
        for (auto& argument : all) argv.push_back(argument.data());
        argv.push_back(nullptr);
        std::vector<std::string> environment = personEnvironment();
        environment.push_back("PATH=/usr/bin:/bin");
        environment.push_back("TERM=dumb");
        std::vector<char*> envp;
        for (auto& entry : environment) envp.push_back(entry.data());
        envp.push_back(nullptr);
        int terminal = -1;
        const pid_t child = ::forkpty(&terminal, nullptr, nullptr, nullptr);
        if (child == 0) {
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        if (child < 0) return {-1, "forkpty failed"};
        std::string shown;
        bool typed = false;
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd readable{terminal, POLLIN, 0};
            if (::poll(&readable, 1, 100) <= 0) continue;
            char buffer[512];
            const ssize_t got = ::read(terminal, buffer, sizeof buffer);
            if (got <= 0) break;  // EIO: every holder of the terminal has gone
            shown.append(buffer, static_cast<std::size_t>(got));
            if (!typed && shown.find("Password:") != std::string::npos) {
                const std::string line = std::string(password) + "\n";
                typed = ::write(terminal, line.data(), line.size()) == static_cast<ssize_t>(line.size());
            }
        }
        ::close(terminal);
        // The terminal closes as the console exits, a moment before it can be reaped.
        int status = 0;
        pid_t reaped = 0;
        for (int i = 0; i < 1000 && (reaped = ::waitpid(child, &status, WNOHANG)) == 0; ++i) {
            std::this_thread::sleep_for(10ms);
        }
        if (reaped != child) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            return {-1, shown};
        }
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, shown};
    }
    // The probe app's subject, once a flow of it as the test user was seen.
    std::optional<std::string> personsProbeSubject() {
        auto server = probe(nsB, {"tcp-serve", "9000", "1"});
        if (!eventually([&] { return says(*server, "listening"); })) return std::nullopt;
        const auto connected = in(nsA, "/usr/bin/setpriv", asPerson(probe_, {"tcp-connect", hostB, "9000"}))->wait(20s);
        if (connected.standardOutput != "connected\n") return std::nullopt;
        std::optional<std::string> subject;
        eventually([&] {
            const ChildResult polled = personConsole({"network", "--json"});
            const auto page =
                decodeJson<NetworkObservationSnapshot>(polled.standardOutput.substr(0, polled.standardOutput.find('\n')));
            if (!page.ok()) return false;
            for (const auto& event : page.value().events) {
                if (event.source.signingID == std::optional<std::string>(probeIdentifier) &&
                    event.source.policySubjectID) {
                    subject = event.source.policySubjectID->text();
                }
            }
            return subject.has_value();
        });
        return subject;
    }
    bool personsRuleStands() {
        const ChildResult polled = personConsole({"network", "--json"});
        const auto page =
            decodeJson<NetworkObservationSnapshot>(polled.standardOutput.substr(0, polled.standardOutput.find('\n')));
        return page.ok() && page.value().policy && !page.value().policy->rules.empty();
    }
};

TEST_F(PolicyAuthorizationOnLinux, AnAccountsUnblockNeedsThePersonAndRootIsNeverAsked) {
    auto daemon = startDaemon();
    const auto subject = personsProbeSubject();
    ASSERT_TRUE(subject) << "no subject for the test user's probe";

    // Tightening is never prompted for.
    const ChildResult blocked = personConsole({"policy", "block", *subject, "--direction", "both"});
    ASSERT_EQ(blocked.exitStatus, 0) << output(blocked);

    // Loosening from a script: no terminal, no agent, refused.
    const ChildResult script = personConsole({"policy", "unblock", *subject});
    EXPECT_EQ(script.exitStatus, 8) << output(script);
    EXPECT_NE(script.standardOutput.find(std::string("refused: ") + policyReplyNotAuthorized), std::string::npos)
        << output(script);
    EXPECT_NE(script.standardError.find("no terminal"), std::string::npos) << output(script);
    EXPECT_TRUE(personsRuleStands());

    // The person at a terminal types the password: accepted.
    const auto [status, shown] = personConsoleOnTerminal({"policy", "unblock", *subject});
    EXPECT_EQ(status, 0) << shown;
    EXPECT_NE(shown.find("Password:"), std::string::npos) << shown;
    // The prompt names the app it is for.
    EXPECT_NE(shown.find(std::string("unblock the network traffic of ") + probeIdentifier), std::string::npos) << shown;
    EXPECT_FALSE(personsRuleStands());

    // An administrator's rule lets the account's scripts loosen unattended.
    ASSERT_EQ(personConsole({"policy", "block", *subject, "--direction", "both"}).exitStatus, 0);
    std::ofstream(allowRule) << "polkit.addRule(function(action, subject) {\n"
                             << "    if (action.id == \"" << loosenRuleAction << "\" && subject.user == \""
                             << personName << "\") return polkit.Result.YES;\n"
                             << "});\n";
    // polkitd reads its rules again when they change.
    ChildResult allowed;
    EXPECT_TRUE(eventually([&] { return (allowed = personConsole({"policy", "unblock", *subject})).exitStatus == 0; }))
        << output(allowed);

    // Root unblocks its own app without a terminal: never asked.
    auto server = probe(nsB, {"tcp-serve", "9000", "1"});
    ASSERT_TRUE(eventually([&] { return says(*server, "listening"); }));
    blockProbe();
    const auto rootSubject = eventsTo("9000", NetworkFlowDirection::outgoing)[0].source.policySubjectID;
    ASSERT_TRUE(rootSubject);
    const ChildResult rootUnblock = console({"policy", "unblock", rootSubject->text()});
    EXPECT_EQ(rootUnblock.exitStatus, 0) << output(rootUnblock);
}

// On a host whose bus has no polkitd, changes apply as before, and the
// service's status says rule changes are not authorised.
TEST_F(PolicyAuthorizationOnLinux, WithoutPolkitChangesApplyAndTheStatusSaysSo) {
    PrivateSystemBus::get().stopPolkit();
    NotifySocket notify(trigger("notify"));
    ASSERT_TRUE(notify.bound());
    daemonSettings = {"NOTIFY_SOCKET=" + trigger("notify")};
    auto daemon = startDaemon();
    const auto subject = personsProbeSubject();
    ASSERT_TRUE(subject);
    ASSERT_EQ(personConsole({"policy", "block", *subject, "--direction", "both"}).exitStatus, 0);

    const ChildResult unblocked = personConsole({"policy", "unblock", *subject});
    EXPECT_EQ(unblocked.exitStatus, 0) << output(unblocked);
    EXPECT_FALSE(personsRuleStands());
    EXPECT_TRUE(eventually([&] { return notify.messages().find(authorizationAbsentNote) != std::string::npos; }))
        << notify.messages();
}

}  // namespace
}  // namespace lodestar::testing

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    lodestar::testing::inMountNamespaceOfItsOwn = lodestar::testing::enterOwnMountNamespace();
    return RUN_ALL_TESTS();
}
