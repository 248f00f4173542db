#pragma once

// Two network namespaces joined by a veth pair, made with iproute2 and
// removed (with the pair) when the object goes: the content-filter tests
// and benchmarks send their traffic there, never on the host's own network.
// A: 10.77.0.1 and fd77::1; B: 10.77.0.2 and fd77::2.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace lodestar::testing {

class VethNamespaces {
public:
    static constexpr const char* ip = "/usr/sbin/ip";
    static constexpr const char* hostA = "10.77.0.1";
    static constexpr const char* hostB = "10.77.0.2";
    static constexpr const char* hostA6 = "fd77::1";
    static constexpr const char* hostB6 = "fd77::2";

    // Names carry `tag` (a pid, say) so that runs side by side do not meet.
    explicit VethNamespaces(const std::string& tag)
        : nsA("lodestar-" + tag + "-a"), nsB("lodestar-" + tag + "-b"), vethA("lsa" + tag), vethB("lsb" + tag) {
        const std::vector<std::vector<std::string>> steps = {
            {"netns", "add", nsA},
            {"netns", "add", nsB},
            {"link", "add", vethA, "type", "veth", "peer", "name", vethB},
            {"link", "set", vethA, "netns", nsA},
            {"link", "set", vethB, "netns", nsB},
            {"-n", nsA, "addr", "add", std::string(hostA) + "/24", "dev", vethA},
            {"-n", nsB, "addr", "add", std::string(hostB) + "/24", "dev", vethB},
            {"-n", nsA, "addr", "add", std::string(hostA6) + "/64", "dev", vethA, "nodad"},
            {"-n", nsB, "addr", "add", std::string(hostB6) + "/64", "dev", vethB, "nodad"},
            {"-n", nsA, "link", "set", "lo", "up"},
            {"-n", nsB, "link", "set", "lo", "up"},
            {"-n", nsA, "link", "set", vethA, "up"},
            {"-n", nsB, "link", "set", vethB, "up"},
        };
        for (const auto& step : steps) {
            if (run(step) != 0) {
                error = "ip";
                for (const auto& argument : step) error += " " + argument;
                error += " failed";
                return;
            }
        }
        ok = true;
    }
    ~VethNamespaces() {
        // Removing a namespace removes its end of the veth and with it the pair.
        run({"netns", "del", nsA});
        run({"netns", "del", nsB});
    }
    VethNamespaces(const VethNamespaces&) = delete;
    VethNamespaces& operator=(const VethNamespaces&) = delete;

    const std::string nsA;
    const std::string nsB;
    const std::string vethA;
    const std::string vethB;
    bool ok = false;
    std::string error;

private:
    // `ip` with these arguments, its output discarded; its exit status.
    static int run(const std::vector<std::string>& arguments) {
        std::vector<std::string> copies = arguments;
        std::vector<char*> argv{const_cast<char*>(ip)};
        for (auto& argument : copies) argv.push_back(argument.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        pid_t child = -1;
        const int spawned = ::posix_spawn(&child, ip, &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) return -1;
        int status = 0;
        while (::waitpid(child, &status, 0) < 0) {
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

}  // namespace lodestar::testing
