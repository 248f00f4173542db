#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "tools/app_table.h"

namespace lodestar {

// A bar of `width` characters (at most one per second) over the last
// minute, oldest on the left. Each character stands for an equal share of
// the seconds and shows how many flows they held on a doubling scale: " "
// for none, "." for 1, ":" for 2-3, "-" for 4-7, and so on through "=",
// "+", "*", "#" and "%" (128-255) to "@" for 256 or more. The scale is
// absolute, so two rows compare at a glance; plain ASCII draws anywhere.
std::string activityBar(const std::array<std::uint32_t, appActivitySeconds>& perSecond, std::size_t width);

// The same for bytes, on a scale of fours from a kilobyte: " " none, "."
// under 1 KiB, ":" under 4 KiB, "-" under 16 KiB, and so on to "@" for
// 16 MiB or more in a character's share of the seconds.
std::string byteActivityBar(const std::array<std::uint64_t, appActivitySeconds>& perSecond, std::size_t width);

}  // namespace lodestar
