#include "platform/system/linux/process_info.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <string>

#include "platform/system/linux/process_info_internal.h"

namespace lodestar {

namespace linux_proc {

namespace {

// The whole text must be decimal digits. from_chars takes no sign for an unsigned type and may
// stop early, so "-1", "12x", an empty text and a value over 64 bits all give nullopt.
std::optional<std::uint64_t> parseUnsigned(std::string_view text) {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

}  // namespace

std::optional<std::uint32_t> statusValue(std::string_view status, std::string_view name, std::size_t index) {
    std::size_t start = 0;
    while (start < status.size()) {
        std::size_t end = status.find('\n', start);
        if (end == std::string_view::npos) end = status.size();
        std::string_view line = status.substr(start, end - start);
        start = end + 1;
        // The length test comes first so that the index of the colon is in range. Requiring the
        // colon right after the name makes the match exact: "Uid" does not match a line starting
        // "Uidx:".
        if (line.size() <= name.size() || line.substr(0, name.size()) != name || line[name.size()] != ':') continue;
        line.remove_prefix(name.size() + 1);
        std::size_t position = 0;
        // With "\t1000\t1001" and index 1, the first pass skips 1000 and the second parses 1001. A
        // line with too few values runs out of text and gives nullopt.
        for (std::size_t i = 0;; ++i) {
            position = line.find_first_not_of(" \t", position);
            if (position == std::string_view::npos) return std::nullopt;
            // The last value has no blank after it; npos is the largest size, so min turns it into
            // the end of the line.
            const std::size_t stop = std::min(line.find_first_of(" \t", position), line.size());
            if (i == index) {
                auto value = parseUnsigned(line.substr(position, stop - position));
                if (!value || *value > UINT32_MAX) return std::nullopt;
                return static_cast<std::uint32_t>(*value);
            }
            position = stop;
        }
    }
    return std::nullopt;
}

namespace {

// loginuid and sessionid hold one decimal number; an unset value is
// 4294967295 already, and a kernel without audit support has no file.
std::uint32_t auditValue(const ProcessDirectory& directory, const char* name) {
    auto text = directory.read(name);
    if (!text) return UINT32_MAX;
    std::string_view value(*text);
    while (!value.empty() && (value.back() == '\n' || value.back() == ' ')) value.remove_suffix(1);
    // Malformed or too large text also reads as unset, so an audit id alone does not make the
    // token fail.
    auto parsed = parseUnsigned(value);
    return parsed && *parsed <= UINT32_MAX ? static_cast<std::uint32_t>(*parsed) : UINT32_MAX;
}

}  // namespace

std::optional<ProcessDirectory> ProcessDirectory::open(std::int32_t pid) {
    if (pid <= 0) return std::nullopt;
    const std::string path = "/proc/" + std::to_string(pid);
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0) return std::nullopt;
    return ProcessDirectory(descriptor);
}

ProcessDirectory::ProcessDirectory(ProcessDirectory&& other) noexcept : descriptor_(other.descriptor_) {
    // The moved-from object must give up the descriptor, or its destructor would close the
    // directory still in use here.
    other.descriptor_ = -1;
}

ProcessDirectory::~ProcessDirectory() {
    if (descriptor_ >= 0) ::close(descriptor_);
}

std::optional<std::string> readBoundedFile(int directory, const char* path, std::size_t maximumBytes) {
    const int file = ::openat(directory, path, O_RDONLY | O_CLOEXEC);
    if (file < 0) return std::nullopt;
    std::string content;
    char buffer[4096];
    bool ok = true;
    // Reads until end of file instead of asking for a size first, since /proc files commonly
    // report a size of 0.
    while (true) {
        const ssize_t count = ::read(file, buffer, sizeof buffer);
        if (count < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        if (count == 0) break;
        content.append(buffer, static_cast<std::size_t>(count));
        // Tested after the append, so a file of exactly maximumBytes passes and one byte more
        // discards the whole content; a cut-off text is not returned.
        if (content.size() > maximumBytes) {
            ok = false;
            break;
        }
    }
    ::close(file);
    if (!ok) return std::nullopt;
    return content;
}

std::optional<std::string> ProcessDirectory::read(const char* name, std::size_t maximumBytes) const {
    return readBoundedFile(descriptor_, name, maximumBytes);
}

std::optional<std::uint32_t> ProcessDirectory::pidVersion() const {
    auto stat = read("stat");
    if (!stat) return std::nullopt;
    return pidVersionFromStat(*stat);
}

std::optional<std::uint64_t> ProcessDirectory::startTime() const {
    auto stat = read("stat");
    if (!stat) return std::nullopt;
    return startTimeFromStat(*stat);
}

std::optional<std::uint32_t> pidVersionFromStat(std::string_view stat) {
    const auto start = startTimeFromStat(stat);
    if (!start) return std::nullopt;
    return static_cast<std::uint32_t>(*start & 0xFFFFFFFFu);
}

std::optional<std::uint64_t> startTimeFromStat(std::string_view stat) {
    const std::size_t close = stat.rfind(')');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view rest = stat.substr(close + 1);
    // rest starts with field 3 (state); field 22 is the 20th after ')'.
    constexpr int startTimeIndex = 22 - 3;
    std::size_t position = 0;
    for (int field = 0;; ++field) {
        position = rest.find_first_not_of(" \n", position);
        if (position == std::string_view::npos) return std::nullopt;
        const std::size_t stop = std::min(rest.find_first_of(" \n", position), rest.size());
        if (field == startTimeIndex) {
            auto value = parseUnsigned(rest.substr(position, stop - position));
            if (!value) return std::nullopt;
            return static_cast<std::uint64_t>(*value);
        }
        position = stop;
    }
}

std::optional<audit_token_t> auditToken(const ProcessDirectory& directory, std::int32_t pid) {
    const auto before = directory.pidVersion();
    if (!before) return std::nullopt;
    const auto status = directory.read("status");
    if (!status) return std::nullopt;
    // Uid and Gid lines list the real id first and the effective id second.
    const auto ruid = statusValue(*status, "Uid", 0);
    const auto euid = statusValue(*status, "Uid", 1);
    const auto rgid = statusValue(*status, "Gid", 0);
    const auto egid = statusValue(*status, "Gid", 1);
    if (!ruid || !euid || !rgid || !egid) return std::nullopt;
    const std::uint32_t auid = auditValue(directory, "loginuid");
    const std::uint32_t asid = auditValue(directory, "sessionid");
    // A second reading that fails is an empty optional, which differs from before, so a process
    // that ended during the reads gives no token.
    if (directory.pidVersion() != before) return std::nullopt;
    // The slots go by position, and effective ids come before real ones here, the reverse of the
    // status lines.
    return audit_token_t{{auid, *euid, *egid, *ruid, *rgid, static_cast<std::uint32_t>(pid), asid, *before}};
}

}  // namespace linux_proc

std::optional<std::uint32_t> processPidVersion(std::int32_t pid) {
    auto directory = linux_proc::ProcessDirectory::open(pid);
    if (!directory) return std::nullopt;
    return directory->pidVersion();
}

std::optional<audit_token_t> auditTokenForProcess(std::int32_t pid) {
    auto directory = linux_proc::ProcessDirectory::open(pid);
    if (!directory) return std::nullopt;
    return linux_proc::auditToken(*directory, pid);
}

}  // namespace lodestar
