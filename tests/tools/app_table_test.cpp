#include <gtest/gtest.h>

#include <algorithm>

#include "tests/tools/recorded_snapshots.h"
#include "tools/activity_bar.h"
#include "tools/app_row_order.h"
#include "tools/app_table.h"
#include "tools/app_table_text.h"
#include "tools/process_feed.h"

namespace lodestar {
namespace {

// A key is either the policy subject's id or, for a program without one, the user and path. The
// last two keys share a path and differ only in the user, 501 against 0, which makes them two
// rows.
constexpr const char* mailKey = "subject:0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D";
constexpr const char* curlKey = "subject:1B2C3D4E-5F60-4A7B-8C9D-0E1F2A3B4C5D";
constexpr const char* quietKey = "subject:2C3D4E5F-6071-4B8C-9DAE-1F2A3B4C5D6E";
constexpr const char* scriptKey = "program:501:/home/ann/bin/fetch.sh";
constexpr const char* rootScriptKey = "program:0:/home/ann/bin/fetch.sh";

// Flows go in before the policy, so the rule for quietKey has to create a row itself while the one
// for mailKey joins a row already there.
AppTable recordedTable() {
    const auto page = testing::recordedSnapshot<NetworkObservationSnapshot>("network_page.json");
    AppTable table;
    for (const auto& event : page.events) table.add(event);
    if (page.policy) table.setPolicy(*page.policy);
    return table;
}

// The pointer leads into the given vector and is valid only as long as that lives; null means no
// row has the key.
const AppRow* rowOf(const std::vector<AppRow>& rows, const std::string& key) {
    const auto found = std::find_if(rows.begin(), rows.end(), [&](const AppRow& r) { return r.key == key; });
    return found == rows.end() ? nullptr : &*found;
}

// Rows tell programs apart: two programs of one name say what differs (the
// identity, else the path), and a copy of an app under another name joins
// its row without renaming it.
TEST(AppTable, RowsThatWouldReadAlikeSayWhatTellsThemApart) {
    const auto page = testing::recordedSnapshot<NetworkObservationSnapshot>("network_page.json");
    const NetworkConnectionEvent& mail = page.events[0];
    const NetworkConnectionEvent& script = page.events[6];
    const auto named = [](NetworkConnectionEvent event, const std::string& executable) {
        event.source.executable = executable;
        return event;
    };
    auto otherMail = mail;
    otherMail.source.signingID = "org.example.othermail";
    otherMail.source.policySubjectID = Uuid::random();
    auto copy = named(mail, "/tmp/renamed");
    // The mail app as a program named like the script.
    auto renamedApp = named(mail, "/usr/local/bin/fetch.sh");
    struct Case {
        const char* name;
        std::vector<NetworkConnectionEvent> flows;
        std::vector<std::string> names;  // sorted
    };
    const Case cases[] = {
        {"two scripts of one name", {script, named(script, "/opt/tools/fetch.sh")},
         {"fetch.sh (/home/ann/bin/fetch.sh)", "fetch.sh (/opt/tools/fetch.sh)"}},
        {"two apps of one name", {mail, otherMail}, {"Mail Tool (com.example.mail)", "Mail Tool (org.example.othermail)"}},
        {"a copy joins its app's row, named as first seen", {mail, copy}, {"Mail Tool"}},
        {"one script of two users", {script, page.events[7]}, {"fetch.sh", "fetch.sh"}},
        {"a signed app and two scripts of one name",
         {named(script, "/opt/a/fetch.sh"), named(script, "/opt/b/fetch.sh"), renamedApp},
         {"fetch.sh (com.example.mail)", "fetch.sh (unsigned) (/opt/a/fetch.sh)", "fetch.sh (unsigned) (/opt/b/fetch.sh)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AppTable table;
        for (const auto& flow : c.flows) table.add(flow);
        std::vector<std::string> names;
        for (const AppRow& row : table.rows(testing::recordedNow)) names.push_back(row.name);
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, c.names);
    }
}

TEST(AppTable, OneRowPerAppOrPerProgramAndUserWithItsFigures) {
    const auto rows = recordedTable().rows(testing::recordedNow);
    // Four rows come from flows and the fifth, quietKey, from its rule alone.
    ASSERT_EQ(rows.size(), 5u);
    const struct {
        const char* key;
        const char* name;
        std::uint32_t user;
        std::uint64_t recentIn, recentOut, totalIn, totalOut;
        std::vector<std::string> hosts;
        std::optional<double> lastFlowAgo;
        std::uint64_t blocked;
        std::optional<NetworkAppBlock> rule;
    } cases[] = {
        // A flow ten minutes old counts in the total only; an incoming one
        // from an address without a name shows the address.
        {mailKey, "Mail Tool", 501, 1, 2, 1, 3, {"imap.mail.example", "smtp.mail.example", "10.0.0.9"}, 5, 1,
         NetworkAppBlock::incoming},
        // 59 seconds ago is within the minute, 60 is not.
        {curlKey, "curl", 501, 0, 1, 0, 2, {"www.debian.org"}, 59, 0, std::nullopt},
        // Unsigned: one row per program and user.
        {scriptKey, "fetch.sh", 501, 0, 1, 0, 1, {"192.0.2.7"}, 1, 1, std::nullopt},
        {rootScriptKey, "fetch.sh", 0, 0, 1, 0, 1, {"192.0.2.8"}, 2, 0, std::nullopt},
        // A rule's app has a row before any flow of it is read.
        {quietKey, "Quiet", 501, 0, 0, 0, 0, {}, std::nullopt, 0, NetworkAppBlock::both},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        const AppRow* row = rowOf(rows, c.key);
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->name, c.name);
        EXPECT_EQ(row->userID, c.user);
        EXPECT_EQ(row->recentIn, c.recentIn);
        EXPECT_EQ(row->recentOut, c.recentOut);
        EXPECT_EQ(row->totalIn, c.totalIn);
        EXPECT_EQ(row->totalOut, c.totalOut);
        EXPECT_EQ(row->hosts, c.hosts);
        EXPECT_FALSE(row->hostCountCapped);
        // The expected age counts back from recordedNow. A row known only from its rule must have
        // no last flow at all, not one at time zero.
        if (c.lastFlowAgo) {
            ASSERT_TRUE(row->lastFlow.has_value());
            EXPECT_EQ(row->lastFlow->secondsSinceReferenceDate, testing::recordedNow.secondsSinceReferenceDate - *c.lastFlowAgo);
        } else {
            EXPECT_FALSE(row->lastFlow.has_value());
        }
        EXPECT_EQ(row->blockedAttempts, c.blocked);
        EXPECT_EQ(row->rule, c.rule);
    }
}

TEST(AppTable, TheLastMinuteMovesWithTheClockItIsGiven) {
    const AppTable table = recordedTable();
    // The row is copied within the same expression, before the temporary vector it points into is
    // destroyed.
    const AppRow now = *rowOf(table.rows(testing::recordedNow), mailKey);
    std::array<std::uint32_t, appActivitySeconds> expected{};
    // The last slot is the current second, so a flow of age n lands in slot 59 - n: ages 30, 20
    // and 5 give slots 29, 39 and 54. Both directions count, two flows out and one in.
    expected[59 - 30] = 1;
    expected[59 - 20] = 1;
    expected[59 - 5] = 1;
    EXPECT_EQ(now.activity, expected);

    // 35 seconds on, the flow from 30 seconds before has left the minute.
    const AppRow later = *rowOf(table.rows(Date{testing::recordedNow.secondsSinceReferenceDate + 35}), mailKey);
    // The three ages are now 65, 55 and 40 seconds, so one outgoing and one incoming flow remain.
    // The total does not shrink with the minute.
    EXPECT_EQ(later.recentOut, 1u);
    EXPECT_EQ(later.recentIn, 1u);
    EXPECT_EQ(later.totalOut, 3u);
    // Much later nothing is recent, and a clock behind the flows counts none of them.
    for (const double offset : {3600.0, -3600.0}) {
        const AppRow row = *rowOf(table.rows(Date{testing::recordedNow.secondsSinceReferenceDate + offset}), mailKey);
        EXPECT_EQ(row.recentIn + row.recentOut, 0u) << offset;
        EXPECT_EQ(row.activity, (std::array<std::uint32_t, appActivitySeconds>{})) << offset;
    }
}

TEST(AppTable, RecentFlowsOfTheSelectedAppComeNewestFirst) {
    const auto flows = recordedTable().recentFlows(mailKey);
    // Four is the app's whole total, one in and three out, so the ten-minute-old flow is listed
    // too: this list is not cut at a minute.
    ASSERT_EQ(flows.size(), 4u);
    EXPECT_EQ(flows[0].direction, NetworkFlowDirection::incoming);
    EXPECT_EQ(flows[0].remoteHost, "10.0.0.9");
    EXPECT_TRUE(flows[0].blocked);
    EXPECT_EQ(flows[1].remoteHost, "smtp.mail.example");
    EXPECT_EQ(flows[1].remotePort, "993");
    EXPECT_TRUE(recordedTable().recentFlows("subject:none").empty());
}

// A hostile or merely busy observer cannot make the table grow without bound.
TEST(AppTable, MemoryStaysBoundedWhateverTheObserverSends) {
    AppTable table = recordedTable();
    auto flow = testing::recordedSnapshot<NetworkObservationSnapshot>("network_page.json").events[6];
    for (std::size_t i = 0; i < AppTable::appLimit + 50; ++i) {
        // The number stands before the padding, so the programs still differ in the part of the
        // path that is kept after shortening.
        flow.source.executable = "/tmp/program-" + std::to_string(i) + std::string(1000, 'x');
        flow.remoteAddress = "198.51.100." + std::to_string(i % 250);
        // Each flow is newer than the one before and none is older than recordedNow, which leaves
        // the recorded apps as the oldest in the table.
        flow.timestamp = Date{testing::recordedNow.secondsSinceReferenceDate + static_cast<double>(i)};
        table.add(flow);
    }
    EXPECT_EQ(table.size(), AppTable::appLimit);
    const auto rows = table.rows(testing::recordedNow);
    // The apps with rules stay; the oldest without one went first.
    EXPECT_NE(rowOf(rows, mailKey), nullptr);
    EXPECT_NE(rowOf(rows, quietKey), nullptr);
    // curl has no rule and its latest flow is 59 seconds older than the first one added here, so
    // it has to make room.
    EXPECT_EQ(rowOf(rows, curlKey), nullptr);
    // The limit applies to the path; the extra 16 leave room for what precedes it, such as the 12
    // characters of "program:501:".
    for (const AppRow& row : rows) EXPECT_LE(row.key.size(), AppTable::appTextLimit + 16);

    // From here the source stays the same and only the host name changes, so all hundred flows
    // fall into a single row.
    AppTable hosts;
    for (int i = 0; i < 100; ++i) {
        flow.hostname = std::to_string(i) + std::string(5000, 'h');
        hosts.add(flow);
    }
    const AppRow row = hosts.rows(testing::recordedNow).at(0);
    EXPECT_EQ(row.hosts.size(), AppTable::appHostLimit);
    // The flag tells a reader that the host list is incomplete, since its size alone cannot.
    EXPECT_TRUE(row.hostCountCapped);
    for (const auto& host : row.hosts) EXPECT_LE(host.size(), AppTable::appTextLimit);
    EXPECT_EQ(hosts.recentFlows(row.key).size(), AppTable::appFlowLimit);
    // The counters go on past the limits on hosts and listed flows: all 100 are counted.
    EXPECT_EQ(row.totalOut, 100u);

    // Apps with a rule are never pushed out, so no more rules are taken than
    // apps are kept, whatever the policy holds.
    NetworkPolicySnapshot policy;
    NetworkAppRule rule = testing::recordedSnapshot<NetworkObservationSnapshot>("network_page.json").policy->rules.at(0);
    for (std::size_t i = 0; i < 3 * AppTable::appLimit; ++i) {
        // A fresh id makes each rule a different app; with a repeated id they would share one row
        // and never reach the limit.
        rule.subject.id = Uuid::random();
        policy.rules.push_back(rule);
    }
    AppTable ruled;
    ruled.setPolicy(policy);
    EXPECT_EQ(ruled.size(), AppTable::appLimit);
}

TEST(AppRowOrder, SortsByEveryColumnWithStableTies) {
    auto rows = recordedTable().rows(testing::recordedNow);
    // Ties fall back to ascending name, then user, even when the column itself descends. Names
    // compare by byte, so "Mail Tool" and "Quiet" come before "curl". For blocked, mailKey and
    // scriptKey have one each and keep that order, followed by the three zeros in theirs. A
    // missing last flow counts as the oldest, and a rule for both directions ranks above one for
    // incoming.
    const struct {
        AppColumn column;
        bool descending;
        std::vector<std::string> keys;
    } cases[] = {
        {AppColumn::app, false, {mailKey, quietKey, curlKey, rootScriptKey, scriptKey}},
        {AppColumn::user, false, {rootScriptKey, mailKey, quietKey, curlKey, scriptKey}},
        {AppColumn::recentOut, true, {mailKey, curlKey, rootScriptKey, scriptKey, quietKey}},
        {AppColumn::recentIn, true, {mailKey, quietKey, curlKey, rootScriptKey, scriptKey}},
        {AppColumn::totalOut, true, {mailKey, curlKey, rootScriptKey, scriptKey, quietKey}},
        {AppColumn::totalIn, false, {quietKey, curlKey, rootScriptKey, scriptKey, mailKey}},
        {AppColumn::hosts, true, {mailKey, curlKey, rootScriptKey, scriptKey, quietKey}},
        {AppColumn::lastFlow, true, {scriptKey, rootScriptKey, mailKey, curlKey, quietKey}},
        {AppColumn::lastFlow, false, {quietKey, curlKey, mailKey, rootScriptKey, scriptKey}},
        {AppColumn::blocked, true, {mailKey, scriptKey, quietKey, curlKey, rootScriptKey}},
        {AppColumn::rule, true, {quietKey, mailKey, curlKey, rootScriptKey, scriptKey}},
    };
    for (const auto& c : cases) {
        // The rows still have the previous case's order here, so the result must not depend on the
        // order they arrive in.
        sortAppRows(rows, c.column, c.descending);
        std::vector<std::string> keys;
        for (const auto& row : rows) keys.push_back(row.key);
        EXPECT_EQ(keys, c.keys) << columnName(c.column) << (c.descending ? " descending" : " ascending");
    }
    // Every column's name must lead back to the same column, and an unknown name gives none.
    for (const AppColumn column : appColumns()) EXPECT_EQ(appColumnFromName(columnName(column)), column);
    EXPECT_EQ(appColumnFromName("bogus"), std::nullopt);
}

TEST(AppRowOrder, TheTextFilterLooksAtNameIdentifierProgramAndHosts) {
    const auto rows = recordedTable().rows(testing::recordedNow);
    // Each text aims at one field: "MAIL" at the name regardless of case, "com.example" at the
    // identifier, "/home/ann" at the program and "debian.org" at the hosts. An empty text lets
    // every row through.
    const struct {
        const char* text;
        std::vector<std::string> keys;
    } cases[] = {
        {"", {mailKey, curlKey, quietKey, rootScriptKey, scriptKey}},
        {"MAIL", {mailKey}},
        {"com.example", {mailKey, quietKey}},
        {"/home/ann", {rootScriptKey, scriptKey}},
        {"debian.org", {curlKey}},
        {"nothing like it", {}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> keys;
        for (const auto& row : rows) {
            if (appRowMatchesText(row, c.text)) keys.push_back(row.key);
        }
        // Only which rows match is of interest, so both lists are sorted before they are compared.
        std::sort(keys.begin(), keys.end());
        auto expected = c.keys;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(keys, expected) << c.text;
    }
}

TEST(ActivityBar, ShowsEachShareOfTheMinuteOnADoublingScale) {
    using Seconds = std::array<std::uint32_t, appActivitySeconds>;
    // Seconds not named stay at zero; slot 0 is the oldest and slot 59 the newest.
    const auto at = [](std::initializer_list<std::pair<std::size_t, std::uint32_t>> counts) {
        Seconds s{};
        for (const auto& [second, flows] : counts) s[second] = flows;
        return s;
    };
    // Flows are summed per character, and each doubling moves one step up: 1 gives ".", 2 to 3
    // give ":", 4 to 7 give "-", and 256 or more give "@". At width 6 a character covers ten
    // seconds. The two counts of four thousand million add up to more than 32 bits hold and still
    // show the top step. A width of 200 yields just 60 characters, one for each second.
    const struct {
        Seconds seconds;
        std::size_t width;
        std::string bar;
    } cases[] = {
        {Seconds{}, 12, std::string(12, ' ')},
        {at({{59, 1}}), 60, std::string(59, ' ') + "."},
        {at({{0, 1}}), 12, "." + std::string(11, ' ')},
        // Five seconds a character: 1+2 flows make 3.
        {at({{5, 1}, {9, 2}, {59, 4}}), 12, " :" + std::string(9, ' ') + "-"},
        {at({{0, 8}, {10, 16}, {20, 32}, {30, 64}, {40, 128}, {50, 256}}), 6, "=+*#%@"},
        {at({{0, 4000000000u}, {1, 4000000000u}}), 1, "@"},
        {at({{30, 1}}), 200, std::string(30, ' ') + "." + std::string(29, ' ')},
        {at({{30, 1}}), 0, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(activityBar(c.seconds, c.width), c.bar) << c.width;
}

TEST(AppTableText, FitsEightyColumnsAndEscapesWhatItShows) {
    auto rows = recordedTable().rows(testing::recordedNow);
    rows[0].name = "evil\x1B[2J\nname that is far too long for its column";
    const AppTableLayout narrow = appTableLayout(80);
    EXPECT_FALSE(narrow.hostNames);
    EXPECT_EQ(appTableHeader(narrow, AppColumn::recentOut, true).size(), 80u);
    for (const auto& row : rows) {
        const std::string line = appRowText(row, testing::recordedNow, narrow);
        EXPECT_EQ(line.size(), 80u) << line;
        EXPECT_EQ(line.find_first_of("\x1B\n"), std::string::npos) << line;
    }
    // At 80 the traffic stays and the flow counts give way; the wide
    // screen has both.
    EXPECT_NE(appTableHeader(narrow, AppColumn::minuteBytesOut, true).find("vTX/1m"), std::string::npos);
    EXPECT_EQ(appTableHeader(narrow, AppColumn::recentOut, true).find("OUT/1m"), std::string::npos);
    EXPECT_NE(appTableHeader(narrow, AppColumn::app, false).find("^APP"), std::string::npos);
    const AppTableLayout wide = appTableLayout(160);
    EXPECT_EQ(wide.shown, allFixedAppColumns());
    // An observer that counts no bytes: the flow counts keep their place.
    const std::string uncounted = appTableHeader(appTableLayout(80, false), AppColumn::recentOut, true);
    EXPECT_NE(uncounted.find("vOUT/1m"), std::string::npos) << uncounted;
    EXPECT_EQ(uncounted.find("TX/s"), std::string::npos) << uncounted;
    EXPECT_TRUE(wide.hostNames);
    const std::string mail = appRowText(*rowOf(rows, mailKey), testing::recordedNow, wide);
    EXPECT_NE(mail.find("imap.mail.example,smtp.mail.example,10.0.0.9"), std::string::npos) << mail;
    EXPECT_NE(mail.find(" in "), std::string::npos) << "the rule column: " << mail;
}

// Traffic as two polls a second apart report it: totals per app of the
// observer, several of which may share a row (copies of one program).
TEST(AppTable, TrafficTotalsBecomeRatesAndAMinuteOfBytes) {
    const auto page = testing::recordedSnapshot<NetworkObservationSnapshot>("network_page.json");
    const NetworkSource mail = page.events[0].source;
    NetworkSource mailCopy = mail;
    mailCopy.executable = "/tmp/renamed";
    const NetworkSource script = page.events[6].source;
    const auto of = [](std::optional<NetworkSource> source, std::uint64_t in, std::uint64_t out) {
        NetworkAppTraffic traffic;
        traffic.userID = source ? source->userID : 501;
        traffic.source = std::move(source);
        traffic.bytesIn = in;
        traffic.bytesOut = out;
        return traffic;
    };
    const Date first = testing::recordedNow;
    const Date second{first.secondsSinceReferenceDate + 2};
    struct Expected {
        std::string key;
        std::uint64_t bytesIn, bytesOut;
        std::optional<std::uint64_t> inPerSecond, outPerSecond;
        std::uint64_t minuteIn, minuteOut;
    };
    const struct {
        const char* name;
        std::vector<NetworkAppTraffic> before, after;
        std::vector<Expected> rows;
    } cases[] = {
        {"a first count has totals, no rate yet", {}, {of(mail, 100, 200)}, {{mailKey, 100, 200, {}, {}, 0, 0}}},
        {"what grew in two seconds is the rate and the minute's",
         {of(mail, 100, 200)}, {of(mail, 2100, 4200)}, {{mailKey, 2100, 4200, 1000, 2000, 2000, 4000}}},
        {"copies of one app share its row", {of(mail, 10, 10), of(mailCopy, 10, 10)},
         {of(mail, 30, 10), of(mailCopy, 30, 10)}, {{mailKey, 60, 20, 20, 0, 40, 0}}},
        {"totals that fell start afresh", {of(script, 5000, 5000)}, {of(script, 100, 100)},
         {{scriptKey, 100, 100, {}, {}, 0, 0}}},
        {"sockets of no program known have a row of their own", {of(std::nullopt, 1, 1)},
         {of(std::nullopt, 1025, 1)}, {{"unowned:501", 1025, 1, 512, 0, 1024, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AppTable table;
        if (!c.before.empty()) table.setTraffic(c.before, first);
        table.setTraffic(c.after, second);
        const auto rows = table.rows(second);
        ASSERT_EQ(rows.size(), c.rows.size());
        for (const Expected& expected : c.rows) {
            const AppRow* row = rowOf(rows, expected.key);
            ASSERT_NE(row, nullptr) << expected.key;
            EXPECT_TRUE(row->trafficCounted);
            EXPECT_EQ(row->trafficRated, expected.inPerSecond.has_value());
            EXPECT_EQ(row->bytesIn, expected.bytesIn);
            EXPECT_EQ(row->bytesOut, expected.bytesOut);
            EXPECT_EQ(row->bytesInPerSecond, expected.inPerSecond);
            EXPECT_EQ(row->bytesOutPerSecond, expected.outPerSecond);
            EXPECT_EQ(row->bytesInLastMinute, expected.minuteIn);
            EXPECT_EQ(row->bytesOutLastMinute, expected.minuteOut);
        }
    }
    // A minute on, the bytes have left the minute, and a rate no newer
    // count confirmed is no longer shown.
    AppTable table;
    table.setTraffic({of(mail, 0, 0)}, first);
    table.setTraffic({of(mail, 0, 5000)}, second);
    EXPECT_EQ(rowOf(table.rows(second), mailKey)->byteActivity.back(), 5000u);
    const AppRow later = *rowOf(table.rows(Date{second.secondsSinceReferenceDate + 60}), mailKey);
    EXPECT_EQ(later.bytesOutLastMinute, 0u);
    EXPECT_EQ(later.bytesOutPerSecond, std::nullopt);
    EXPECT_EQ(later.bytesOut, 5000u);
    // The same count again, on a second page of one read, is no second of
    // no traffic.
    table.setTraffic({of(mail, 0, 5000)}, second);
    EXPECT_EQ(rowOf(table.rows(second), mailKey)->bytesOutPerSecond, 2500u);
    // An observer's counts a moment apart with a huge gain: the rate is
    // capped, not converted from beyond its type.
    AppTable burst;
    burst.setTraffic({of(mail, 0, 0)}, first);
    burst.setTraffic({of(mail, 0, UINT64_MAX)}, Date{first.secondsSinceReferenceDate + 1e-6});
    EXPECT_EQ(rowOf(burst.rows(first), mailKey)->bytesOutPerSecond, UINT64_MAX);
    // The bar is drawn from bytes once they are counted.
    const std::string line = appRowText(*rowOf(table.rows(second), mailKey), second, appTableLayout(80));
    EXPECT_EQ(line.substr(line.size() - 1), "-") << line;
}

TEST(AppTableText, BytesReadInAtMostFiveCharacters) {
    const struct {
        std::optional<std::uint64_t> bytes;
        const char* text;
    } cases[] = {
        {std::nullopt, "-"}, {0, "0"}, {999, "999"}, {1000, "1.0K"}, {1536, "1.5K"}, {46080, "45K"},
        {1023 * 1024, "1.0M"}, {5ULL << 30, "5.0G"}, {UINT64_MAX, "16E"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(byteText(c.bytes), c.text);
        EXPECT_LE(byteText(c.bytes).size(), 5u);
    }
    using Bytes = std::array<std::uint64_t, appActivitySeconds>;
    Bytes minute{};
    minute[0] = 1;           // .
    minute[10] = 1024;       // :
    minute[20] = 16 * 1024;  // =
    minute[59] = UINT64_MAX / 2;
    EXPECT_EQ(byteActivityBar(minute, 6), ".:=  @");
    EXPECT_EQ(byteActivityBar(Bytes{}, 3), "   ");
}

TEST(AppTableText, AgesReadInTheLargestUnit) {
    const Date now{1000000};
    // Ages are cut down, not rounded: 59.9 seconds read "59s" and 60 read "1m". A time ahead of
    // the clock reads "0s", and an absurdly old one stops at "99999d", because a number that large
    // fits no integer type.
    const struct {
        std::optional<Date> then;
        const char* text;
    } cases[] = {
        {std::nullopt, "-"},         {Date{1000000 + 5}, "0s"},    {Date{1000000}, "0s"},
        {Date{1000000 - 59.9}, "59s"}, {Date{1000000 - 60}, "1m"}, {Date{1000000 - 7200}, "2h"},
        {Date{1000000 - 3 * 86400}, "3d"}, {Date{-1e300}, "99999d"},
    };
    for (const auto& c : cases) EXPECT_EQ(ageText(c.then, now), c.text);
}

TEST(AppTableText, TheJsonFormIsOneDocumentWithEveryRow) {
    const auto rows = recordedTable().rows(testing::recordedNow);
    const std::string json = appTableJson(rows, testing::recordedNow);
    // With no newline inside, the whole document can be read as one line.
    EXPECT_EQ(json.find('\n'), std::string::npos);
    const JsonValue document = JsonValue::parse(json);
    ASSERT_EQ(document["apps"].size(), rows.size());
    const auto mail = std::find_if(document["apps"].begin(), document["apps"].end(),
                                   [](const JsonValue& app) { return app["key"] == mailKey; });
    ASSERT_NE(mail, document["apps"].end());
    EXPECT_EQ((*mail)["flowsOutLastMinute"], 2);
    EXPECT_EQ((*mail)["flowsIn"], 1);
    EXPECT_EQ((*mail)["rule"], "incoming");
    EXPECT_EQ((*mail)["remoteHosts"].size(), 3u);
    // Quiet seconds are written as zeros, so the array has the same length for every app.
    EXPECT_EQ((*mail)["activity"].size(), appActivitySeconds);
    EXPECT_EQ(document["capturedAt"], testing::recordedNow.secondsSinceReferenceDate);
}

TEST(ProcessFeed, KeepsStartupChangesApartFromAStormOfExecs) {
    // The page mixes executions, startup changes and other events; the feed sorts them into two
    // lists, each with a limit of its own.
    const auto page = testing::recordedSnapshot<ObservationSnapshot>("endpoint_page.json");
    ProcessFeed feed;
    for (const auto& event : page.events) feed.add(event);
    // Forks and exits are not shown.
    ASSERT_EQ(feed.execs().size(), 2u);
    EXPECT_EQ(feed.execs()[0].program, "/usr/sbin/cron");
    ASSERT_EQ(feed.startupChanges().size(), 2u);
    // A rename shows both paths, old and new, in the one text.
    EXPECT_EQ(feed.startupChanges()[0].path, "/Users/ann/Library/LaunchAgents/a.plist -> /Users/ann/Library/LaunchAgents/b.plist");
    EXPECT_EQ(feed.startupChanges()[1].path, "/Library/LaunchDaemons/com.evil.plist");

    auto exec = page.events[1];
    for (int i = 0; i < 10000; ++i) feed.add(exec);
    EXPECT_EQ(feed.execs().size(), ProcessFeed::execLimit);
    // Ten thousand executions push out older executions only; the two startup changes are still
    // there.
    EXPECT_EQ(feed.startupChanges().size(), 2u);
    auto created = page.events[3];
    for (std::size_t i = 0; i < ProcessFeed::startupLimit + 3; ++i) feed.add(created);
    EXPECT_EQ(feed.startupChanges().size(), ProcessFeed::startupLimit);
    // The count includes changes the list has dropped: 2 from the page and startupLimit + 3 from
    // the loop make startupLimit + 5.
    EXPECT_EQ(feed.startupChangeCount(), ProcessFeed::startupLimit + 5);
}

}  // namespace
}  // namespace lodestar
