#include "platform/system/linux/journal_log_sink.h"

#include <errno.h>
#include <sys/uio.h>
#include <unistd.h>

// Where the line was sent from in our sources says nothing to a reader.
#define SD_JOURNAL_SUPPRESS_LOCATION
#include <systemd/sd-journal.h>

#include <array>
#include <string>

#include "platform/system/linux/syslog_sink.h"

namespace lodestar {

namespace {

// libsystemd sends here and reports success when nothing listens (the
// socket file is missing), so a host without a journal is told apart first.
constexpr const char* journalSocket = "/run/systemd/journal/socket";

std::string field(std::string_view name, std::string_view value) {
    std::string text;
    text.reserve(name.size() + 1 + value.size());
    text.append(name).append("=").append(value);
    return text;
}

}  // namespace

JournalLogSink::JournalLogSink(std::string identifier, std::shared_ptr<LogSink> fallback)
    : identifier_(std::move(identifier)), fallback_(std::move(fallback)) {}

bool JournalLogSink::isEnabled(LogLevel level, std::string_view subsystem, std::string_view category) const {
    // The process's syslog mask rules both ways out, as it did before the
    // journal was used.
    return fallback_->isEnabled(level, subsystem, category);
}

void JournalLogSink::write(LogLevel level, std::string_view subsystem, std::string_view category,
                           std::string_view message) {
    // Values are passed with their lengths: a message holding a newline or
    // any other byte stays one field of one entry.
    const std::array<std::string, 6> fields = {
        field("MESSAGE", message),
        field("PRIORITY", std::to_string(syslogPriority(level))),
        field("SYSLOG_FACILITY", "3"),
        field("SYSLOG_IDENTIFIER", identifier_),
        field("LODESTAR_SUBSYSTEM", subsystem),
        field("LODESTAR_CATEGORY", category),
    };
    std::array<iovec, fields.size()> vector{};
    for (std::size_t i = 0; i < fields.size(); ++i) {
        vector[i].iov_base = const_cast<char*>(fields[i].data());
        vector[i].iov_len = fields[i].size();
    }
    if (::access(journalSocket, W_OK) != 0 || sd_journal_sendv(vector.data(), static_cast<int>(vector.size())) < 0) {
        fallback_->write(level, subsystem, category, message);
    }
}

std::shared_ptr<LogSink> systemLogSink() {
    // The executable's own name, as journald gives its standard error lines.
    static const std::shared_ptr<LogSink> sink =
        std::make_shared<JournalLogSink>(program_invocation_short_name, makeSyslogSink());
    return sink;
}

}  // namespace lodestar
