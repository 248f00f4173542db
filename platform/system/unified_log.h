#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace lodestar {

// The two levels the observers log at.
enum class LogLevel { fault, error };

// Where log lines go: the system log, or a capture in tests.
class LogSink {
public:
    virtual ~LogSink() = default;
    virtual bool isEnabled(LogLevel level, std::string_view subsystem, std::string_view category) const = 0;
    virtual void write(LogLevel level, std::string_view subsystem, std::string_view category,
                       std::string_view message) = 0;
};

// The system log: the journal where one runs, else syslog.
std::shared_ptr<LogSink> systemLogSink();

// A logger for one subsystem and category.
class Logger {
public:
    Logger(std::string subsystem, std::string category, std::shared_ptr<LogSink> sink);

    bool isEnabled(LogLevel level) const { return sink_->isEnabled(level, subsystem_, category_); }
    void log(LogLevel level, std::string_view message) { sink_->write(level, subsystem_, category_, message); }
    void fault(std::string_view message) { log(LogLevel::fault, message); }
    void error(std::string_view message) { log(LogLevel::error, message); }

    const std::string& subsystem() const { return subsystem_; }
    const std::string& category() const { return category_; }

private:
    std::string subsystem_;
    std::string category_;
    std::shared_ptr<LogSink> sink_;
};

// Keeps every line written, for tests; every level is enabled unless a test
// turns logging off.
class CapturingLogSink final : public LogSink {
public:
    struct Entry {
        LogLevel level;
        std::string subsystem;
        std::string category;
        std::string message;

        friend bool operator==(const Entry&, const Entry&) = default;
    };

    bool isEnabled(LogLevel level, std::string_view subsystem, std::string_view category) const override;
    void write(LogLevel level, std::string_view subsystem, std::string_view category,
               std::string_view message) override;

    std::vector<Entry> entries() const;
    void setEnabled(bool enabled);

private:
    mutable std::mutex lock_;
    std::vector<Entry> entries_;
    bool enabled_ = true;
};

}  // namespace lodestar
