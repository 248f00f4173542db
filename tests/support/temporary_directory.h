/*
 * Ties a directory under the system's temporary folder to the life of one object. Copying is
 * disabled because a second owner would delete the directory while the first still uses it.
 */
#pragma once

#include <filesystem>
#include <random>
#include <string>

namespace lodestar::testing {

// A fresh directory removed with everything in it when the object goes.
class TemporaryDirectory {
public:
    TemporaryDirectory() {
        std::random_device random;
        path_ = std::filesystem::temp_directory_path() / ("lodestar-test-" + std::to_string(random()));
        std::filesystem::create_directories(path_);
        // Replaces whatever mode the umask left with access for the owner alone.
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all);
    }
    ~TemporaryDirectory() {
        // Taking an error code keeps a failed removal from throwing out of the destructor.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace lodestar::testing
