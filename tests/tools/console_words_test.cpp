// The console's filter words: what it prints is what it takes, and each
// subcommand refuses a filter that can never match its output, naming the
// ones it takes. Parsing comes before any connection, so no observer runs:
// a filter taken ends in "not running".
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/child_process.h"
#include "tests/support/temporary_directory.h"

namespace lodestar {
namespace {

TEST(ConsoleWords, EachSubcommandTakesTheFiltersThatCanMatchItsOutput) {
    constexpr int usage = 2;
    constexpr int notRunning = 3;
    struct Case {
        std::vector<std::string> arguments;
        int exitStatus;
        const char* said;  // on standard error
    };
    const Case cases[] = {
        {{"endpoint", "--kind", "exec"}, notRunning, nullptr},
        {{"endpoint", "--kind", "execution", "--startup"}, notRunning, nullptr},
        {{"all", "--kind", "exec", "--kind", "outgoing", "--port", "443"}, notRunning, nullptr},
        {{"network", "--kind", "incoming", "--verdict", "blocked"}, notRunning, nullptr},
        {{"endpoint", "--kind", "outgoing"}, usage, "--kind: outgoing not in"},
        {{"network", "--kind", "exec"}, usage, "--kind: exec not in {outgoing,incoming}"},
        {{"endpoint", "--port", "80"}, usage, "--port: can never match endpoint's output; it takes --kind, --pid"},
        {{"endpoint", "--host", "example.com"}, usage, "--host: can never match endpoint's output"},
        {{"endpoint", "--verdict", "blocked"}, usage, "--verdict: can never match endpoint's output"},
        {{"network", "--startup"}, usage, "--startup: can never match network's output; it takes --kind"},
        // Taken, but said to match nothing: each account sees its own events only.
        {{"endpoint", "--user", "65534"}, notRunning, "--user matches nothing for user"},
    };
    testing::TemporaryDirectory directory;
    for (const Case& c : cases) {
        std::string shown;
        for (const auto& argument : c.arguments) shown += argument + " ";
        SCOPED_TRACE(shown);
        const auto result = testing::runToCompletion(LODESTAR_CONSOLE, c.arguments,
                                                     {"LODESTAR_RUNTIME_DIR=" + directory.path().string(),
                                                      "LODESTAR_NETWORK_SERVICE=none"},
                                                     directory.path().string());
        EXPECT_EQ(result.exitStatus, c.exitStatus) << result.standardError;
        if (c.said != nullptr) {
            EXPECT_NE(result.standardError.find(c.said), std::string::npos) << result.standardError;
        }
    }
}

}  // namespace
}  // namespace lodestar
