#include "tools/activity_bar.h"

#include <algorithm>

namespace lodestar {

std::string activityBar(const std::array<std::uint32_t, appActivitySeconds>& perSecond, std::size_t width) {
    static constexpr char ramp[] = " .:-=+*#%@";
    constexpr std::size_t steps = sizeof ramp - 2;  // the levels above "none"
    width = std::min(width, appActivitySeconds);
    std::string bar(width, ' ');
    for (std::size_t cell = 0; cell < width; ++cell) {
        // Cell i covers seconds [i*60/width, (i+1)*60/width).
        const std::size_t from = cell * appActivitySeconds / width;
        const std::size_t to = (cell + 1) * appActivitySeconds / width;
        std::uint64_t flows = 0;
        for (std::size_t s = from; s < to; ++s) flows += perSecond[s];
        std::size_t level = 0;
        while (flows > 0 && level < steps) {
            ++level;
            flows >>= 1;
        }
        bar[cell] = ramp[level];
    }
    return bar;
}

std::string byteActivityBar(const std::array<std::uint64_t, appActivitySeconds>& perSecond, std::size_t width) {
    static constexpr char ramp[] = " .:-=+*#%@";
    constexpr std::size_t steps = sizeof ramp - 2;
    width = std::min(width, appActivitySeconds);
    std::string bar(width, ' ');
    for (std::size_t cell = 0; cell < width; ++cell) {
        const std::size_t from = cell * appActivitySeconds / width;
        const std::size_t to = (cell + 1) * appActivitySeconds / width;
        std::uint64_t bytes = 0;
        for (std::size_t s = from; s < to; ++s) bytes += perSecond[s];
        if (bytes == 0) continue;
        std::size_t level = 1;
        for (std::uint64_t bound = 1024; bytes >= bound && level < steps; bound *= 4) ++level;
        bar[cell] = ramp[level];
    }
    return bar;
}

}  // namespace lodestar
