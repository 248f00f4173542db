#pragma once

// The network daemon on this machine's content filter, inside two network
// namespaces joined by a veth pair that each test makes and removes, its
// socket programs on a cgroup of the test's own: what the content-filter
// tests share to start it, run probes in either namespace and read what it
// recorded.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "network/network_records.h"
#include "tests/support/child_process.h"
#include "tests/support/temporary_directory.h"
#include "tests/support/test_cgroup.h"
#include "tests/support/veth_namespaces.h"

namespace lodestar::testing {

inline constexpr const char* probeIdentifier = "com.lanternworks.lodestar.flowprobe";
inline constexpr const char* hostA = VethNamespaces::hostA;
inline constexpr const char* hostB = VethNamespaces::hostB;
inline constexpr const char* hostB6 = VethNamespaces::hostB6;

// Polls the condition every 20 ms until it holds or the limit passes (a
// generous deadline, not a timing).
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

class ContentFilterOnLinux : public ::testing::Test {
protected:
    TemporaryDirectory directory;
    std::string runtime = (directory.path() / "run").string();
    std::unique_ptr<TestCgroup> cgroup;
    std::unique_ptr<VethNamespaces> namespaces;
    std::string nsA;
    std::string nsB;
    std::string vethA;
    // Set by a test before it starts the daemon.
    std::vector<std::string> daemonSettings;

    void SetUp() override;

    std::vector<std::string> environment() const;
    // A program run in a namespace, with the daemon's environment.
    std::unique_ptr<ChildProcess> in(const std::string& ns, const std::string& program,
                                     const std::vector<std::string>& arguments);
    // Its standard output, once it has ended (at most 20 s).
    std::string run(const std::string& ns, const std::string& program, const std::vector<std::string>& arguments);
    std::unique_ptr<ChildProcess> probe(const std::string& ns, const std::vector<std::string>& arguments);
    std::string probeOnce(const std::string& ns, const std::vector<std::string>& arguments);
    static bool says(const ChildProcess& process, const std::string& line);

    std::optional<NetworkObservationSnapshot> snapshot();
    ChildResult console(const std::vector<std::string>& arguments);
    // The daemon in namespace A, once both providers are ready.
    std::unique_ptr<ChildProcess> startDaemon();
    // The probe's events toward a remote port, in order.
    std::vector<NetworkConnectionEvent> eventsTo(const std::string& port, NetworkFlowDirection direction);
    std::string rules(const std::string& table);
    // Blocks the probe app's outgoing flows, once a first flow of it to a
    // server in B on port 9000 has made it a policy subject.
    void blockProbe();
    // A file whose appearance ends a udp-count probe.
    std::string trigger(const std::string& name) const;
    static void pull(const std::string& trigger);
    static bool allBlocked(const std::vector<NetworkConnectionEvent>& events);
    // Packets namespace A's queues have handed out so far.
    std::uint64_t queuedPackets();
    std::uint64_t droppedPackets();
};

}  // namespace lodestar::testing
