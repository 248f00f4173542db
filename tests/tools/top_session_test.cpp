/*
 * Feeds recorded observer pages into a session and checks the view it builds: which app is
 * selected, what a text filter hides, how the status lines read and how long texts are cut. Input
 * arrives through separate calls for pages, costs, messages, policy and failures, and the session
 * keeps it until a view is asked for. A view is a snapshot, so a test must ask for a new one after
 * each change it wants to see.
 */
#include <gtest/gtest.h>

#include "tests/tools/recorded_snapshots.h"
#include "tools/top_session.h"

namespace lodestar {
namespace {

// These keys must equal the ones the session gives the apps in the recorded pages, so a change to
// those recordings may need a change here.
constexpr const char* mailKey = "subject:0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D";
constexpr const char* curlKey = "subject:1B2C3D4E-5F60-4A7B-8C9D-0E1F2A3B4C5D";

// The framework creates a new fixture object for each test, so what one test feeds its session
// cannot reach another.
class TopSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The flag marks a first page, read from the start of the journal. It matters for
        // reporting overwritten history, which a later test checks.
        session.endpointPage(testing::recordedSnapshot<ObservationSnapshot>("endpoint_page.json"), true);
        session.networkPage(testing::recordedSnapshot<NetworkObservationSnapshot>("network_page.json"), true);
    }
    // The time is fixed to that of the recording; with the real clock the recorded flows would
    // fall outside the last minute and the counts would change.
    TopView view(TopViewOptions options = {}) { return session.view(options, testing::recordedNow); }
    TopSession session;
};

TEST_F(TopSessionTest, TheSelectionFollowsTheKeyAndFallsBackToTheFirstRow) {
    // An empty key and a key with no row both end at the first row, whose four flows are then
    // shown, so the selection never points at nothing.
    const struct {
        std::string selected;
        std::string shown;
        std::size_t flows;
    } cases[] = {
        {"", mailKey, 4},
        {curlKey, curlKey, 2},
        {"subject:gone", mailKey, 4},
    };
    for (const auto& c : cases) {
        TopViewOptions options;
        options.selectedKey = c.selected;
        const TopView shown = view(options);
        EXPECT_EQ(shown.selectedKey, c.shown) << c.selected;
        EXPECT_EQ(shown.selectedFlows.size(), c.flows) << c.selected;
    }
    // Sorted as asked: Mail Tool has the most outgoing flows in the minute.
    EXPECT_EQ(view().apps.front().key, mailKey);
}

TEST_F(TopSessionTest, AFilterNarrowsAppsAndExecsButNeverHidesAStartupChange) {
    TopViewOptions options;
    options.filter = "curl";
    const TopView shown = view(options);
    // Stops the test before the index below could read past an empty list.
    ASSERT_EQ(shown.apps.size(), 1u);
    EXPECT_EQ(shown.apps[0].key, curlKey);
    ASSERT_EQ(shown.execs.size(), 1u);
    EXPECT_EQ(shown.execs[0].program, "/usr/bin/curl");
    // Neither startup change has to match the filter text: both the list and its count stay at two
    // while apps and execs shrink to one.
    EXPECT_EQ(shown.startupChanges.size(), 2u);
    EXPECT_EQ(shown.startupChangeCount, 2u);
}

TEST_F(TopSessionTest, StatusLinesPutTheFiguresBeforeTheDetailAndEscapeWhatTheyShow) {
    const TopView shown = view();
    // Only the start is compared, because the observer's own detail text follows the figures.
    EXPECT_TRUE(shown.endpointStatus.starts_with("endpoint: observing | Observing.")) << shown.endpointStatus;
    EXPECT_TRUE(shown.networkStatus.starts_with(
        "network: observing | isolation off, revision 4, rules 2, blocked attempts 2, dropped packets 0 | Observing."))
        << shown.networkStatus;
    EXPECT_EQ(shown.pollStatus,
              "poll: endpoint 0.0 calls/s 0 B/s 0.0 ms/call; network 0.0 calls/s 0 B/s 0.0 ms/call");

    // The reason replaces the whole status, figures included, and passes through escaping: the
    // newline and the escape character must come out as visible text.
    session.observerUnavailable(Observer::network, "not running (no\nservice \x1B[2J)");
    // 2048 bytes a second crosses into the larger unit and prints as 2.0 KiB/s, while the
    // untouched network half keeps its own figures.
    session.pollCost(Observer::endpoint, PollCost{1.0, 2048, 2.5});
    session.message("block \"Mail Tool\" outgoing: accepted: done");
    const TopView after = view();
    EXPECT_EQ(after.networkStatus, "network: not running (no\\nservice \\x1B[2J)");
    EXPECT_TRUE(after.pollStatus.starts_with("poll: endpoint 1.0 calls/s 2.0 KiB/s 2.5 ms/call;")) << after.pollStatus;
    EXPECT_EQ(after.message, "block \"Mail Tool\" outgoing: accepted: done");

    // A reply's policy replaces the rules at once.
    NetworkPolicySnapshot policy = *after.policy;
    policy.rules.clear();
    policy.revision = 5;
    session.policy(policy);
    // Looping over a member of the returned view is valid, since binding to the member keeps the
    // whole temporary alive until the loop ends.
    for (const AppRow& row : view().apps) EXPECT_FALSE(row.rule.has_value()) << row.key;
}

// A full journal read from its start says history was overwritten: that is
// the backlog before the view, and only a later page's says the view missed
// events. Texts from the observers are kept short.
TEST_F(TopSessionTest, OnlyHistoryLostAfterTheStartIsShownAndObserverTextsAreCut) {
    auto endpointPage = testing::recordedSnapshot<ObservationSnapshot>("endpoint_page.json");
    auto networkPage = testing::recordedSnapshot<NetworkObservationSnapshot>("network_page.json");
    endpointPage.historyTruncated = networkPage.historyTruncated = true;
    endpointPage.detail = std::string(100'000, 'd');
    // Sent as a first page again, so the truncation flag set above counts as old backlog and must
    // stay out of the status.
    session.endpointPage(endpointPage, true);
    session.networkPage(networkPage, true);
    TopView shown = view();
    EXPECT_EQ(shown.endpointStatus.find("history overwritten"), std::string::npos) << shown.endpointStatus;
    EXPECT_EQ(shown.networkStatus.find("history overwritten"), std::string::npos) << shown.networkStatus;
    // The limit applies to the detail text; the allowance of 200 leaves room for the label and
    // figures around it.
    EXPECT_LE(shown.endpointStatus.size(), TopSession::textLimit + 200);

    // The same page sent as a later one now means a gap. Only the network page is repeated, so the
    // endpoint line must stay unchanged.
    session.networkPage(networkPage, false);
    shown = view();
    EXPECT_EQ(shown.endpointStatus.find("history overwritten"), std::string::npos);
    EXPECT_NE(shown.networkStatus.find("history overwritten before it was read"), std::string::npos);

    session.message(std::string(100'000, 'm'));
    session.observerUnavailable(Observer::endpoint, std::string(100'000, 'u'));
    shown = view();
    // An exact size works because no letter here needs escaping, which would lengthen the text.
    EXPECT_EQ(shown.message.size(), TopSession::textLimit);
    EXPECT_LE(shown.endpointStatus.size(), TopSession::textLimit + 20);
}

}  // namespace
}  // namespace lodestar
