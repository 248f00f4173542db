#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace lodestar {

// One event of the kernel's process connector.
struct ProcConnectorEvent {
    enum class Kind { fork, exec, exit, userIDs, groupIDs, other };
    Kind kind = Kind::other;
    std::uint32_t cpu = 0;
    std::uint32_t sequence = 0;  // per CPU
    std::uint64_t timestampNanoseconds = 0;  // CLOCK_MONOTONIC
    std::int32_t pid = 0;   // fork: the child's task; exec, exit: the task
    std::int32_t tgid = 0;  // its process
    std::int32_t parentTgid = 0;  // fork: the parent's process
    std::uint32_t exitCode = 0;   // exit: the wait status word
    std::uint32_t realID = 0;       // userIDs, groupIDs: the new real id
    std::uint32_t effectiveID = 0;  // ... and the new effective id
};

// The netlink process connector, subscribed to every process event.
class ProcConnector {
public:
    // Opens and subscribes; nothing with errno in error on failure.
    static std::unique_ptr<ProcConnector> open(int receiveBufferBytes, int& error);
    ~ProcConnector();

    int descriptor() const { return fd_; }
    // Reads what has arrived without blocking. overflowed is set when the
    // kernel dropped messages because the receive buffer was full. False on
    // a fatal error.
    bool read(std::vector<ProcConnectorEvent>& out, bool& overflowed);

private:
    explicit ProcConnector(int fd) : fd_(fd) {}
    int fd_;
};

}  // namespace lodestar
