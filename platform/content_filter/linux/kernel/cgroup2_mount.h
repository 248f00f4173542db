#pragma once

// Where the cgroup v2 hierarchy is mounted: /sys/fs/cgroup on a unified
// system, /sys/fs/cgroup/unified on a hybrid one.

#include <optional>
#include <string>
#include <string_view>

namespace lodestar {

// The mount point of the first cgroup2 mount whose root is the hierarchy's
// root, else of the first cgroup2 mount, from /proc/<pid>/mountinfo text.
// Octal escapes (\040 for a space) are decoded; malformed lines are skipped.
std::optional<std::string> cgroup2MountFromMountInfo(std::string_view mountInfo);

// The same, read from /proc/self/mountinfo.
std::optional<std::string> cgroup2Mount();

}  // namespace lodestar
