// Path standardisation and the startup-location tests, of the observer's own
// table and of Linux's: nothing crashes, and the byte prefilter never turns
// away a path the full test accepts.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/observation_journal.h"
#include "endpoint/startup_locations.h"
#include "platform/endpoint_security/linux/linux_startup_locations.h"
#include "platform/system/path_standardization.h"
#include "platform/system/precondition.h"

namespace {

using namespace lodestar;

// A machine where every user has a home and what exists is decided by the
// path's bytes, so both branches of the /private rule are reached.
const PathEnvironment& fuzzEnvironment() {
    static const PathEnvironment environment{
        [](std::string_view user) -> std::optional<std::string> {
            if (user.empty()) return std::string("/Users/current");
            if (user.size() > 32) return std::nullopt;
            return "/Users/" + std::string(user);
        },
        [](const std::string& path) { return path.size() % 3 != 0; },
    };
    return environment;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    // A directory and a name, split at the first NUL, as a create event gives them.
    const std::size_t split = input.find('\0');
    const std::string_view directory = input.substr(0, split);
    const std::optional<std::string_view> name =
        split == std::string_view::npos ? std::nullopt : std::optional<std::string_view>(input.substr(split + 1));
    if (name && name->find('\0') != std::string_view::npos) return 0;

    const std::string standardized = stringByStandardizingPath(directory, fuzzEnvironment());
    (void)isSystemStartupPath(standardized);
    // The kernel hands out absolute paths; the prefilter's promise is about those.
    if (directory.empty() || directory.front() != '/') return 0;
    std::string full(directory);
    if (name) full.append("/").append(*name);
    const bool accepted = isStartupFilePath(stringByStandardizingPath(full, systemPathEnvironment()));
    precondition(!accepted || isStartupCandidate(directory, name), "the prefilter never rejects a startup path");
    static const LinuxStartupLocations linux({"/home/alice", "/root"});
    const bool inLinuxLocation = linux.isStartupFilePath(stringByStandardizingPath(full, systemPathEnvironment()));
    precondition(!inLinuxLocation || linux.isStartupCandidate(directory, name),
                 "the Linux prefilter never rejects a startup path");
    return 0;
}
