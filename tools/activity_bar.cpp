#include "tools/activity_bar.h"

#include <algorithm>

namespace lodestar {

namespace {

constexpr char ramp[] = " .:-=+*#%@";
constexpr std::size_t steps = sizeof ramp - 2;  // the levels above "none"

// Cell i covers seconds [i*60/width, (i+1)*60/width); levelOf gives the
// ramp's level for a cell's sum.
template <typename Count, typename LevelOf>
std::string barOf(const std::array<Count, appActivitySeconds>& perSecond, std::size_t width, LevelOf levelOf) {
    width = std::min(width, appActivitySeconds);
    std::string bar(width, ' ');
    for (std::size_t cell = 0; cell < width; ++cell) {
        const std::size_t from = cell * appActivitySeconds / width;
        const std::size_t to = (cell + 1) * appActivitySeconds / width;
        std::uint64_t sum = 0;
        for (std::size_t s = from; s < to; ++s) sum += perSecond[s];
        bar[cell] = ramp[std::min(levelOf(sum), steps)];
    }
    return bar;
}

}  // namespace

std::string activityBar(const std::array<std::uint32_t, appActivitySeconds>& perSecond, std::size_t width) {
    return barOf(perSecond, width, [](std::uint64_t flows) {
        std::size_t level = 0;
        for (; flows > 0 && level < steps; flows >>= 1) ++level;
        return level;
    });
}

std::string byteActivityBar(const std::array<std::uint64_t, appActivitySeconds>& perSecond, std::size_t width) {
    return barOf(perSecond, width, [](std::uint64_t bytes) {
        if (bytes == 0) return std::size_t{0};
        std::size_t level = 1;
        for (std::uint64_t bound = 1024; bytes >= bound && level < steps; bound *= 4) ++level;
        return level;
    });
}

}  // namespace lodestar
