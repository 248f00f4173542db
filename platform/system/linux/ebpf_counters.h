#pragma once

#include <cstdint>

namespace lodestar {

// The sum over every CPU of entry 0 of a per-CPU array of 64-bit counters
// (wrapping); 0 when it cannot be read.
std::uint64_t sumPerCpuCounter(int mapDescriptor);

}  // namespace lodestar
