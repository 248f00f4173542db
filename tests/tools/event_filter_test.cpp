#include <gtest/gtest.h>

#include <set>

#include "tests/tools/recorded_snapshots.h"
#include "tools/event_filter.h"

namespace lodestar {
namespace {

using Ids = std::set<std::uint64_t>;

// Works for both page types because it needs only an events list whose items have an id. The
// result is a set, so the order of events is not checked and a repeated id would count once.
template <typename Snapshot>
Ids kept(const Snapshot& snapshot, const EventFilter& filter) {
    Ids ids;
    for (const auto& event : snapshot.events) {
        if (filter.matches(event)) ids.insert(event.id);
    }
    return ids;
}

// Lets a case fill in a filter inside a table initializer: the callable receives a default filter,
// which keeps everything, and changes only the fields under test.
EventFilter with(auto&& set) {
    EventFilter filter;
    set(filter);
    return filter;
}

// Flows 1-4 are Mail Tool's (4 incoming, blocked, with a root socket
// process), 5-6 curl's, 7 an unsigned script's (blocked, UDP), 8 the same
// script run by root.
TEST(EventFilter, KeepsTheFlowsEveryCriterionTakes) {
    const auto page = testing::recordedSnapshot<NetworkObservationSnapshot>("network_page.json");
    ASSERT_EQ(page.events.size(), 8u);
    using F = EventFilter;
    const struct {
        const char* name;
        EventFilter filter;
        Ids ids;
    } cases[] = {
        {"nothing asked", F{}, {1, 2, 3, 4, 5, 6, 7, 8}},
        {"direction", with([](F& f) { f.kinds = {"incoming"}; }), {4}},
        {"process kind", with([](F& f) { f.kinds = {"execution"}; }), {}},
        {"pid of the app", with([](F& f) { f.pids = {812}; }), {1, 2, 3, 4}},
        {"pid of the socket process", with([](F& f) { f.pids = {1}; }), {4}},
        {"user of app or socket", with([](F& f) { f.users = {0}; }), {4, 8}},
        {"program prefix", with([](F& f) { f.programPrefixes = {"/usr/bin/"}; }), {5, 6}},
        {"program prefix is text", with([](F& f) { f.programPrefixes = {"/home/ann/bin/fe"}; }), {7, 8}},
        {"app", with([](F& f) { f.apps = {"com.example.mail"}; }), {1, 2, 3, 4}},
        {"app exactly", with([](F& f) { f.apps = {"com.example"}; }), {}},
        {"unsigned, as the lines say", with([](F& f) { f.apps = {"unsigned"}; }), {7, 8}},
        {"host and names under it", with([](F& f) { f.hosts = {"mail.example"}; }), {1, 2, 3}},
        {"host in any case", with([](F& f) { f.hosts = {"WWW.Debian.ORG"}; }), {5, 6}},
        {"host suffix is whole labels", with([](F& f) { f.hosts = {"ail.example"}; }), {}},
        {"host by address", with([](F& f) { f.hosts = {"192.0.2.7"}; }), {7}},
        {"port", with([](F& f) { f.ports = {443}; }), {1, 2, 5}},
        {"either of two ports", with([](F& f) { f.ports = {53, 8080}; }), {7, 8}},
        {"blocked", with([](F& f) { f.verdict = F::Verdict::blocked; }), {4, 7}},
        {"allowed", with([](F& f) { f.verdict = F::Verdict::allowed; }), {1, 2, 3, 5, 6, 8}},
        {"startup changes only", with([](F& f) { f.startupOnly = true; }), {}},
        {"app, verdict and ports together", with([](F& f) {
             f.apps = {"com.example.mail"};
             f.verdict = F::Verdict::allowed;
             f.ports = {443, 993};
         }),
         {1, 2, 3}},
        {"user, direction and host together", with([](F& f) {
             f.users = {501};
             f.kinds = {"outgoing"};
             f.hosts = {"debian.org"};
         }),
         {5, 6}},
        {"criteria that exclude each other", with([](F& f) {
             f.apps = {"com.example.mail"};
             f.programPrefixes = {"/usr/"};
         }),
         {}},
    };
    for (const auto& c : cases) EXPECT_EQ(kept(page, c.filter), c.ids) << c.name;
}

// 1 a fork of bash (child 701), 2 curl's exec in 701, 3 its exit, 4 root
// creating a launch daemon, 5 user 501 renaming a launch agent, 6 root's cron exec.
TEST(EventFilter, KeepsTheProcessEventsEveryCriterionTakes) {
    auto page = testing::recordedSnapshot<ObservationSnapshot>("endpoint_page.json");
    ASSERT_EQ(page.events.size(), 6u);
    // The cron exec without a signature, and the rename by a process whose
    // program was never seen.
    page.events[5].process.signingID.clear();
    page.events[4].process.signingID.clear();
    page.events[4].process.executable.clear();
    using F = EventFilter;
    const struct {
        const char* name;
        EventFilter filter;
        Ids ids;
    } cases[] = {
        {"nothing asked", F{}, {1, 2, 3, 4, 5, 6}},
        {"startup changes", with([](F& f) { f.startupOnly = true; }), {4, 5}},
        {"the persistence kinds", with([](F& f) { f.kinds = {"persistence"}; }), {4, 5}},
        {"one persistence kind", with([](F& f) { f.kinds = {"persistenceRenamed"}; }), {5}},
        {"two kinds", with([](F& f) { f.kinds = {"exit", "fork"}; }), {1, 3}},
        {"a flow direction", with([](F& f) { f.kinds = {"outgoing"}; }), {}},
        {"pid, with the forked child", with([](F& f) { f.pids = {701}; }), {1, 2, 3}},
        {"user", with([](F& f) { f.users = {0}; }), {4, 6}},
        {"program prefix", with([](F& f) { f.programPrefixes = {"/usr/bin/c"}; }), {2, 3, 4}},
        {"app", with([](F& f) { f.apps = {"curl:/usr/bin/curl"}; }), {2, 3}},
        {"unsigned, as the lines say", with([](F& f) { f.apps = {"unsigned"}; }), {6}},
        {"no identity, as the lines say", with([](F& f) { f.apps = {"no identity"}; }), {5}},
        {"a host asked of processes", with([](F& f) { f.hosts = {"example.com"}; }), {}},
        {"a port asked of processes", with([](F& f) { f.ports = {443}; }), {}},
        {"a verdict asked of processes", with([](F& f) { f.verdict = F::Verdict::allowed; }), {}},
        {"startup changes of one user", with([](F& f) {
             f.startupOnly = true;
             f.users = {501};
         }),
         {5}},
    };
    for (const auto& c : cases) EXPECT_EQ(kept(page, c.filter), c.ids) << c.name;
}

// A filtered page is encoded anew: one line, read back as the page with the kept events.
TEST(EventFilter, AFilteredPageIsStillOneDocumentOnOneLine) {
    auto page = testing::recordedSnapshot<NetworkObservationSnapshot>("network_page.json");
    // Puts a raw newline and an escape character into a field before filtering, so that the
    // encoder has something to escape. The change must land in an entry the blocked filter keeps,
    // ids 4 and 7, or the one-line check below would prove little.
    page.events[6].source.executable = "/tmp/line\nbreak\x1B[2J";
    EventFilter filter;
    filter.verdict = EventFilter::Verdict::blocked;
    // Erasing in place leaves the page's other fields and the order of the kept events alone, so
    // the same object serves as the expected value after decoding.
    std::erase_if(page.events, [&](const auto& e) { return !filter.matches(e); });
    const std::string line = encodeJson(page);
    EXPECT_EQ(line.find('\n'), std::string::npos);
    const auto read = decodeJson<NetworkObservationSnapshot>(line);
    // The value is read only after this check, because a failed decode has none to compare.
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(read.value(), page);
    // Equality alone would also hold for a page that had lost all its events, so the two blocked
    // flows are counted.
    EXPECT_EQ(read.value().events.size(), 2u);
}

}  // namespace
}  // namespace lodestar
