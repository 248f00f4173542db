#pragma once

// The program a process ran when it acted on a socket, as the kernel
// recorded it at that moment. On the system this layer stands in for, a
// content filter asks about a flow's process while the process is still
// inside the call that opened it; here the question comes a little later,
// when the process may have exited or run another program. While an
// ActingProgramScope is open on a thread, look-ups of that process's code
// on the same thread answer for the file it ran then, and never for what it
// runs now: as its bytes verified while the file bore the change time the
// kernel named (those are the bytes that ran), else as they verify now.

#include <cstdint>
#include <string>
#include <vector>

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

// Processes that run a program's very file, as the kernel named it at
// their exec: where its code can still be read once the process that acted
// is gone and its path leads elsewhere.
class ProgramRunners {
public:
    virtual ~ProgramRunners() = default;
    virtual std::vector<std::int32_t> processesRunning(const ActingProgram& program) const = 0;
};

// Binds a program to the calling thread for the scope's life; scopes nest.
// The program (and the runners) must outlive the scope.
class ActingProgramScope {
public:
    explicit ActingProgramScope(const ActingProgram* program, const ProgramRunners* runners = nullptr);
    ~ActingProgramScope();
    ActingProgramScope(const ActingProgramScope&) = delete;
    ActingProgramScope& operator=(const ActingProgramScope&) = delete;

    // The program bound on this thread for the process (pid, pid version),
    // or null.
    static const ActingProgram* find(std::int32_t pid, std::uint32_t pidVersion);
    // Who else runs the program bound for the process; null when not known.
    static const ProgramRunners* runnersOf(std::int32_t pid, std::uint32_t pidVersion);
    // Called by a look-up that could not reach the bound program's code, so
    // that what was decided without it is not taken as that program's.
    static void noteUnreachable(std::int32_t pid, std::uint32_t pidVersion);
    // False once a look-up in this scope could not reach the program's code.
    bool reached() const { return reached_; }

private:
    const ActingProgram* program_;
    const ProgramRunners* runners_;
    ActingProgramScope* previous_;
    bool reached_ = true;
};

}  // namespace lodestar
