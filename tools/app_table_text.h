#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "tools/app_row_order.h"
#include "tools/app_table.h"

namespace lodestar {

// Every column but the name, in the order shown.
std::vector<AppColumn> allFixedAppColumns();

// How the Apps table is laid out in a given width.
struct AppTableLayout {
    std::size_t nameWidth = 24;
    std::size_t barWidth = 20;
    // The hosts' names after the bar, as far as they fit.
    bool hostNames = true;
    // The columns between the name and the bar, in the order shown.
    std::vector<AppColumn> shown = allFixedAppColumns();

    friend bool operator==(const AppTableLayout&, const AppTableLayout&) = default;
};

// The layout that fits `width` columns: the narrower, the fewer columns
// (at 80: user, traffic per second and in the last minute, last flow,
// blocked attempts and rule); below 80 the line is cut at the right.
// Where no row has traffic counted (the observer does not count it), the
// byte columns give way first.
AppTableLayout appTableLayout(std::size_t width, bool trafficCounted = true);

// The header, with "v" (descending) or "^" (ascending) before the sorted column.
std::string appTableHeader(const AppTableLayout& layout, AppColumn sorted, bool descending);
// One row; texts from outside are escaped, never cut short of their column
// but the name, which is cut to its width.
std::string appRowText(const AppRow& row, Date now, const AppTableLayout& layout);
// A byte count in at most five characters: "0", "999", "1.2K", "45K",
// "678K", "1.2M", ... "P" for pebibytes; "-" for none.
std::string byteText(const std::optional<std::uint64_t>& bytes);
// How long ago, in the largest unit that fits: "12s", "5m", "3h", "2d";
// "-" for no date, "0s" for one in the future.
std::string ageText(const std::optional<Date>& then, Date now);
// The rows as one JSON document on one line: {"capturedAt":...,"apps":[...]}.
std::string appTableJson(const std::vector<AppRow>& rows, Date capturedAt);

}  // namespace lodestar
