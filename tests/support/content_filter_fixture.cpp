/*
 * Starts the network daemon, its console and the flow probe as child processes and reads back what
 * the daemon recorded. SetUp() must succeed first, since the other members use the cgroup and
 * namespace names it makes. The children all get environment(), so daemon and console share one
 * runtime directory. startDaemon() polls snapshot() until the daemon reports itself ready.
 * eventsTo() and droppedPackets() each take a new snapshot, so a test waits for a result by
 * wrapping them in eventually().
 */
#include "tests/support/content_filter_fixture.h"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "core/json_reader.h"

namespace lodestar::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void ContentFilterOnLinux::SetUp() {
    // A skip or a failed assertion returns from SetUp, and GoogleTest then leaves out the test
    // body, so a body can use cgroup and namespaces without a null check.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make network namespaces and netfilter rules";
    if (!fs::exists(VethNamespaces::ip)) GTEST_SKIP() << "needs iproute2";
    // The daemon's socket programs see this test's processes only.
    cgroup = std::make_unique<TestCgroup>(directory.path());
    ASSERT_TRUE(cgroup->ok()) << cgroup->error();
    namespaces = std::make_unique<VethNamespaces>(std::to_string(::getpid()));
    ASSERT_TRUE(namespaces->ok) << namespaces->error;
    nsA = namespaces->nsA;
    nsB = namespaces->nsB;
    vethA = namespaces->vethA;
}

std::vector<std::string> ContentFilterOnLinux::environment() const {
    std::vector<std::string> all = {"LODESTAR_RUNTIME_DIR=" + runtime,
                                    "LODESTAR_TRUST_ANCHORS=" + std::string(LODESTAR_IDENTITY_DIR) + "/anchors.pem",
                                    "LODESTAR_CGROUP=" + cgroup->path()};
    // Read anew for each child: a setting added after the daemon has started reaches only later
    // children.
    all.insert(all.end(), daemonSettings.begin(), daemonSettings.end());
    return all;
}

std::unique_ptr<ChildProcess> ContentFilterOnLinux::in(const std::string& ns, const std::string& program,
                                                       const std::vector<std::string>& arguments) {
    // ip enters the namespace and then execs the program in its own place, so the returned process
    // is the program itself, not a parent of it.
    std::vector<std::string> all = {"netns", "exec", ns, program};
    all.insert(all.end(), arguments.begin(), arguments.end());
    return std::make_unique<ChildProcess>(VethNamespaces::ip, all, environment(), directory.path().string());
}

std::string ContentFilterOnLinux::run(const std::string& ns, const std::string& program,
                                      const std::vector<std::string>& arguments) {
    // Exit status and standard error are dropped, so a failure shows only in what was printed.
    return in(ns, program, arguments)->wait(20s).standardOutput;
}

std::unique_ptr<ChildProcess> ContentFilterOnLinux::probe(const std::string& ns,
                                                          const std::vector<std::string>& arguments) {
    return in(ns, LODESTAR_SIGNED_FLOW_PROBE, arguments);
}

std::string ContentFilterOnLinux::probeOnce(const std::string& ns, const std::vector<std::string>& arguments) {
    return run(ns, LODESTAR_SIGNED_FLOW_PROBE, arguments);
}

bool ContentFilterOnLinux::says(const ChildProcess& process, const std::string& line) {
    // The newline makes the match run to the end of a line: "got 1" is not found in "got 12". The
    // start is not anchored.
    return process.output().find(line + "\n") != std::string::npos;
}

// Empty when the console fails or its output does not decode, which is normal while the daemon is
// still starting. The console itself runs outside both namespaces.
std::optional<NetworkObservationSnapshot> ContentFilterOnLinux::snapshot() {
    const auto polled =
        runToCompletion(LODESTAR_SIGNED_CONSOLE, {"network", "--json"}, environment(), directory.path().string());
    if (polled.exitStatus != 0) return std::nullopt;
    // Decodes the first line only; without a newline, find gives npos and substr keeps the whole
    // output.
    auto page = decodeJson<NetworkObservationSnapshot>(polled.standardOutput.substr(0, polled.standardOutput.find('\n')));
    if (!page.ok()) return std::nullopt;
    return page.value();
}

ChildResult ContentFilterOnLinux::console(const std::vector<std::string>& arguments) {
    return runToCompletion(LODESTAR_SIGNED_CONSOLE, arguments, environment(), directory.path().string());
}

std::unique_ptr<ChildProcess> ContentFilterOnLinux::startDaemon() {
    auto daemon = in(nsA, LODESTAR_SIGNED_NETWORK_DAEMON, {});
    const bool ready = eventually([&] {
        const auto page = snapshot();
        return page && page->state == NetworkSensorState::observing && page->policy && page->policy->packetReady;
    });
    // An assertion that does not return, since this function has a value to give: the caller gets
    // the process even when the daemon was not ready in time.
    EXPECT_TRUE(ready) << "the daemon did not become ready";
    return daemon;
}

std::vector<NetworkConnectionEvent> ContentFilterOnLinux::eventsTo(const std::string& port,
                                                                   NetworkFlowDirection direction) {
    // Stays empty both when there is no snapshot and when nothing matches.
    std::vector<NetworkConnectionEvent> found;
    if (const auto page = snapshot()) {
        for (const auto& event : page->events) {
            const bool ours = event.source.signingID == std::optional<std::string>(probeIdentifier);
            // The port that names the service: the peer's for an outgoing flow, the probe's own
            // for an incoming one.
            const auto& eventPort = direction == NetworkFlowDirection::outgoing ? event.remotePort : event.localPort;
            if (ours && event.direction == direction && eventPort == std::optional<std::string>(port)) {
                found.push_back(event);
            }
        }
    }
    return found;
}

std::string ContentFilterOnLinux::rules(const std::string& table) {
    // -w waits for the xtables lock, so the listing does not fail while another process is
    // changing rules.
    return run(nsA, "/usr/sbin/iptables", {"-w", "-t", table, "-S"});
}

// A failed assertion ends only this function; a test that must stop too has to check
// HasFatalFailure().
void ContentFilterOnLinux::blockProbe() {
    ASSERT_EQ(probeOnce(nsA, {"tcp-connect", hostB, "9000"}), "connected\n");
    // The probe can finish before the daemon's event is visible, and the subject to block is known
    // only from that event.
    ASSERT_TRUE(eventually([&] { return !eventsTo("9000", NetworkFlowDirection::outgoing).empty(); }));
    const auto subject = eventsTo("9000", NetworkFlowDirection::outgoing)[0].source.policySubjectID;
    ASSERT_TRUE(subject.has_value());
    const auto blocked = console({"policy", "block", subject->text(), "--direction", "outgoing"});
    ASSERT_EQ(blocked.exitStatus, 0) << blocked.standardOutput << blocked.standardError;
}

std::string ContentFilterOnLinux::trigger(const std::string& name) const {
    return (directory.path() / name).string();
}

void ContentFilterOnLinux::pull(const std::string& trigger) { std::ofstream(trigger).put('x'); }

bool ContentFilterOnLinux::allBlocked(const std::vector<NetworkConnectionEvent>& events) {
    // True for an empty list as well, so check separately that there are events.
    return std::all_of(events.begin(), events.end(), [](const auto& event) { return event.blockedByAppRule; });
}

std::uint64_t ContentFilterOnLinux::queuedPackets() {
    // /proc/net shows the reader's own namespace, hence cat is run inside A.
    std::istringstream table(run(nsA, "/usr/bin/cat", {"/proc/net/netfilter/nfnetlink_queue"}));
    std::uint64_t total = 0;
    std::string line;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::uint64_t number, port, waiting, mode, range, dropped, userDropped, ids;
        // The eighth column is the queue's last packet id, which counts up from zero by one a
        // packet. Queues at 12 and 30 give 42. A line with fewer numbers is skipped.
        if (fields >> number >> port >> waiting >> mode >> range >> dropped >> userDropped >> ids) total += ids;
    }
    return total;
}

std::uint64_t ContentFilterOnLinux::droppedPackets() {
    const auto page = snapshot();
    // Zero also stands for no snapshot or no policy in it.
    return page && page->policy ? page->policy->droppedPackets : 0;
}

}  // namespace lodestar::testing
