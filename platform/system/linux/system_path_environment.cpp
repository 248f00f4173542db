/*
 * Answers the two questions path standardization has about the machine: where a user's home is and
 * whether a path exists. Both functions are handed over in one shared environment, built at first
 * use.
 */
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "platform/system/path_standardization.h"

namespace lodestar {

namespace {

std::optional<std::string> homeDirectory(std::string_view userName) {
    if (userName.empty()) {
        // An empty name means the current user, whose HOME, when not empty, wins over the password
        // database.
        if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return std::string(home);
    }
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when it has no limit to suggest.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    const int rc = userName.empty()
                       ? getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found)
                       : getpwnam_r(std::string(userName).c_str(), &entry, buffer.data(), buffer.size(), &found);
    if (rc != 0 || found == nullptr || found->pw_dir == nullptr) return std::nullopt;
    // pw_dir points into buffer, so the text is copied before buffer goes away.
    return std::string(found->pw_dir);
}

bool exists(const std::string& path) {
    std::error_code error;
    return std::filesystem::exists(path, error);
}

}  // namespace

const PathEnvironment& systemPathEnvironment() {
    static const PathEnvironment environment{homeDirectory, exists};
    return environment;
}

}  // namespace lodestar
