#pragma once

#include <cstdint>

namespace lodestar {

// A process as an authority names it: its pid with the time it started
// (so a pid reused by another process never passes for it) and its user.
struct ProcessSubject {
    std::int32_t pid = 0;
    // Clock ticks from boot to the process's start, as the kernel gives it.
    std::uint64_t startTime = 0;
    std::uint32_t userID = 0;

    friend bool operator==(const ProcessSubject&, const ProcessSubject&) = default;
};

}  // namespace lodestar
