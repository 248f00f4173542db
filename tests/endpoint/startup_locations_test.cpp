/*
 * Checks the path rules that decide what counts as a startup location, and the calls that tell
 * Endpoint Security which targets to deliver. The path rules come in two strengths:
 * isStartupCandidate works on the raw text and lets doubtful paths through, while
 * isStartupFilePath standardises the text and gives the exact answer. The prefix and event tables
 * checked here also feed configureTargetSelection, whose calls are recorded by a simulated client
 * and compared in order.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "endpoint/startup_locations.h"
#include "platform/endpoint_security/simulated/simulated_endpoint_security.h"

namespace lodestar {
namespace {

// One input to the candidate test. A missing name means that path is the whole path; an empty name
// is different, as it still stands for a last component joined to the directory.
struct CandidateCase {
    const char* path;
    std::optional<const char*> name;
    bool expected;
};

// False is a firm answer here, while true may only mean that the text needs the full test. Paths
// with doubled slashes, dot components, a trailing slash or no leading slash therefore pass even
// when they lie elsewhere. Returning false for such a path could lose a real event. A startup
// directory itself is rejected, since only what lies below it counts.
TEST(IsStartupCandidate, RejectsOnlyCanonicalPathsOutsideStartupLocations) {
    const std::string longName(4096, 'a');
    const CandidateCase cases[] = {
        {"/Library/LaunchAgents/x.plist", std::nullopt, true},
        {"/Library/LaunchAgents", std::nullopt, false},
        {"/Library/LaunchAgents", "x.plist", true},
        {"/Library", "LaunchAgents", false},
        {"/Library/LaunchAgentsX/y", std::nullopt, false},
        {"/Library/Launch", std::nullopt, false},
        {"/Library/LaunchDaemons/a/b.plist", std::nullopt, true},
        {"/Library/StartupItems", "", true},
        {"/Users/bob/Library/LaunchAgents/a.plist", std::nullopt, true},
        {"/Users/bob/Library/LaunchAgents", std::nullopt, false},
        {"/Users/bob/Library/LaunchAgents", "a.plist", true},
        {"/Users/bob/Documents/a.plist", std::nullopt, false},
        {"/Users//Library/LaunchAgents/a", std::nullopt, true},  // not canonical: the text test decides
        {"/Users/bob", std::nullopt, false},
        {"/Users/", std::nullopt, true},  // trailing "/" is not canonical
        {"/private/var/automount/Users/bob/Library/LaunchAgents/a.plist", std::nullopt, true},
        {"/var/automount/Library/LaunchDaemons/a.plist", std::nullopt, true},
        {"/private/Library/LaunchDaemons/a.plist", std::nullopt, true},
        {"/private/var/folders/a", std::nullopt, false},
        {"/private/private/x", std::nullopt, true},
        {"/private", std::nullopt, false},
        {"relative/path", std::nullopt, true},
        {"", std::nullopt, true},
        {"/", std::nullopt, true},
        {"/Library/LaunchAgents/./x", std::nullopt, true},
        {"/Library/LaunchAgents", "..", true},
        {"/Library/LaunchAgents", ".", true},
        {"/tmp", "a/b", true},
        {"/tmp", "x.plist", false},
        {"/usr/bin/ls", std::nullopt, false},
        {"/library/launchagents/x.plist", std::nullopt, false},  // bytes compare case-sensitively
    };
    for (const auto& c : cases) {
        // Converts only when a name is present, so that a missing name does not turn into an empty
        // one.
        const std::optional<std::string_view> name = c.name ? std::optional<std::string_view>(*c.name) : std::nullopt;
        EXPECT_EQ(isStartupCandidate(c.path, name), c.expected)
            << c.path << (c.name ? std::string(" + ") + *c.name : std::string());
    }
    // A name of 4096 bytes is still judged normally: length alone does not make a path doubtful.
    EXPECT_FALSE(isStartupCandidate("/tmp", std::string_view(longName)));
}

// The offset skips a leading root: "/private" is 8 bytes, so matching starts at "/Library". The
// last argument decides whether the location itself matches or only something below it. Even with
// it set, "LaunchAgentsX" fails, because a match must end at a component boundary.
TEST(MatchesStartupLocation, HonoursOffsetAndExactness) {
    EXPECT_TRUE(matchesStartupLocation("/private/Library/LaunchAgents/x", 8, false));
    EXPECT_FALSE(matchesStartupLocation("/private/Library/LaunchAgents", 8, false));
    EXPECT_TRUE(matchesStartupLocation("/private/Library/LaunchAgents", 8, true));
    EXPECT_TRUE(matchesStartupLocation("/Users/a/Library/LaunchAgents", 0, true));
    EXPECT_FALSE(matchesStartupLocation("/Users/a/Library/LaunchAgentsX", 0, true));
    EXPECT_FALSE(matchesStartupLocation("/Users/a", 0, true));
}

// Dot components and extra slashes are resolved before matching.
// "/Library/LaunchAgents/../LaunchDaemons/x" becomes "/Library/LaunchDaemons/x" and matches, while
// a trailing slash disappears and leaves the bare directory, which does not.
TEST(IsStartupFilePath, TestsTheStandardisedText) {
    const struct {
        const char* text;
        bool expected;
    } cases[] = {
        {"/Users/bob/Library/LaunchAgents/agent.plist", true},
        {"/Users/bob/Library/LaunchAgents", false},
        {"/Users/bob/Library/LaunchAgents/", false},
        {"/users/bob/Library/LaunchAgents/a", false},
        {"/Library/LaunchDaemons/a.plist", true},
        {"/Library/LaunchDaemons", false},
        {"//Library//StartupItems//x", true},
        {"/Library/LaunchAgents/..", false},
        {"/Library/LaunchAgents/../LaunchDaemons/x", true},
        {"/Users/bob/Library/LaunchAgents/sub/deep.plist", true},
        {"/tmp/a.plist", false},
        {"Users/bob/Library/LaunchAgents/a", true},
    };
    for (const auto& c : cases) EXPECT_EQ(isStartupFilePath(c.text), c.expected) << c.text;
    // The system test takes only the locations under "/Library" and refuses those in a user's
    // home, which isStartupFilePath accepts.
    EXPECT_TRUE(isSystemStartupPath("/Library/./LaunchAgents/x"));
    EXPECT_FALSE(isSystemStartupPath("/Users/bob/Library/LaunchAgents/x"));
}

TEST(Tables, HaveTheirExactContents) {
    ASSERT_EQ(startupTargetPrefixes.size(), 16u);
    const std::vector<std::string> roots = {"", "/private", "/var/automount", "/private/var/automount"};
    const std::vector<std::string> leaves = {"/Library/LaunchAgents", "/Library/LaunchDaemons", "/Library/StartupItems",
                                             "/Users/"};
    for (std::size_t r = 0; r < roots.size(); ++r) {
        for (std::size_t l = 0; l < leaves.size(); ++l) {
            // The roots form the outer order and the leaves the inner one: r = 2 and l = 1 give
            // index 9, "/var/automount/Library/LaunchDaemons". The user leaf stops at "/Users/"
            // because a plain prefix cannot skip over a user name, so narrowing to LaunchAgents is
            // left to the path tests.
            EXPECT_EQ(startupTargetPrefixes[r * 4 + l], roots[r] + leaves[l]);
        }
    }
    // The order is part of the check, and the persistence list equals the last four subscribed
    // types.
    EXPECT_EQ((std::vector<std::uint32_t>(subscribedEventTypes.begin(), subscribedEventTypes.end())),
              (std::vector<std::uint32_t>{9, 11, 15, 13, 12, 25, 32}));
    EXPECT_EQ((std::vector<std::uint32_t>(persistenceEventTypes.begin(), persistenceEventTypes.end())),
              (std::vector<std::uint32_t>{13, 12, 25, 32}));
}

// Supplies a simulated client. Creating it is itself a recorded call, which selectionCalls removes
// so that tests count only what configureTargetSelection issued.
class TargetSelection : public ::testing::Test {
protected:
    SimulatedEndpointSecurity es;
    es_client_t* client = nullptr;
    void SetUp() override { ASSERT_EQ(es.es_new_client(&client, [](es_client_t*, const es_message_t*) {}), 0u); }
    std::vector<SimulatedEndpointSecurity::Call> selectionCalls() {
        auto calls = es.calls();
        calls.erase(calls.begin());  // es_new_client
        return calls;
    }
};

// The sequence is one clearing call, 16 prefixes, one exec rule, the inversion and a final query,
// 20 in all. Inverting turns the muted set into the set that is delivered, so entries muted
// beforehand must be cleared first or they would be selected too.
TEST_F(TargetSelection, IssuesExactlyTheSelectionCallsInOrder) {
    ASSERT_TRUE(configureTargetSelection(es, client));
    const auto calls = selectionCalls();
    ASSERT_EQ(calls.size(), 20u);
    EXPECT_EQ(calls[0].name, "es_unmute_all_target_paths");
    const std::vector<es_event_type_t> fileTypes(persistenceEventTypes.begin(), persistenceEventTypes.end());
    for (std::size_t i = 0; i < 16; ++i) {
        EXPECT_EQ(calls[1 + i], (SimulatedEndpointSecurity::Call{"es_mute_path_events", startupTargetPrefixes[i],
                                                                 ES_MUTE_PATH_TYPE_TARGET_PREFIX, fileTypes}));
    }
    // After inversion, execs would otherwise be limited by target path as well. Muting "/" for
    // exec alone keeps execs from everywhere without widening the file events.
    EXPECT_EQ(calls[17], (SimulatedEndpointSecurity::Call{"es_mute_path_events", "/", ES_MUTE_PATH_TYPE_TARGET_PREFIX,
                                                          {ES_EVENT_TYPE_NOTIFY_EXEC}}));
    EXPECT_EQ(calls[18], (SimulatedEndpointSecurity::Call{"es_invert_muting", "", ES_MUTE_INVERSION_TYPE_TARGET_PATH, {}}));
    EXPECT_EQ(calls[19].name, "es_muting_inverted");
}

// Scripts one failing call per case and checks that nothing is issued after it. The last two rows
// show that the closing query must report inverted muting: both "not inverted" and an error count
// as failure.
TEST_F(TargetSelection, StopsAtTheFirstFailure) {
    const struct {
        const char* call;
        // Counts calls of that name only, starting at 1. The 12th mute call is the 13th call
        // overall, because the clearing call comes first.
        int nth;
        std::uint32_t result;
        std::size_t callsMade;
    } cases[] = {
        {"es_unmute_all_target_paths", 1, ES_RETURN_ERROR, 1},
        {"es_mute_path_events", 1, ES_RETURN_ERROR, 2},
        {"es_mute_path_events", 12, ES_RETURN_ERROR, 13},
        {"es_mute_path_events", 17, ES_RETURN_ERROR, 18},
        {"es_invert_muting", 1, ES_RETURN_ERROR, 19},
        {"es_muting_inverted", 1, ES_MUTE_NOT_INVERTED, 20},
        {"es_muting_inverted", 1, ES_MUTE_INVERTED_ERROR, 20},
    };
    for (const auto& c : cases) {
        // A new simulator for each case restarts the call counts and leaves no scripted result
        // behind.
        SimulatedEndpointSecurity fresh;
        es_client_t* freshClient = nullptr;
        fresh.es_new_client(&freshClient, [](es_client_t*, const es_message_t*) {});
        fresh.scriptResult(c.call, c.nth, c.result);
        EXPECT_FALSE(configureTargetSelection(fresh, freshClient)) << c.call << " #" << c.nth;
        EXPECT_EQ(fresh.calls().size() - 1, c.callsMade) << c.call << " #" << c.nth;
    }
}

}  // namespace
}  // namespace lodestar
