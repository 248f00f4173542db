#include "tools/app_table_text.h"

#include <array>
#include <cmath>
#include <cstdio>

#include "core/json_writer.h"
#include "tools/activity_bar.h"
#include "tools/console_text.h"

namespace lodestar {

namespace {

// Widths of the fixed columns, each with the space before it.
struct Column {
    AppColumn column;
    const char* title;
    // Counts the separating space as well: the header pads its title to the whole width, while a
    // row writes the space itself and pads its value to width - 1.
    std::size_t width;
};
constexpr Column fixedColumns[] = {
    {AppColumn::user, "USER", 6},        {AppColumn::rateIn, "RX/s", 6},     {AppColumn::rateOut, "TX/s", 6},
    {AppColumn::minuteBytesIn, "RX/1m", 7}, {AppColumn::minuteBytesOut, "TX/1m", 7}, {AppColumn::bytesIn, "RX", 6},
    {AppColumn::bytesOut, "TX", 6},      {AppColumn::recentIn, "IN/1m", 7},  {AppColumn::recentOut, "OUT/1m", 8},
    {AppColumn::totalIn, "IN", 6},       {AppColumn::totalOut, "OUT", 6},    {AppColumn::hosts, "HOSTS", 6},
    {AppColumn::lastFlow, "LAST", 5},    {AppColumn::blocked, "BLOCK", 6},   {AppColumn::rule, "RULE", 5},
};
// Left out first as the width shrinks, a pair at a time, so that a name
// keeps room to be read.
constexpr std::array<std::array<AppColumn, 2>, 4> dropOrder = {{
    {AppColumn::totalIn, AppColumn::totalOut},
    {AppColumn::hosts, AppColumn::hosts},
    {AppColumn::bytesIn, AppColumn::bytesOut},
    {AppColumn::recentIn, AppColumn::recentOut},
}};
constexpr std::size_t readableNameWidth = 20;

const Column& columnOf(AppColumn column) {
    for (const Column& c : fixedColumns) {
        if (c.column == column) return c;
    }
    return fixedColumns[0];
}

std::size_t widthOf(const std::vector<AppColumn>& columns) {
    std::size_t total = 0;
    for (const AppColumn column : columns) total += columnOf(column).width;
    return total;
}
constexpr std::size_t minimumNameWidth = 12;

std::string padRight(std::string text, std::size_t width) {
    if (text.size() < width) text.append(width - text.size(), ' ');
    return text;
}
std::string padLeft(const std::string& text, std::size_t width) {
    return text.size() < width ? std::string(width - text.size(), ' ') + text : text;
}

std::string ruleText(const std::optional<NetworkAppBlock>& rule) {
    if (!rule) return "-";
    switch (*rule) {
        case NetworkAppBlock::outgoing: return "out";
        case NetworkAppBlock::incoming: return "in";
        case NetworkAppBlock::both: return "both";
    }
    // Taken by a value that the cases above do not name, so the cell still holds something.
    return "?";
}

std::string cellText(const AppRow& row, AppColumn column, Date now) {
    const auto counted = [&row](std::uint64_t bytes) {
        return row.trafficCounted ? std::optional<std::uint64_t>(bytes) : std::nullopt;
    };
    // Over time only once two counts were seen.
    const auto rated = [&row](std::uint64_t bytes) {
        return row.trafficRated ? std::optional<std::uint64_t>(bytes) : std::nullopt;
    };
    switch (column) {
        case AppColumn::app: return row.name;
        case AppColumn::user: return std::to_string(row.userID);
        case AppColumn::rateIn: return byteText(row.bytesInPerSecond);
        case AppColumn::rateOut: return byteText(row.bytesOutPerSecond);
        case AppColumn::minuteBytesIn: return byteText(rated(row.bytesInLastMinute));
        case AppColumn::minuteBytesOut: return byteText(rated(row.bytesOutLastMinute));
        case AppColumn::bytesIn: return byteText(counted(row.bytesIn));
        case AppColumn::bytesOut: return byteText(counted(row.bytesOut));
        case AppColumn::recentIn: return std::to_string(row.recentIn);
        case AppColumn::recentOut: return std::to_string(row.recentOut);
        case AppColumn::totalIn: return std::to_string(row.totalIn);
        case AppColumn::totalOut: return std::to_string(row.totalOut);
        case AppColumn::hosts: return std::to_string(row.hosts.size()) + (row.hostCountCapped ? "+" : "");
        case AppColumn::lastFlow: return ageText(row.lastFlow, now);
        case AppColumn::blocked: return std::to_string(row.blockedAttempts);
        case AppColumn::rule: return ruleText(row.rule);
    }
    return "?";
}

void writeRow(JsonWriter& w, const AppRow& row) {
    w.beginObject();
    w.member("key", row.key);
    w.member("name", row.name);
    w.member("signingID", row.signingID);
    w.member("subjectID", row.subjectID);
    w.member("userID", row.userID);
    w.member("executable", row.executable);
    w.member("flowsInLastMinute", row.recentIn);
    w.member("flowsOutLastMinute", row.recentOut);
    w.member("flowsIn", row.totalIn);
    w.member("flowsOut", row.totalOut);
    w.member("remoteHosts", row.hosts);
    w.member("remoteHostsCapped", row.hostCountCapped);
    w.member("lastFlow", row.lastFlow);
    w.member("blockedAttempts", row.blockedAttempts);
    if (row.trafficCounted) {
        w.member("bytesIn", row.bytesIn);
        w.member("bytesOut", row.bytesOut);
    }
    if (row.trafficRated) {
        w.member("bytesInPerSecond", row.bytesInPerSecond);
        w.member("bytesOutPerSecond", row.bytesOutPerSecond);
        w.member("bytesInLastMinute", row.bytesInLastMinute);
        w.member("bytesOutLastMinute", row.bytesOutLastMinute);
        w.key("byteActivity");
        w.beginArray();
        for (const std::uint64_t bytes : row.byteActivity) w.value(bytes);
        w.endArray();
    }
    if (row.rule) w.member("rule", std::string(rawString(*row.rule)));
    w.key("activity");
    w.beginArray();
    for (const std::uint32_t flows : row.activity) w.value(flows);
    w.endArray();
    w.endObject();
}

}  // namespace

std::vector<AppColumn> allFixedAppColumns() {
    std::vector<AppColumn> columns;
    for (const Column& c : fixedColumns) columns.push_back(c.column);
    return columns;
}

AppTableLayout appTableLayout(std::size_t width, bool trafficCounted) {
    AppTableLayout layout;
    layout.barWidth = 12;
    layout.hostNames = width >= 150;
    // Nothing counted: the byte columns would all read "-", so they go first.
    if (!trafficCounted && widthOf(layout.shown) + 1 + layout.barWidth + readableNameWidth > width) {
        for (const AppColumn column : {AppColumn::rateIn, AppColumn::rateOut, AppColumn::minuteBytesIn,
                                       AppColumn::minuteBytesOut, AppColumn::bytesIn, AppColumn::bytesOut}) {
            std::erase(layout.shown, column);
        }
    }
    for (const auto& dropped : dropOrder) {
        if (widthOf(layout.shown) + 1 + layout.barWidth + readableNameWidth <= width) break;
        for (const AppColumn column : dropped) std::erase(layout.shown, column);
    }
    const std::size_t rest = widthOf(layout.shown) + 1 + layout.barWidth;
    layout.nameWidth = width > rest + minimumNameWidth ? width - rest : minimumNameWidth;
    if (layout.hostNames) layout.nameWidth = std::min<std::size_t>(layout.nameWidth, 32);
    return layout;
}

std::string appTableHeader(const AppTableLayout& layout, AppColumn sorted, bool descending) {
    const char mark = descending ? 'v' : '^';
    std::string line = padRight(std::string(sorted == AppColumn::app ? 1 : 0, mark) + "APP", layout.nameWidth);
    for (const AppColumn column : layout.shown) {
        const Column& c = columnOf(column);
        std::string title = c.title;
        if (c.column == sorted) title.insert(title.begin(), mark);
        line += padLeft(title, c.width);
    }
    line += " " + padRight("LAST MINUTE", layout.barWidth);
    if (layout.hostNames) line += " REMOTE HOSTS";
    return line;
}

std::string appRowText(const AppRow& row, Date now, const AppTableLayout& layout) {
    std::string name = escapedText(row.name);
    if (name.size() > layout.nameWidth - 1) name = name.substr(0, layout.nameWidth - 2) + "~";
    std::string line = padRight(name, layout.nameWidth);
    for (const AppColumn column : layout.shown) {
        line += " " + padLeft(cellText(row, column, now), columnOf(column).width - 1);
    }
    line += " " + (row.trafficCounted ? byteActivityBar(row.byteActivity, layout.barWidth)
                                      : activityBar(row.activity, layout.barWidth));
    if (layout.hostNames) {
        line += " ";
        for (std::size_t i = 0; i < row.hosts.size(); ++i) line += (i == 0 ? "" : ",") + escapedText(row.hosts[i]);
        if (row.hostCountCapped) line += ",...";
    }
    return line;
}

std::string byteText(const std::optional<std::uint64_t>& bytes) {
    if (!bytes) return "-";
    if (*bytes < 1000) return std::to_string(*bytes);
    static constexpr char units[] = "KMGTPE";
    double value = static_cast<double>(*bytes);
    std::size_t unit = 0;
    value /= 1024;
    while (value >= 999.5 && unit + 1 < sizeof units - 1) {
        value /= 1024;
        ++unit;
    }
    char text[16];
    if (value < 9.95) {
        std::snprintf(text, sizeof text, "%.1f%c", value, units[unit]);
    } else {
        std::snprintf(text, sizeof text, "%.0f%c", value, units[unit]);
    }
    return text;
}

std::string ageText(const std::optional<Date>& then, Date now) {
    if (!then) return "-";
    const double seconds = now.secondsSinceReferenceDate - then->secondsSinceReferenceDate;
    // Written as a negation so that a NaN difference also ends here instead of running through the
    // units.
    if (!(seconds > 0)) return "0s";
    const struct {
        double size;
        const char* unit;
    } units[] = {{86400, "d"}, {3600, "h"}, {60, "m"}, {1, "s"}};
    for (const auto& u : units) {
        // The units go from largest to smallest, so 7200 seconds stop at hours and give "2h". The
        // unit of size 1 takes whatever is left, including half a second, which prints as "0s".
        if (seconds >= u.size || u.size == 1) {
            const double count = std::floor(seconds / u.size);
            char text[32];
            // The cap keeps the number to five digits, so the text stays far below the buffer's 32
            // bytes however far apart the dates are.
            std::snprintf(text, sizeof text, "%.0f%s", count > 99999 ? 99999.0 : count, u.unit);
            return text;
        }
    }
    return "-";
}

// An empty list of rows still gives a whole document, with an empty apps array.
std::string appTableJson(const std::vector<AppRow>& rows, Date capturedAt) {
    std::string out;
    JsonWriter w(out);
    w.beginObject();
    w.member("capturedAt", capturedAt);
    w.key("apps");
    w.beginArray();
    for (const AppRow& row : rows) writeRow(w, row);
    w.endArray();
    w.endObject();
    w.finish();
    return out;
}

}  // namespace lodestar
