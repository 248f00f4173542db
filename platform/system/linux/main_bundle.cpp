// The running executable's bundle, found from /proc/self/exe.

#include <filesystem>

#include "platform/system/info_dictionary.h"

namespace lodestar {

// Goes from the executable up to Contents: /opt/A/Contents/MacOS/a gives
// /opt/A/Contents/Info.plist. An executable in a directory of another name counts as having no
// bundle, and nothing is read.
std::optional<InfoValue> mainBundleInfoDictionary() {
    std::error_code error;
    const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return std::nullopt;
    // <bundle>/Contents/MacOS/<executable>
    const std::filesystem::path macos = executable.parent_path();
    if (macos.filename() != "MacOS") return std::nullopt;
    return readInfoDictionary((macos.parent_path() / "Info.plist").string());
}

}  // namespace lodestar
