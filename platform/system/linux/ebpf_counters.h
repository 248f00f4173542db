#pragma once

#include <cstdint>

namespace lodestar {

// The sum over every CPU of one entry (the first unless told) of a per-CPU array of 64-bit counters
// (wrapping); 0 when it cannot be read.
std::uint64_t sumPerCpuCounter(int mapDescriptor, std::uint32_t index = 0);

}  // namespace lodestar
