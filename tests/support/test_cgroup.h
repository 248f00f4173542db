#pragma once

#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace lodestar::testing {

// A cgroup v2 of the test's own, with the test process (and so every child
// it starts from now on) inside it: kernel programs attached to it see the
// test's processes only, never the rest of the machine. The hierarchy is
// mounted afresh under a directory of the test, so it stays visible in the
// mount namespaces `ip netns exec` makes (which hide /sys/fs/cgroup).
// Everything is undone when the object goes; the processes started inside
// must have ended by then.
class TestCgroup {
public:
    explicit TestCgroup(const std::filesystem::path& directory) : mount_(directory / "cgroup2") {
        std::error_code error;
        std::filesystem::create_directories(mount_, error);
        if (::mount("none", mount_.c_str(), "cgroup2", 0, nullptr) != 0) {
            error_ = "cannot mount a cgroup2 hierarchy";
            return;
        }
        mounted_ = true;
        std::ifstream own("/proc/self/cgroup");
        for (std::string line; std::getline(own, line);) {
            if (line.rfind("0::", 0) == 0) original_ = line.substr(3);
        }
        path_ = mount_ / ("lodestar-test-" + std::to_string(::getpid()));
        if (!std::filesystem::create_directory(path_, error) || !join(path_)) {
            error_ = "cannot make and join a cgroup at " + path_.string();
            return;
        }
        ok_ = true;
    }
    ~TestCgroup() {
        if (ok_) join(mount_ / std::filesystem::path(original_).relative_path());
        if (!path_.empty()) ::rmdir(path_.c_str());
        if (mounted_) ::umount2(mount_.c_str(), MNT_DETACH);
        ::rmdir(mount_.c_str());
    }
    TestCgroup(const TestCgroup&) = delete;
    TestCgroup& operator=(const TestCgroup&) = delete;

    bool ok() const { return ok_; }
    const std::string& error() const { return error_; }
    std::string path() const { return path_.string(); }

private:
    static bool join(const std::filesystem::path& cgroup) {
        std::ofstream procs(cgroup / "cgroup.procs");
        procs << ::getpid() << std::flush;
        return static_cast<bool>(procs);
    }

    std::filesystem::path mount_;
    std::filesystem::path path_;
    std::string original_ = "/";
    std::string error_;
    bool mounted_ = false;
    bool ok_ = false;
};

}  // namespace lodestar::testing
