#pragma once

// Cuts every open flow of an app in one direction: its judged outbound
// flows in the kernel's verdicts, and its TCP connections in the socket
// table, found by the program and user recorded for their sockets.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "platform/content_filter/content_filter.h"
#include "platform/content_filter/linux/netfilter/connection_marks.h"
#include "platform/content_filter/linux/netfilter/judged_flows.h"
#include "platform/content_filter/linux/netfilter/socket_diagnostics.h"
#include "platform/content_filter/linux/kernel/socket_owners.h"
#include "platform/system/clock.h"

namespace lodestar {

class AppFlowCutter {
public:
    struct Cut {
        std::uint64_t socketsAborted = 0;
        std::uint64_t flowsCut = 0;  // judged flows dropped and connections aborted
    };

    // Everything is borrowed and must outlive the cutter.
    AppFlowCutter(SocketOwners& owners, SocketDiagnostics& sockets, JudgedFlows& judged, ConnectionMarks& marks,
                  std::uint32_t cutMark, const Clock& clock)
        : owners_(owners), sockets_(sockets), judged_(judged), marks_(marks), cutMark_(cutMark), clock_(clock) {}

    // One re-evaluation cuts many flows of one app, whose other flows are
    // looked for once: the same app and direction is not swept again for
    // the same policy change (policyChange, counted by the caller; every
    // cut comes from a re-evaluation under a change). The owner needs its
    // program.
    Cut cut(const SocketOwner& owner, NETrafficDirection direction, std::uint64_t policyChange);

    // The socket cookie of a connection this policy change's sweeps aborted
    // and marked cut, or none: a flow of it needs neither done again.
    std::optional<std::uint64_t> cutBySweep(const FlowKey& key, std::uint64_t policyChange);

    // Apps and directions remembered as swept for one policy change.
    static constexpr std::size_t sweepsPerChange = 1024;
    // Connections remembered as cut by one policy change's sweeps; beyond
    // that their flows are cut again one by one.
    static constexpr std::size_t cutConnectionsPerChange = 65536;

private:
    struct Sweep {
        ActingProgram program;
        std::uint32_t user = 0;
        NETrafficDirection direction = NETrafficDirection::any;
        std::uint64_t policyChange = 0;
    };
    // True when this app and direction were swept for this change.
    bool swept(const ActingProgram& program, std::uint32_t user, NETrafficDirection direction,
               std::uint64_t policyChange);
    void noteSwept(const ActingProgram& program, std::uint32_t user, NETrafficDirection direction,
                   std::uint64_t policyChange);

    SocketOwners& owners_;
    SocketDiagnostics& sockets_;
    JudgedFlows& judged_;
    ConnectionMarks& marks_;
    const std::uint32_t cutMark_;
    const Clock& clock_;
    std::mutex sweepLock_;
    // Guarded by sweepLock_: the sweeps of the policy change in progress,
    // and the connections they cut (with their sockets' cookies).
    std::vector<Sweep> sweeps_;
    std::uint64_t cutChange_ = 0;
    std::unordered_map<FlowKey, std::uint64_t, FlowKeyHash> cutConnections_;
};

}  // namespace lodestar
