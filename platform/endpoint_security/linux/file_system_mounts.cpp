#include "platform/endpoint_security/linux/file_system_mounts.h"

#include <fcntl.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cstring>

namespace lodestar {

FileSystemMounts::~FileSystemMounts() {
    for (const auto& [id, descriptor] : descriptors_) ::close(descriptor);
}

std::optional<FileSystemId> FileSystemMounts::remember(const std::string& folder) {
    const int descriptor = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0) return std::nullopt;
    const auto id = remember(descriptor);
    ::close(descriptor);
    return id;
}

std::optional<FileSystemId> FileSystemMounts::remember(int folder) {
    struct statfs info {};
    if (::fstatfs(folder, &info) != 0) return std::nullopt;
    int words[2];
    static_assert(sizeof words == sizeof info.f_fsid);
    std::memcpy(words, &info.f_fsid, sizeof words);
    const FileSystemId id{words[0], words[1]};
    if (descriptors_.contains(id)) return id;
    const int kept = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
    if (kept < 0) return std::nullopt;
    descriptors_.emplace(id, kept);
    return id;
}

int FileSystemMounts::descriptor(const FileSystemId& id) const {
    const auto found = descriptors_.find(id);
    return found == descriptors_.end() ? -1 : found->second;
}

}  // namespace lodestar
