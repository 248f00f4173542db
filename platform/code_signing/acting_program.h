#pragma once

// The program a process ran when it acted on a socket, as the kernel
// recorded it at that moment. On the system this layer stands in for, a
// content filter asks about a flow's process while the process is still
// inside the call that opened it; here the question comes a little later,
// when the process may have exited or run another program. While an
// ActingProgramScope is open on a thread, look-ups of that process's code
// on the same thread answer for the file it ran then (as its bytes verify
// now), and never for what it runs now.

#include <cstdint>
#include <string>

namespace lodestar {

struct ActingProgram {
    std::int32_t pid = 0;
    std::uint32_t pidVersion = 0;
    // The file as stat names it: device and inode, and its change time
    // then (which moves with every change to the file, its metadata too).
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t changeSeconds = 0;
    std::int64_t changeNanoseconds = 0;
    // Where the file was when the process acted; empty when not named.
    std::string path;

    friend bool operator==(const ActingProgram&, const ActingProgram&) = default;
};

// Binds a program to the calling thread for the scope's life; scopes nest.
// The program must outlive the scope.
class ActingProgramScope {
public:
    explicit ActingProgramScope(const ActingProgram* program);
    ~ActingProgramScope();
    ActingProgramScope(const ActingProgramScope&) = delete;
    ActingProgramScope& operator=(const ActingProgramScope&) = delete;

    // The program bound on this thread for the process (pid, pid version),
    // or null.
    static const ActingProgram* find(std::int32_t pid, std::uint32_t pidVersion);

private:
    const ActingProgram* previous_;
};

}  // namespace lodestar
