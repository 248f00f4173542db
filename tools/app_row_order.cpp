#include "tools/app_row_order.h"

#include <algorithm>
#include <array>
#include <compare>
#include <string>

#include "tools/console_text.h"

namespace lodestar {

namespace {

constexpr std::array<std::pair<AppColumn, std::string_view>, 16> names = {{
    {AppColumn::app, "app"},
    {AppColumn::user, "user"},
    {AppColumn::rateIn, "rx/s"},
    {AppColumn::rateOut, "tx/s"},
    {AppColumn::minuteBytesIn, "rx-1m"},
    {AppColumn::minuteBytesOut, "tx-1m"},
    {AppColumn::bytesIn, "rx"},
    {AppColumn::bytesOut, "tx"},
    {AppColumn::recentIn, "in-1m"},
    {AppColumn::recentOut, "out-1m"},
    {AppColumn::totalIn, "in"},
    {AppColumn::totalOut, "out"},
    {AppColumn::hosts, "hosts"},
    {AppColumn::lastFlow, "last"},
    {AppColumn::blocked, "blocked"},
    {AppColumn::rule, "rule"},
}};

// No rule sorts before every rule; then outgoing, incoming, both.
int ruleRank(const std::optional<NetworkAppBlock>& rule) { return rule ? 1 + static_cast<int>(*rule) : 0; }

// No figure sorts before zero.
std::weak_ordering compareRates(const std::optional<std::uint64_t>& a, const std::optional<std::uint64_t>& b) {
    if (a.has_value() != b.has_value()) return a.has_value() <=> b.has_value();
    return a.value_or(0) <=> b.value_or(0);
}

std::weak_ordering compareBy(const AppRow& a, const AppRow& b, AppColumn column) {
    switch (column) {
        case AppColumn::app: return a.name <=> b.name;
        case AppColumn::user: return a.userID <=> b.userID;
        case AppColumn::rateIn: return compareRates(a.bytesInPerSecond, b.bytesInPerSecond);
        case AppColumn::rateOut: return compareRates(a.bytesOutPerSecond, b.bytesOutPerSecond);
        case AppColumn::minuteBytesIn: return a.bytesInLastMinute <=> b.bytesInLastMinute;
        case AppColumn::minuteBytesOut: return a.bytesOutLastMinute <=> b.bytesOutLastMinute;
        case AppColumn::bytesIn: return a.bytesIn <=> b.bytesIn;
        case AppColumn::bytesOut: return a.bytesOut <=> b.bytesOut;
        case AppColumn::recentIn: return a.recentIn <=> b.recentIn;
        case AppColumn::recentOut: return a.recentOut <=> b.recentOut;
        case AppColumn::totalIn: return a.totalIn <=> b.totalIn;
        case AppColumn::totalOut: return a.totalOut <=> b.totalOut;
        case AppColumn::hosts:
            if (a.hosts.size() != b.hosts.size()) return a.hosts.size() <=> b.hosts.size();
            return a.hostCountCapped <=> b.hostCountCapped;
        case AppColumn::lastFlow: {
            // No flow sorts before any flow.
            if (a.lastFlow.has_value() != b.lastFlow.has_value()) return a.lastFlow.has_value() <=> b.lastFlow.has_value();
            if (!a.lastFlow) return std::weak_ordering::equivalent;
            const double x = a.lastFlow->secondsSinceReferenceDate, y = b.lastFlow->secondsSinceReferenceDate;
            return x < y ? std::weak_ordering::less : y < x ? std::weak_ordering::greater : std::weak_ordering::equivalent;
        }
        case AppColumn::blocked: return a.blockedAttempts <=> b.blockedAttempts;
        case AppColumn::rule: return ruleRank(a.rule) <=> ruleRank(b.rule);
    }
    return std::weak_ordering::equivalent;
}

bool containsText(std::string_view haystack, std::string_view needle) {
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end(),
                       [](char x, char y) { return asciiLower(x) == asciiLower(y); }) != haystack.end();
}

}  // namespace

std::string_view columnName(AppColumn column) {
    for (const auto& [c, name] : names) {
        if (c == column) return name;
    }
    return "?";
}

// The match is exact, including case; an unknown name gives no column instead of a default.
std::optional<AppColumn> appColumnFromName(std::string_view name) {
    for (const auto& [c, n] : names) {
        if (n == name) return c;
    }
    return std::nullopt;
}

const std::vector<AppColumn>& appColumns() {
    // Built once on first use and kept until the program ends, so callers may hold on to the
    // reference.
    static const std::vector<AppColumn> all = [] {
        std::vector<AppColumn> columns;
        for (const auto& [c, name] : names) columns.push_back(c);
        return columns;
    }();
    return all;
}

void sortAppRows(std::vector<AppRow>& rows, AppColumn column, bool descending) {
    std::stable_sort(rows.begin(), rows.end(), [&](const AppRow& a, const AppRow& b) {
        auto order = compareBy(a, b, column);
        // Descending asks for greater, not for "not less": that would be true for equal rows and
        // break the strict ordering the sort requires.
        if (order != 0) return descending ? order > 0 : order < 0;
        // Ties run by ascending name and then key whichever direction was asked. Descending over
        // b=5, a=5, c=9 gives c, a, b, and rows with different keys keep the same order however
        // they arrived.
        if (const auto byName = a.name <=> b.name; byName != 0) return byName < 0;
        return a.key < b.key;
    });
}

bool appRowMatchesText(const AppRow& row, std::string_view text) {
    // Needed as its own case: searching an empty field for empty text reports no match, so a row
    // with empty fields could be hidden when no filter is set.
    if (text.empty()) return true;
    if (containsText(row.name, text)) return true;
    if (row.signingID && containsText(*row.signingID, text)) return true;
    if (row.executable && containsText(*row.executable, text)) return true;
    // One matching host is enough, so a row can be kept for a host although its name, signing ID
    // and executable do not contain the text.
    return std::any_of(row.hosts.begin(), row.hosts.end(), [&](const std::string& h) { return containsText(h, text); });
}

}  // namespace lodestar
