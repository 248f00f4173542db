#pragma once

// Helpers shared by process_info.cpp and code_signing.cpp.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lodestar::linux_proc {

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
    // A small /proc file, read whole (bounded).
    std::optional<std::string> read(const char* name) const;
    std::optional<std::uint32_t> pidVersion() const;

private:
    explicit ProcessDirectory(int descriptor) : descriptor_(descriptor) {}
    int descriptor_;
};

// Field 22 of a stat line, low 32 bits. Fields are counted after the last
// ')' because the command name in field 2 may hold spaces and parentheses.
std::optional<std::uint32_t> pidVersionFromStat(std::string_view stat);

}  // namespace lodestar::linux_proc
