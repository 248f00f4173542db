// The journal sink against a journal socket of the test's own: a child
// process in a mount namespace of its own puts a tmpfs over /run, so the
// library's fixed socket path is ours and the machine's journal sees nothing.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/system/linux/journal_log_sink.h"

namespace lodestar {
namespace {

// Reads journald's native datagram: "KEY=value\n", or for a value holding a
// newline "KEY\n" + little-endian 64-bit length + value + "\n".
std::map<std::string, std::string> parseNativeEntry(const std::string& datagram) {
    std::map<std::string, std::string> fields;
    // The offset only moves forward by whole fields, so the parser never looks for a newline
    // inside a length-prefixed value.
    std::size_t at = 0;
    while (at < datagram.size()) {
        const std::size_t end = datagram.find('\n', at);
        if (end == std::string::npos) break;
        const std::string line = datagram.substr(at, end - at);
        // The first equals sign splits key from value, so later ones stay in the value. A line
        // without one is a key whose value follows in the length-prefixed form.
        const std::size_t equals = line.find('=');
        if (equals != std::string::npos) {
            fields[line.substr(0, equals)] = line.substr(equals + 1);
            at = end + 1;
            continue;
        }
        std::uint64_t length = 0;
        if (end + 1 + 8 > datagram.size()) break;
        // Going from the last byte down to the first leaves the little-endian low byte lowest: 1f
        // followed by seven zero bytes gives 31, the size of the test's two-line message.
        for (int i = 7; i >= 0; --i) {
            length = (length << 8) | static_cast<unsigned char>(datagram[end + 1 + static_cast<std::size_t>(i)]);
        }
        fields[line] = datagram.substr(end + 9, length);
        // Skips the newline, the 8 length bytes, the value and its closing newline. For
        // "MESSAGE\n" at offset 0, end is 7, the 31-byte value starts at 16, and the next field at
        // 48.
        at = end + 9 + length + 1;
    }
    return fields;
}

struct ChildOutcome {
    bool ran = false;         // false: no namespace or mount here (not root)
    std::string datagram;     // what the journal socket received
    std::vector<CapturingLogSink::Entry> fallback;  // what went to syslog's stand-in
};

// Runs in the child: one line with the journal there, one after it is gone.
[[noreturn]] void writeInNamespace(int report) {
    // A pipe keeps no message boundaries and the datagram itself holds newlines, so each text goes
    // out behind its 4-byte size.
    const auto say = [report](const std::string& text) {
        const std::uint32_t size = static_cast<std::uint32_t>(text.size());
        (void)!::write(report, &size, sizeof size);
        (void)!::write(report, text.data(), text.size());
    };
    // Making every mount private before covering /run keeps the tmpfs from propagating back to the
    // parent's namespace. Exit status 3 tells runChild to report that nothing ran.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) {
        ::_exit(3);
    }
    ::mkdir("/run/systemd", 0755);
    ::mkdir("/run/systemd/journal", 0755);
    // Bound before the sink's first write. A datagram socket queues what it is sent, so this one
    // thread can write and then receive.
    const int journal = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, "/run/systemd/journal/socket");
    if (journal < 0 || ::bind(journal, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(4);

    auto fallback = std::make_shared<CapturingLogSink>();
    JournalLogSink sink("com.lanternworks.lodestar.network", fallback);
    sink.write(LogLevel::fault, "com.lanternworks.lodestar.network", "startup", "first line\nsecond line=still it");
    std::string datagram(1 << 16, '\0');
    // Without MSG_DONTWAIT, a sink that sent nothing would hang the child. Here it yields an empty
    // datagram, which is still reported so that the first frame is always the journal's.
    const ssize_t received = ::recv(journal, datagram.data(), datagram.size(), MSG_DONTWAIT);
    datagram.resize(received > 0 ? static_cast<std::size_t>(received) : 0);
    say(datagram);

    ::close(journal);
    ::unlink("/run/systemd/journal/socket");
    // The same sink object must notice that the socket has gone, not just choose its target at
    // construction.
    sink.write(LogLevel::error, "com.lanternworks.lodestar.endpoint", "sensor", "with no journal");
    for (const auto& entry : fallback->entries()) {
        say(std::string(entry.level == LogLevel::fault ? "fault" : "error") + "|" + entry.subsystem + "|" +
            entry.category + "|" + entry.message);
    }
    ::_exit(0);
}

ChildOutcome runChild() {
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0) return {};
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe[0]);
        writeInNamespace(pipe[1]);
    }
    ::close(pipe[1]);
    std::vector<std::string> said;
    // Ends at end of file, which needs the parent's own write end closed first. Reading comes
    // before waitpid because a child blocked on a full pipe would never exit.
    for (;;) {
        std::uint32_t size = 0;
        if (::read(pipe[0], &size, sizeof size) != sizeof size || size > (1u << 16)) break;
        std::string text(size, '\0');
        std::size_t got = 0;
        // One read may return only part of a frame, so the rest is collected before the next size
        // is read.
        while (got < size) {
            const ssize_t n = ::read(pipe[0], text.data() + got, size - got);
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        said.push_back(text);
    }
    ::close(pipe[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ChildOutcome outcome;
    if (!WIFEXITED(status) || WEXITSTATUS(status) == 3) return outcome;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the child could not make its journal socket";
    outcome.ran = true;
    if (!said.empty()) outcome.datagram = said[0];
    for (std::size_t i = 1; i < said.size(); ++i) {
        // Three bars separate four parts: in "error|a|b|c" they sit at 5, 7 and 9. The message is
        // everything after the third, so it may contain bars itself.
        const auto level = said[i].find('|');
        const auto first = said[i].find('|', level + 1);
        const auto second = said[i].find('|', first + 1);
        outcome.fallback.push_back({said[i].substr(0, level) == "fault" ? LogLevel::fault : LogLevel::error,
                                    said[i].substr(level + 1, first - level - 1),
                                    said[i].substr(first + 1, second - first - 1), said[i].substr(second + 1)});
    }
    return outcome;
}

TEST(JournalLogSinkTest, LinesCarrySubsystemAndCategoryAsFieldsAndFallBackWithoutAJournal) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace of its own";
    const ChildOutcome outcome = runChild();
    if (!outcome.ran) GTEST_SKIP() << "no mount namespace here";

    const auto fields = parseNativeEntry(outcome.datagram);
    // Whole maps are compared, so an extra field fails as surely as a missing one, while field
    // order does not matter.
    EXPECT_EQ(fields, (std::map<std::string, std::string>{
                          {"MESSAGE", "first line\nsecond line=still it"},
                          {"PRIORITY", "2"},
                          {"SYSLOG_FACILITY", "3"},
                          {"SYSLOG_IDENTIFIER", "com.lanternworks.lodestar.network"},
                          {"LODESTAR_SUBSYSTEM", "com.lanternworks.lodestar.network"},
                          {"LODESTAR_CATEGORY", "startup"},
                      }));
    // With the journal gone, the line is not lost.
    ASSERT_EQ(outcome.fallback.size(), 1u);
    EXPECT_EQ(outcome.fallback[0], (CapturingLogSink::Entry{LogLevel::error, "com.lanternworks.lodestar.endpoint",
                                                            "sensor", "with no journal"}));
}

}  // namespace
}  // namespace lodestar
