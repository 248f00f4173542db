#pragma once

// Runs programs for integration tests: with an environment, capturing
// output, and for daemons, in the background until signalled.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace lodestar::testing {

struct ChildResult {
    int exitStatus = -1;  // -1 when it did not exit normally
    std::string standardOutput;
    std::string standardError;
};

class ChildProcess {
public:
    // Starts program with arguments; its output goes to files under outputDirectory.
    ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
                 const std::vector<std::string>& environment, const std::string& outputDirectory)
        : out_(outputDirectory + "/out." + std::to_string(counter())), err_(out_ + ".err") {
        // Everything is prepared before fork: the child of a threaded parent
        // may only make async-signal-safe calls.
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        environment_ = environment;
        for (char** variable = environ; *variable != nullptr; ++variable) {
            const std::string entry = *variable;
            const std::string name = entry.substr(0, entry.find('='));
            bool overridden = false;
            for (const auto& own : environment) overridden = overridden || own.starts_with(name + "=");
            if (!overridden) environment_.push_back(entry);
        }
        std::vector<char*> envp;
        for (auto& entry : environment_) envp.push_back(entry.data());
        envp.push_back(nullptr);
        const int out = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const int err = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out, 1);
            ::dup2(err, 2);
            ::execve(program.c_str(), argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(out);
        ::close(err);
    }
    ~ChildProcess() {
        if (!waited_ && pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    void signal(int number) { ::kill(pid_, number); }
    pid_t pid() const { return pid_; }

    // Waits up to timeout; a child still running then is killed (exitStatus -1).
    ChildResult wait(std::chrono::seconds timeout = std::chrono::seconds(30)) {
        ChildResult result;
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        pid_t done = 0;
        while ((done = ::waitpid(pid_, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (done == 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
        }
        waited_ = true;
        if (done != 0 && WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
        result.standardOutput = read(out_);
        result.standardError = read(err_);
        return result;
    }

    bool running() const { return !waited_ && ::kill(pid_, 0) == 0; }
    // What it has written to standard output so far.
    std::string output() const { return read(out_); }

private:
    static int counter() {
        static int n = 0;
        return ++n;
    }
    static std::string read(const std::string& path) {
        std::ifstream file(path);
        std::stringstream content;
        content << file.rdbuf();
        return content.str();
    }

    pid_t pid_ = -1;
    bool waited_ = false;
    std::vector<std::string> environment_;
    std::string out_;
    std::string err_;
};

// Runs a program with no arguments to its end, quickly; its exit status, or -1.
inline int spawnAndWait(const char* program) {
    char* argv[] = {const_cast<char*>(program), nullptr};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execve(program, argv, environ);
        ::_exit(127);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline ChildResult runToCompletion(const std::string& program, const std::vector<std::string>& arguments,
                                   const std::vector<std::string>& environment, const std::string& outputDirectory) {
    return ChildProcess(program, arguments, environment, outputDirectory).wait();
}

}  // namespace lodestar::testing
