#include "platform/system/timebase.h"

#include <algorithm>
#include <limits>

#include "platform/system/precondition.h"

namespace lodestar {

namespace {

// Wide enough for a 32-bit term times a 64-bit one, and that difference
// times another 32-bit term.
__extension__ using Wide = unsigned __int128;

constexpr Wide largestTerm = std::numeric_limits<std::uint32_t>::max();

// |p/q - a/b| scaled by q * b, so that two candidates compare exactly.
Wide scaledError(Wide p, Wide q, Wide a, Wide b) { return p * b > q * a ? p * b - q * a : q * a - p * b; }

}  // namespace

mach_timebase_info_data_t timebaseApproximating(std::uint64_t nanoseconds, std::uint64_t ticks) {
    precondition(nanoseconds != 0 && ticks != 0, "a timebase needs non-zero nanoseconds and ticks");
    const Wide a = nanoseconds;
    const Wide b = ticks;
    // Convergents of the continued fraction of a / b: previous (p0/q0) and
    // latest (p1/q1), seeded with 0/1 and 1/0.
    Wide p0 = 0, q0 = 1, p1 = 1, q1 = 0;
    Wide numerator = a, denominator = b;
    while (denominator != 0) {
        const Wide term = numerator / denominator;
        const Wide p2 = term * p1 + p0;
        const Wide q2 = term * q1 + q0;
        if (p2 > largestTerm || q2 > largestTerm) {
            // The next convergent does not fit. The best fitting fraction is
            // the latest convergent or the semiconvergent with the largest
            // multiple of it that fits.
            Wide step = term;
            if (p1 != 0) step = std::min(step, (largestTerm - p0) / p1);
            if (q1 != 0) step = std::min(step, (largestTerm - q0) / q1);
            const Wide ps = step * p1 + p0;
            const Wide qs = step * q1 + q0;
            // q1 is 0 only before the first term, when 1/0 is no answer.
            const bool semiconvergentCloser =
                q1 == 0 || (step != 0 && scaledError(ps, qs, a, b) * q1 < scaledError(p1, q1, a, b) * qs);
            if (semiconvergentCloser) {
                p1 = ps;
                q1 = qs;
            }
            break;
        }
        p0 = p1;
        q0 = q1;
        p1 = p2;
        q1 = q2;
        const Wide remainder = numerator - term * denominator;
        numerator = denominator;
        denominator = remainder;
    }
    // A ratio below 1 / 2^32 ns per tick (a counter far beyond any clock
    // rate) would round to 0; the smallest timebase stands in for it.
    if (p1 == 0) return {1, static_cast<std::uint32_t>(largestTerm)};
    return {static_cast<std::uint32_t>(p1), static_cast<std::uint32_t>(q1)};
}

}  // namespace lodestar
