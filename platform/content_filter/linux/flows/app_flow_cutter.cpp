#include "platform/content_filter/linux/flows/app_flow_cutter.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <vector>

namespace lodestar {

namespace {

// The same file, whatever was done to its metadata since.
bool sameFile(const ActingProgram& a, const ActingProgram& b) { return a.device == b.device && a.inode == b.inode; }

}  // namespace

bool AppFlowCutter::swept(const ActingProgram& program, std::uint32_t user, NETrafficDirection direction,
                          std::uint64_t policyChange) {
    std::lock_guard guard(sweepLock_);
    // Only the same change: a later one (an unblock and a block again) may
    // find sockets the app opened in between.
    return std::any_of(sweeps_.begin(), sweeps_.end(), [&](const Sweep& sweep) {
        return sweep.policyChange == policyChange && sameFile(sweep.program, program) && sweep.user == user &&
               sweep.direction == direction;
    });
}

void AppFlowCutter::noteSwept(const ActingProgram& program, std::uint32_t user, NETrafficDirection direction,
                              std::uint64_t policyChange) {
    std::lock_guard guard(sweepLock_);
    // What earlier changes swept no longer counts.
    std::erase_if(sweeps_, [&](const Sweep& sweep) { return sweep.policyChange != policyChange; });
    if (sweeps_.size() >= sweepsPerChange) sweeps_.erase(sweeps_.begin());
    sweeps_.push_back(Sweep{program, user, direction, policyChange});
}

std::optional<std::uint64_t> AppFlowCutter::cutBySweep(const FlowKey& key, std::uint64_t policyChange) {
    std::lock_guard guard(sweepLock_);
    if (cutChange_ != policyChange) return std::nullopt;
    const auto found = cutConnections_.find(key);
    if (found == cutConnections_.end()) return std::nullopt;
    return found->second;
}

AppFlowCutter::Cut AppFlowCutter::cut(const SocketOwner& owner, NETrafficDirection direction,
                                      std::uint64_t policyChange) {
    Cut done;
    if (!owner.program) return done;
    const ActingProgram& program = *owner.program;
    const std::uint32_t user = audit_token_to_euid(owner.token);
    const std::uint64_t now = clock_.uptimeNanoseconds();
    if (swept(program, user, direction, policyChange)) return done;
    // A socket is the app's when the process that last acted on it ran the
    // same file under the same user.
    const auto recorded = [&](std::uint64_t cookie) { return owners_.recordedSocketOwner(cookie); };
    // The app's sockets read from the records in one pass, so the sweep does
    // not look each judged socket up on its own (a full map is 65,536 of
    // them, mostly other apps'); where that cannot be read, one at a time.
    const auto mine = owners_.socketsRecordedFor(program, user);
    const auto ofApp = [&](std::uint64_t cookie) {
        if (mine) return mine->contains(cookie);
        const auto found = recorded(cookie);
        return found && found->program && sameFile(*found->program, program) &&
               audit_token_to_euid(found->token) == user;
    };
    const bool outbound = direction == NETrafficDirection::outbound;
    if (outbound) done.flowsCut += owners_.dropJudgedFlows(ofApp);
    // Aborted and marked here: the flows of these need neither again.
    std::vector<std::pair<FlowKey, std::uint64_t>> cut;
    // Connections that are open or opening; listeners only to find incoming ones.
    constexpr std::uint32_t listening = 1u << tcpListenState;
    constexpr std::uint32_t connections = ~(listening | (1u << tcpTimeWaitState) | (1u << tcpCloseState));
    for (const std::int32_t family : {AF_INET, AF_INET6}) {
        std::vector<ListedSocket> sockets;
        if (outbound) {
            // Sockets the app connected carry its record.
            sockets = sockets_.list(family, IPPROTO_TCP, connections,
                                    [&](const ListedSocket& listed) { return ofApp(listed.socket.cookie); });
        } else {
            // Incoming connections were accepted from the app's listeners:
            // the accepted sockets carry no record of their own, and their
            // local address and port are a listener's (its address, or any).
            const auto listeners = sockets_.list(family, IPPROTO_TCP, listening, [&](const ListedSocket& listed) {
                return ofApp(listed.socket.cookie);
            });
            if (listeners.empty()) continue;
            const auto acceptedFromListener = [&listeners](const FlowKey& key) {
                return std::any_of(listeners.begin(), listeners.end(), [&key](const ListedSocket& listener) {
                    const auto& address = listener.key.local.bytes;
                    const bool anyAddress =
                        std::all_of(address.begin(), address.end(), [](std::uint8_t byte) { return byte == 0; });
                    return listener.key.localPort == key.localPort && (anyAddress || listener.key.local == key.local);
                });
            };
            sockets = sockets_.list(family, IPPROTO_TCP, connections, [&](const ListedSocket& listed) {
                return acceptedFromListener(listed.key) && !recorded(listed.socket.cookie);
            });
        }
        for (const auto& listed : sockets) {
            FlowKey key = listed.key;
            key.direction = direction;
            judged_.remember(key, NEFilterNewFlowVerdict::drop, now, outbound ? listed.socket.cookie : 0);
            const bool aborted = sockets_.destroy(key, listed.interfaceIndex, listed.socket.cookie);
            if (aborted) {
                ++done.socketsAborted;
                ++done.flowsCut;
            }
            if (marks_.setBits(key, cutMark_) && aborted) cut.emplace_back(key, listed.socket.cookie);
        }
    }
    noteSwept(program, user, direction, policyChange);
    {
        std::lock_guard guard(sweepLock_);
        if (cutChange_ != policyChange) {
            cutConnections_.clear();
            cutChange_ = policyChange;
        }
        for (const auto& [key, cookie] : cut) {
            if (cutConnections_.size() >= cutConnectionsPerChange) break;
            cutConnections_.emplace(key, cookie);
        }
    }
    return done;
}

}  // namespace lodestar
