// The console's full-screen view in a terminal of tmux's, against the
// signed daemons: the network daemon in a network namespace of the test's
// own with its socket programs on the test's own cgroup, the endpoint
// daemon watching this machine. The screen is read with capture-pane and
// polled until what is expected shows, with a generous deadline.
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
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
#include "tests/support/test_cgroup.h"
#include "tests/support/veth_namespaces.h"

namespace lodestar {
namespace {

namespace fs = std::filesystem;
using testing::ChildProcess;
using testing::runToCompletion;
using testing::VethNamespaces;
using namespace std::chrono_literals;

constexpr const char* tmuxProgram = "/usr/bin/tmux";
constexpr auto deadline = 60s;

template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = deadline) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

// Whether any SGR sequence in a capture sets a colour other than the default.
bool setsColour(const std::string& capture) {
    for (std::size_t at = capture.find("\x1B["); at != std::string::npos; at = capture.find("\x1B[", at + 2)) {
        const std::size_t end = capture.find('m', at);
        if (end == std::string::npos) break;
        std::istringstream parameters(capture.substr(at + 2, end - at - 2));
        for (std::string p; std::getline(parameters, p, ';');) {
            const int code = p.empty() ? 0 : std::atoi(p.c_str());
            if ((code >= 30 && code <= 38) || (code >= 40 && code <= 48) || code >= 90) return true;
        }
    }
    return false;
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// A tmux server of the test's own (its own socket name), holding one shell
// that runs the console and then says how it ended and how it left the
// terminal.
class Terminal {
public:
    Terminal(const fs::path& directory, const std::vector<std::string>& environment, const std::string& term,
             int width, int height)
        : directory_(directory.string()), socket_("lodestar-top-" + std::to_string(::getpid())) {
        // The shell outlives a Ctrl-C meant for the console, then says how
        // the console ended and the terminal's line mode and echo.
        const fs::path script = directory / "run-top.sh";
        std::ofstream(script) << "trap : INT\n"
                              << "'" << LODESTAR_SIGNED_CONSOLE << "' top\n"
                              << "status=$?\n"
                              << "echo \"terminal: $(stty -a | tr ' ;' '\\n\\n' | grep -xE -- '-?(icanon|echo)' | tr '\\n' ' ')\"\n"
                              << "echo \"top exited $status\"\n"
                              << "exec cat\n";
        std::string command = "env";
        for (const auto& variable : environment) command += " '" + variable + "'";
        command += " TERM=" + term + " /bin/sh " + script.string();
        ok_ = tmux({"new-session", "-d", "-s", "top", "-x", std::to_string(width), "-y", std::to_string(height), command})
                  .exitStatus == 0;
        const std::string pid = tmux({"display-message", "-p", "-t", "top", "#{pid}"}).standardOutput;
        server_ = pid.empty() ? 0 : std::stoi(pid);
    }
    ~Terminal() {
        tmux({"kill-server"});
        // The server is in the test's cgroup, which must be empty to go.
        eventually([&] { return server_ <= 0 || !fs::exists("/proc/" + std::to_string(server_)); }, 10s);
    }
    bool ok() const { return ok_; }

    std::string screen(bool attributes = false) {
        std::vector<std::string> arguments = {"capture-pane", "-p", "-t", "top"};
        if (attributes) arguments.push_back("-e");
        return tmux(arguments).standardOutput;
    }
    bool shows(const std::string& text) {
        return eventually([&] { return screen().find(text) != std::string::npos; });
    }
    void keys(const std::vector<std::string>& keys) {
        std::vector<std::string> arguments = {"send-keys", "-t", "top"};
        arguments.insert(arguments.end(), keys.begin(), keys.end());
        tmux(arguments);
    }
    void resize(int width, int height) {
        tmux({"resize-window", "-t", "top", "-x", std::to_string(width), "-y", std::to_string(height)});
    }
    std::string format(const std::string& format) {
        std::string out = tmux({"display-message", "-p", "-t", "top", format}).standardOutput;
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }
    // The console's pid: the pane's shell's child.
    pid_t console() {
        const std::string shell = format("#{pane_pid}");
        std::ifstream children("/proc/" + shell + "/task/" + shell + "/children");
        pid_t pid = 0;
        children >> pid;
        return pid;
    }
    // After the console ended: its status, and the terminal as it was left.
    void expectRestored(int status) {
        ASSERT_TRUE(shows("top exited " + std::to_string(status))) << screen();
        const std::string text = screen();
        EXPECT_EQ(format("#{alternate_on}"), "0") << "still on the alternate screen";
        EXPECT_EQ(format("#{cursor_flag}"), "1") << "the cursor is still hidden";
        EXPECT_NE(text.find("terminal: icanon echo"), std::string::npos) << "line mode or echo not restored: " << text;
        // Nothing of the view is left on the shell's screen.
        EXPECT_EQ(text.find("lodestar top"), std::string::npos) << text;
    }

private:
    testing::ChildResult tmux(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), {"-L", socket_, "-f", "/dev/null"});
        // The server's socket goes in the test's directory, removed with it.
        return runToCompletion(tmuxProgram, arguments, {"TMUX_TMPDIR=" + directory_}, directory_);
    }

    std::string directory_;
    std::string socket_;
    bool ok_ = false;
    int server_ = 0;
};

class ConsoleTop : public ::testing::Test {
protected:
    testing::TemporaryDirectory directory;
    std::string runtime = (directory.path() / "run").string();

    void SetUp() override {
        if (!fs::exists(tmuxProgram)) GTEST_SKIP() << "needs tmux";
    }
    std::vector<std::string> environment() const {
        return {"LODESTAR_RUNTIME_DIR=" + runtime,
                "LODESTAR_TRUST_ANCHORS=" + std::string(LODESTAR_IDENTITY_DIR) + "/anchors.pem"};
    }
};

// However the view ends, the shell gets its terminal back: after Ctrl-C,
// SIGTERM, and a crash. On a terminal without colours the view highlights
// in reverse video and sends no colour.
TEST_F(ConsoleTop, TheTerminalIsRestoredHoweverTheViewEnds) {
    const struct {
        const char* name;
        int signal;  // 0: Ctrl-C typed
        int status;
    } cases[] = {
        {"Ctrl-C", 0, 0},
        {"SIGTERM", SIGTERM, 0},
        {"a crash", SIGSEGV, 128 + SIGSEGV},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Terminal terminal(directory.path(), environment(), "vt100", 80, 24);
        ASSERT_TRUE(terminal.ok());
        ASSERT_TRUE(terminal.shows("endpoint: not running")) << terminal.screen();
        const std::string drawn = terminal.screen(true);
        EXPECT_NE(drawn.find("\x1B[7m"), std::string::npos) << "no reverse video: " << drawn;
        EXPECT_FALSE(setsColour(drawn)) << "a colour on a terminal without: " << drawn;
        if (c.signal == 0) {
            terminal.keys({"C-c"});
        } else {
            const pid_t console = terminal.console();
            ASSERT_GT(console, 0);
            ::kill(console, c.signal);
        }
        terminal.expectRestored(c.status);
    }
}

// The whole road: an app's flows become a row, a startup file written on
// this machine shows highlighted, a block typed in the view reaches the
// daemon and its reply and effect are shown, the view follows a resize,
// and q leaves a clean terminal.
TEST_F(ConsoleTop, ShowsAppsAndStartupChangesAndBlocksAnAppAtAKeypress) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces and to watch this machine";
    if (!fs::exists(VethNamespaces::ip)) GTEST_SKIP() << "needs iproute2";
    testing::TestCgroup cgroup(directory.path());
    ASSERT_TRUE(cgroup.ok()) << cgroup.error();
    VethNamespaces namespaces(std::to_string(::getpid()));
    ASSERT_TRUE(namespaces.ok) << namespaces.error;
    auto settings = environment();
    settings.push_back("LODESTAR_CGROUP=" + cgroup.path());
    const auto in = [&](const std::string& ns, const std::string& program, const std::vector<std::string>& arguments) {
        std::vector<std::string> all = {"netns", "exec", ns, program};
        all.insert(all.end(), arguments.begin(), arguments.end());
        return std::make_unique<ChildProcess>(VethNamespaces::ip, all, settings, directory.path().string());
    };
    const auto console = [&](const std::vector<std::string>& arguments) {
        return runToCompletion(LODESTAR_SIGNED_CONSOLE, arguments, settings, directory.path().string());
    };
    const auto policy = [&]() -> std::optional<NetworkPolicySnapshot> {
        const auto polled = console({"network", "--json"});
        const auto page = decodeJson<NetworkObservationSnapshot>(polled.standardOutput.substr(0, polled.standardOutput.find('\n')));
        if (!page.ok() || !page.value().policy) return std::nullopt;
        return page.value().policy;
    };

    auto network = in(namespaces.nsA, LODESTAR_SIGNED_NETWORK_DAEMON, {});
    ASSERT_TRUE(eventually([&] {
        const auto seen = policy();
        return seen && seen->dataReady && seen->packetReady;
    })) << "the network daemon did not become ready";
    // The endpoint daemon in a mount namespace of its own with an empty
    // systemd unit folder in memory, so the unit written below is nobody's.
    const std::string units = "/etc/systemd/system";
    if (!fs::is_directory(units)) GTEST_SKIP() << "needs " << units;
    auto endpoint = std::make_unique<ChildProcess>(
        "/usr/bin/unshare",
        std::vector<std::string>{"--mount", "--propagation", "private", "/bin/sh", "-c",
                                 "mount -t tmpfs lodestar-test " + units + " && exec \"$0\"",
                                 LODESTAR_SIGNED_DAEMON},
        settings, directory.path().string());
    ASSERT_TRUE(eventually([&] { return console({"endpoint", "--json"}).exitStatus == 0; }));

    auto server = in(namespaces.nsB, LODESTAR_SIGNED_FLOW_PROBE, {"tcp-serve", "9000", "5"});
    ASSERT_TRUE(eventually([&] { return server->output().find("listening\n") != std::string::npos; }));
    ASSERT_EQ(in(namespaces.nsA, LODESTAR_SIGNED_FLOW_PROBE, {"tcp-connect", VethNamespaces::hostB, "9000"})
                  ->wait(20s)
                  .standardOutput,
              "connected\n");

    Terminal terminal(directory.path(), environment(), "xterm-256color", 100, 30);
    ASSERT_TRUE(terminal.ok());
    ASSERT_TRUE(terminal.shows("flow_probe")) << terminal.screen();

    // What the app sends shows as bytes in its row. Its count is read once
    // a second, so the exchange waits for the first count to be in.
    const auto cellUnder = [&](const std::string& title) -> std::string {
        std::size_t column = std::string::npos;
        for (const std::string& line : linesOf(terminal.screen())) {
            if (line.find("APP") != std::string::npos && column == std::string::npos) {
                for (std::size_t at = line.find(title); at != std::string::npos; at = line.find(title, at + 1)) {
                    const std::size_t end = at + title.size();
                    if (end == line.size() || line[end] == ' ') {
                        column = end;
                        break;
                    }
                }
            } else if (column != std::string::npos && line.starts_with("flow_probe") && line.size() >= column) {
                const std::size_t start = line.find_last_of(' ', column - 1);
                return line.substr(start + 1, column - start - 1);
            }
        }
        return {};
    };
    ASSERT_TRUE(eventually([&] { return !cellUnder("TX/1m").empty() && cellUnder("TX/1m") != "-"; }))
        << terminal.screen();
    auto sink = in(namespaces.nsB, LODESTAR_SIGNED_FLOW_PROBE, {"tcp-exchange-serve", "9300", "300000", "1"});
    ASSERT_TRUE(eventually([&] { return sink->output().find("listening\n") != std::string::npos; }));
    ASSERT_EQ(in(namespaces.nsA, LODESTAR_SIGNED_FLOW_PROBE, {"tcp-exchange", VethNamespaces::hostB, "9300", "300000", "1"})
                  ->wait(20s)
                  .standardOutput,
              "connected\nexchanged\n");
    EXPECT_TRUE(eventually([&] {
        const std::string cell = cellUnder("TX/1m");
        return cell.size() >= 2 && (cell.back() == 'K' || cell.back() == 'M');
    })) << terminal.screen();

    // A startup file, written while the view runs, in the daemon's namespace.
    const fs::path unitFile = fs::path(units) / ("lodestar-top-" + std::to_string(::getpid()) + ".service");
    const auto written = runToCompletion("/usr/bin/nsenter",
                                         {"-t", std::to_string(endpoint->pid()), "-m", "--", "/bin/sh", "-c",
                                          "printf '[Unit]\\n' > " + unitFile.string()},
                                         {}, directory.path().string());
    ASSERT_EQ(written.exitStatus, 0) << written.standardError;
    ASSERT_TRUE(terminal.shows(unitFile.string())) << terminal.screen();
    bool highlighted = false;
    for (const std::string& line : linesOf(terminal.screen(true))) {
        if (line.find(unitFile.string()) == std::string::npos) continue;
        EXPECT_NE(line.find("STARTUP"), std::string::npos) << line;
        // tmux writes an attribute where it begins, so the newest change's
        // line carries it.
        highlighted = highlighted || line.find("\x1B[7m") != std::string::npos ||
                      line.find(";7m") != std::string::npos;
    }
    EXPECT_TRUE(highlighted) << terminal.screen(true);

    // Block the selected (only) app's outgoing flows by keypress.
    terminal.keys({"/", "flow_probe", "Enter", "Home", "b", "o"});
    ASSERT_TRUE(terminal.shows("accepted: Policy accepted by the provider.")) << terminal.screen();
    const auto blocked = policy();
    ASSERT_TRUE(blocked.has_value());
    ASSERT_EQ(blocked->rules.size(), 1u);
    EXPECT_EQ(blocked->rules[0].subject.signingID, "com.lanternworks.lodestar.flowprobe");
    EXPECT_EQ(blocked->rules[0].block, NetworkAppBlock::outgoing);
    // The daemon refuses the app's next connection, and the view shows it.
    EXPECT_EQ(in(namespaces.nsA, LODESTAR_SIGNED_FLOW_PROBE, {"tcp-connect", VethNamespaces::hostB, "9000"})
                  ->wait(20s)
                  .standardOutput,
              "failed EPERM\n");
    ASSERT_TRUE(terminal.shows("BLOCKED")) << terminal.screen();
    const auto row = [&] {
        for (const std::string& line : linesOf(terminal.screen())) {
            if (line.starts_with("flow_probe ")) return line;
        }
        return std::string();
    };
    EXPECT_NE(row().find(" out "), std::string::npos) << "the rule column: " << row();

    // The layout follows the terminal: the status lines move to its new bottom.
    terminal.resize(80, 24);
    EXPECT_TRUE(eventually([&] {
        const auto lines = linesOf(terminal.screen());
        return lines.size() == 24 && lines[20].starts_with("endpoint: ") && lines[21].starts_with("network: ") &&
               !row().empty();
    })) << terminal.screen();

    terminal.keys({"q"});
    terminal.expectRestored(0);

    // Leave the daemon as the test found it: no rule.
    EXPECT_EQ(console({"policy", "unblock", "com.lanternworks.lodestar.flowprobe"}).exitStatus, 0);
    network->signal(SIGTERM);
    endpoint->signal(SIGTERM);
    EXPECT_EQ(network->wait().exitStatus, 0);
    EXPECT_EQ(endpoint->wait().exitStatus, 0);
}

}  // namespace
}  // namespace lodestar
