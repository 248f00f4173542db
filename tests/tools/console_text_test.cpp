/*
 * Checks three text helpers against exact expected strings: escaping a field so it stays on one
 * line, wording a raw wait status, and picking the name with the highest version from a list. The
 * tests share no state. Two of them loop over a table, so a new case there is one more row.
 */
#include <gtest/gtest.h>

#include "tools/console_text.h"

namespace lodestar {
namespace {

TEST(ConsoleText, NoFieldCanBreakALine) {
    const struct {
        // A view carries its length, so the NUL case can pass all eight characters; built from the
        // bare literal it would end after "nul".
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
    // An absent value still prints something, so the field does not vanish from its line.
    EXPECT_EQ(escapedText(std::optional<std::string>()), "-");
}

TEST(ConsoleText, WaitStatusesReadAsTheShellSaysThem) {
    EXPECT_EQ(waitStatusText(0), "exit 0");
    // The exit code sits in the second byte: 3 << 8 is 768, whose low seven bits are zero, meaning
    // a normal exit.
    EXPECT_EQ(waitStatusText(3 << 8), "exit 3");
    EXPECT_EQ(waitStatusText(9), "killed by signal 9");
    // Bit 0x80 only flags the core dump and must be masked off first: the status is 139, the
    // signal 11.
    EXPECT_EQ(waitStatusText(11 | 0x80), "killed by signal 11 (core dumped)");
    // A low byte of 0x7F means stopped, with the signal in the second byte; it must not read as
    // death by signal 127.
    EXPECT_EQ(waitStatusText((19 << 8) | 0x7F), "stopped by signal 19");
}

TEST(ConsoleText, TheNewestServiceIsChosenByNumericVersion) {
    constexpr std::string_view marker = ".observer.";
    const struct {
        std::vector<std::string> names;
        std::optional<std::string> newest;
    } cases[] = {
        {{"T.observer.1.9", "T.observer.1.10"}, "T.observer.1.10"},
        {{"T.observer.1.10", "T.observer.1.9"}, "T.observer.1.10"},
        {{"T.observer.2", "T.observer.10"}, "T.observer.10"},
        {{"T.observer.1.0", "T.observer.1"}, "T.observer.1.0"},
        {{"T.observer.1.2.3", "T.observer.1.2"}, "T.observer.1.2.3"},
        {{"T.observer.1.02", "T.observer.1.10"}, "T.observer.1.10"},
        // Equal numbers written differently: the larger name, in any order.
        {{"T.observer.01", "T.observer.1"}, "T.observer.1"},
        {{"T.observer.1", "T.observer.01"}, "T.observer.1"},
        // Numbers longer than any machine word still compare.
        {{"T.observer.99999999999999999999999", "T.observer.100000000000000000000000"},
         "T.observer.100000000000000000000000"},
        // Anything but dotted decimal is skipped, however it would sort as text.
        {{"T.observer.9", "T.observer.9.x", "T.observer.10a", "T.observer.", "T.observer.1..2", "T.observer.1.",
          "T.observer..1", "T.observer.-1", "T.observer. 1", "T.observer.1.0 "},
         "T.observer.9"},
        {{"T.observer.beta", "T.observer.2.0-rc1"}, std::nullopt},
        {{"T.other.5", "T.observer.4"}, "T.observer.4"},
        {{}, std::nullopt},
    };
    for (const auto& c : cases) {
        // The rows have no label, so the joined names tell which one failed.
        std::string given;
        for (const auto& name : c.names) given += name + " ";
        EXPECT_EQ(newestByVersion(c.names, marker), c.newest) << given;
    }
}

}  // namespace
}  // namespace lodestar
