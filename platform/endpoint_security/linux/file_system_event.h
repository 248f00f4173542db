#pragma once

#include <cstdint>
#include <string>

namespace lodestar {

// One file-system event, with paths resolved from the kernel's directory
// handles and names.
struct FileSystemEvent {
    enum class Kind { create, closeWrite, rename, remove, openExec };
    Kind kind = Kind::create;
    std::int32_t pid = 0;  // the acting process
    std::string path;      // the file; for a rename, its old path
    std::string newPath;   // a rename's new path

    friend bool operator==(const FileSystemEvent&, const FileSystemEvent&) = default;
};

}  // namespace lodestar
