#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "tools/app_table.h"

namespace lodestar {

// The columns of the Apps table, each one a sort key, in the order shown.
enum class AppColumn {
    app,
    user,
    rateIn,
    rateOut,
    minuteBytesIn,
    minuteBytesOut,
    bytesIn,
    bytesOut,
    recentIn,
    recentOut,
    totalIn,
    totalOut,
    hosts,
    lastFlow,
    blocked,
    rule,
};

inline constexpr AppColumn firstAppColumn = AppColumn::app;
inline constexpr AppColumn lastAppColumn = AppColumn::rule;

// The name --sort takes and the header shows ("app", "in-1m", ...).
std::string_view columnName(AppColumn column);
std::optional<AppColumn> appColumnFromName(std::string_view name);
const std::vector<AppColumn>& appColumns();

// Sorts by the column; "descending" puts the largest (or, for text, the
// last in byte order) first. Ties fall to the app's name, then its key, so
// rows never swap places between two polls with equal figures.
void sortAppRows(std::vector<AppRow>& rows, AppColumn column, bool descending);

// A row is kept when `text` appears, ignoring letter case, in its name,
// signing identifier, program path or one of its hosts; an empty text keeps
// every row.
bool appRowMatchesText(const AppRow& row, std::string_view text);

}  // namespace lodestar
