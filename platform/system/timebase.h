#pragma once

#include <cstdint>

#include "platform/system/clock.h"

namespace lodestar {

// The timebase (nanoseconds per tick as numer / denom) closest to
// nanoseconds / ticks among fractions whose terms both fit in 32 bits:
// the reduced fraction when it fits, otherwise the best continued-fraction
// approximation, within about one part in 2^32 of the ratio. Both
// arguments must be non-zero.
mach_timebase_info_data_t timebaseApproximating(std::uint64_t nanoseconds, std::uint64_t ticks);

}  // namespace lodestar
