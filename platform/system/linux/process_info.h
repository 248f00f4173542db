#pragma once

// A process's identity as this machine can state it, read from /proc.

#include <cstdint>
#include <optional>

#include "platform/system/audit_token.h"

namespace lodestar {

// The low 32 bits of the process's start time in clock ticks since boot
// (/proc/<pid>/stat field 22). A pid that the kernel hands out again
// belongs to a process with another start time, so (pid, pid version)
// names one process. Absent when there is no such process.
std::optional<std::uint32_t> processPidVersion(std::int32_t pid);

// auid (loginuid), euid, egid, ruid, rgid (/proc/<pid>/status), pid, asid
// (the audit session id) and pid version. An unset loginuid or session id
// reads as 0xFFFFFFFF, as the kernel reports it. The pid version is read
// before and after the rest, through the same /proc directory, so the
// values all belong to one process. Absent when there is no such process.
std::optional<audit_token_t> auditTokenForProcess(std::int32_t pid);

}  // namespace lodestar
