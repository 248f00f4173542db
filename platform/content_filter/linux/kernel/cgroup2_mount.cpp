#include "platform/content_filter/linux/kernel/cgroup2_mount.h"

#include <fcntl.h>

#include <vector>

#include "platform/system/linux/process_info_internal.h"

namespace lodestar {

namespace {

// A mount point with \ooo escapes decoded; absent when an escape is cut or
// not octal, or decodes to NUL.
std::optional<std::string> decodeMountField(std::string_view field) {
    std::string decoded;
    decoded.reserve(field.size());
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] != '\\') {
            decoded.push_back(field[i]);
            continue;
        }
        if (field.size() - i < 4) return std::nullopt;
        int value = 0;
        for (std::size_t k = 1; k <= 3; ++k) {
            const char digit = field[i + k];
            if (digit < '0' || digit > '7') return std::nullopt;
            value = value * 8 + (digit - '0');
        }
        if (value == 0 || value > 0xFF) return std::nullopt;
        decoded.push_back(static_cast<char>(value));
        i += 3;
    }
    return decoded;
}

std::vector<std::string_view> splitFields(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t position = 0;
    while (position < line.size()) {
        position = line.find_first_not_of(' ', position);
        if (position == std::string_view::npos) break;
        std::size_t stop = line.find(' ', position);
        if (stop == std::string_view::npos) stop = line.size();
        fields.push_back(line.substr(position, stop - position));
        position = stop;
    }
    return fields;
}

}  // namespace

std::optional<std::string> cgroup2MountFromMountInfo(std::string_view mountInfo) {
    std::optional<std::string> anyRoot;
    std::size_t start = 0;
    while (start < mountInfo.size()) {
        std::size_t end = mountInfo.find('\n', start);
        if (end == std::string_view::npos) end = mountInfo.size();
        const auto fields = splitFields(mountInfo.substr(start, end - start));
        start = end + 1;
        // id parent major:minor root mount-point options [optional...] - type source super-options
        if (fields.size() < 10) continue;
        std::size_t separator = 6;
        while (separator < fields.size() && fields[separator] != "-") ++separator;
        if (separator + 1 >= fields.size() || fields[separator + 1] != "cgroup2") continue;
        auto mountPoint = decodeMountField(fields[4]);
        if (!mountPoint || mountPoint->empty() || (*mountPoint)[0] != '/') continue;
        if (fields[3] == "/") return mountPoint;
        if (!anyRoot) anyRoot = std::move(mountPoint);
    }
    return anyRoot;
}

std::optional<std::string> cgroup2Mount() {
    // Containers can hold thousands of mounts; past this the table is not
    // one a daemon should trust anyway.
    constexpr std::size_t maximumBytes = 4 * 1024 * 1024;
    const auto text = linux_proc::readBoundedFile(AT_FDCWD, "/proc/self/mountinfo", maximumBytes);
    if (!text) return std::nullopt;
    return cgroup2MountFromMountInfo(*text);
}

}  // namespace lodestar
