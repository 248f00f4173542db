#include <gtest/gtest.h>

#include "tools/console_text.h"

namespace lodestar {
namespace {

TEST(ConsoleText, NoFieldCanBreakALine) {
    const struct {
        std::string_view text;
        const char* printed;
    } cases[] = {
        {"/tmp/plain name", "/tmp/plain name"},
        {"/tmp/x\n2026-12-16T13:00:00.000Z execution pid=1", "/tmp/x\\n2026-12-16T13:00:00.000Z execution pid=1"},
        {"a\tb\rc", "a\\tb\\rc"},
        {std::string_view("nul\0here", 8), "nul\\x00here"},
        {"\x1B[2Jclear", "\\x1B[2Jclear"},
        {"del\x7F", "del\\x7F"},
        {"back\\slash", "back\\\\slash"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
    };
    for (const auto& c : cases) EXPECT_EQ(escapedText(c.text), c.printed);
    EXPECT_EQ(escapedText(std::optional<std::string>()), "-");
}

TEST(ConsoleText, WaitStatusesReadAsTheShellSaysThem) {
    EXPECT_EQ(waitStatusText(0), "exit 0");
    EXPECT_EQ(waitStatusText(3 << 8), "exit 3");
    EXPECT_EQ(waitStatusText(9), "killed by signal 9");
    EXPECT_EQ(waitStatusText(11 | 0x80), "killed by signal 11 (core dumped)");
    EXPECT_EQ(waitStatusText((19 << 8) | 0x7F), "stopped by signal 19");
}

}  // namespace
}  // namespace lodestar
