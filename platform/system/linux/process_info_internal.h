#pragma once

// Helpers shared by the Linux backends that read processes from /proc.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/system/audit_token.h"

namespace lodestar::linux_proc {

// A file read whole, relative to an open directory (or AT_FDCWD); absent
// when it cannot be read or is longer than maximumBytes.
std::optional<std::string> readBoundedFile(int directory, const char* path, std::size_t maximumBytes);

// An open /proc/<pid> directory. Files read through it belong to the
// process that had the pid when it was opened: once that process is gone,
// reads fail instead of reaching a newer process with the same pid.
class ProcessDirectory {
public:
    static std::optional<ProcessDirectory> open(std::int32_t pid);
    ProcessDirectory(ProcessDirectory&& other) noexcept;
    ProcessDirectory& operator=(ProcessDirectory&&) = delete;
    ~ProcessDirectory();

    int descriptor() const { return descriptor_; }
    // A small /proc file, read whole; absent past maximumBytes.
    std::optional<std::string> read(const char* name, std::size_t maximumBytes = 64 * 1024) const;
    std::optional<std::uint32_t> pidVersion() const;
    // Field 22 of its stat line, whole.
    std::optional<std::uint64_t> startTime() const;

private:
    explicit ProcessDirectory(int descriptor) : descriptor_(descriptor) {}
    int descriptor_;
};

// Field 22 of a stat line, low 32 bits. Fields are counted after the last
// ')' because the command name in field 2 may hold spaces and parentheses.
std::optional<std::uint32_t> pidVersionFromStat(std::string_view stat);
// Field 22 of a stat line, whole: the start time in clock ticks since boot.
std::optional<std::uint64_t> startTimeFromStat(std::string_view stat);

// The whitespace-separated value at index of a "Name:\tv0\tv1..." line of
// /proc/<pid>/status.
std::optional<std::uint32_t> statusValue(std::string_view status, std::string_view name, std::size_t index);

// The audit token of the process behind an open directory: its pid version
// is read before and after the rest, so the values all belong to it.
std::optional<audit_token_t> auditToken(const ProcessDirectory& directory, std::int32_t pid);

}  // namespace lodestar::linux_proc
