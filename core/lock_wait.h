#pragma once

#include <cstdint>
#include <mutex>

#include "platform/system/clock.h"

namespace lodestar {

// Takes the guard's (deferred) lock and returns how long that waited, in
// the clock's nanoseconds. A free lock is taken without reading the clock
// and counts as no wait; only a contended one is timed, from the failed
// attempt until it is held.
[[nodiscard]] inline std::uint64_t lockTimingContention(std::unique_lock<std::mutex>& guard, const Clock& clock) {
    if (guard.try_lock()) return 0;
    const std::uint64_t before = clock.uptimeNanoseconds();
    guard.lock();
    return clock.uptimeNanoseconds() - before;
}

}  // namespace lodestar
