#pragma once

#include <compare>
#include <cstdint>

namespace lodestar {

// A point in time as seconds since 2001-01-01T00:00:00Z, the reference date
// of every date on the wire.
struct Date {
    // Unix time of the reference date.
    static constexpr double unixOffsetSeconds = 978307200.0;

    double secondsSinceReferenceDate = 0.0;

    static constexpr Date fromUnixSeconds(double unixSeconds) {
        return Date{unixSeconds - unixOffsetSeconds};
    }
    static constexpr Date fromUnixNanoseconds(std::int64_t unixNanoseconds) {
        // Split so that whole seconds keep full precision before the fraction is added.
        const std::int64_t seconds = unixNanoseconds / 1'000'000'000;
        const std::int64_t nanos = unixNanoseconds % 1'000'000'000;
        return Date{(static_cast<double>(seconds) - unixOffsetSeconds) + static_cast<double>(nanos) / 1e9};
    }
    constexpr double unixSeconds() const { return secondsSinceReferenceDate + unixOffsetSeconds; }

    friend constexpr bool operator==(const Date&, const Date&) = default;
    friend constexpr auto operator<=>(const Date&, const Date&) = default;
};

}  // namespace lodestar
