/*
 * Turns Apps table rows into console lines and into one JSON document. For text, the caller picks
 * one AppTableLayout and hands it to both appTableHeader and appRowText. The two line up because
 * both walk fixedColumns in the same order and take their widths from it. The JSON path ignores
 * the layout and writes the row's own fields, so names are not cut there. Nothing is kept between
 * calls: ages are measured against the time the caller passes in.
 */
#include "tools/app_table_text.h"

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
// The order is a contract with the values array in appRowText, which is matched to these entries
// by index alone. A column added or moved here must be added or moved there too.
constexpr Column fixedColumns[] = {
    {AppColumn::user, "USER", 6},     {AppColumn::recentIn, "IN/1m", 7}, {AppColumn::recentOut, "OUT/1m", 8},
    {AppColumn::totalIn, "IN", 6},    {AppColumn::totalOut, "OUT", 6},   {AppColumn::hosts, "HOSTS", 6},
    {AppColumn::lastFlow, "LAST", 5}, {AppColumn::blocked, "BLOCK", 6},  {AppColumn::rule, "RULE", 5},
};
// Comes to 55 with the widths above, worked out at compile time so that it follows when a column
// changes.
constexpr std::size_t fixedWidth = [] {
    std::size_t total = 0;
    for (const Column& c : fixedColumns) total += c.width;
    return total;
}();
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
    // The key is left out altogether when the app has no rule, so a reader must test for its
    // presence.
    if (row.rule) w.member("rule", std::string(rawString(*row.rule)));
    w.key("activity");
    w.beginArray();
    for (const std::uint32_t flows : row.activity) w.value(flows);
    w.endArray();
    w.endObject();
}

}  // namespace

AppTableLayout appTableLayout(std::size_t width) {
    AppTableLayout layout;
    layout.barWidth = 12;
    layout.hostNames = width >= 110;
    // 55 for the fixed columns, 1 for the space before the bar and 12 for the bar make 68. A width
    // of 100 leaves 32 for the name, and 80 leaves exactly the minimum of 12.
    const std::size_t rest = fixedWidth + 1 + layout.barWidth;
    // Compared before subtracting, because the sizes are unsigned and a width below 68 would wrap
    // to a huge name column.
    layout.nameWidth = width > rest + minimumNameWidth ? width - rest : minimumNameWidth;
    // With host names shown, the space beyond 32 goes to them: at width 110 the name could have 42
    // columns, takes 32 and leaves 10.
    if (layout.hostNames) layout.nameWidth = std::min<std::size_t>(layout.nameWidth, 32);
    return layout;
}

std::string appTableHeader(const AppTableLayout& layout, AppColumn sorted, bool descending) {
    const char mark = descending ? 'v' : '^';
    // A count of 1 or 0 makes either the mark alone or an empty string, so the name column is
    // marked like the others.
    std::string line = padRight(std::string(sorted == AppColumn::app ? 1 : 0, mark) + "APP", layout.nameWidth);
    for (const Column& c : fixedColumns) {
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
    // The last column of the name stays blank as a separator. At nameWidth 12, an escaped name of
    // 11 bytes fits, and a longer one becomes 10 bytes and "~". The subtractions need a nameWidth
    // of at least 2.
    if (name.size() > layout.nameWidth - 1) name = name.substr(0, layout.nameWidth - 2) + "~";
    std::string line = padRight(name, layout.nameWidth);
    const std::string hosts = std::to_string(row.hosts.size()) + (row.hostCountCapped ? "+" : "");
    const std::string values[] = {std::to_string(row.userID),   std::to_string(row.recentIn),
                                  std::to_string(row.recentOut), std::to_string(row.totalIn),
                                  std::to_string(row.totalOut),  hosts,
                                  ageText(row.lastFlow, now),   std::to_string(row.blockedAttempts),
                                  ruleText(row.rule)};
    for (std::size_t i = 0; i < std::size(fixedColumns); ++i) line += " " + padLeft(values[i], fixedColumns[i].width - 1);
    line += " " + activityBar(row.activity, layout.barWidth);
    if (layout.hostNames) {
        line += " ";
        for (std::size_t i = 0; i < row.hosts.size(); ++i) line += (i == 0 ? "" : ",") + escapedText(row.hosts[i]);
        if (row.hostCountCapped) line += ",...";
    }
    return line;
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
