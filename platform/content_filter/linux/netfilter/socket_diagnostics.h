#pragma once

// The kernel's socket table, asked through sock_diag: which local socket a
// flow belongs to, and aborting it.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/content_filter/linux/netfilter/judged_flows.h"

namespace lodestar {

struct LocalSocket {
    std::uint64_t cookie = 0;
    std::uint64_t inode = 0;
    std::uint32_t uid = 0;
    std::uint8_t state = 0;  // TCP state numbers (10 is listening); 7 for an unconnected UDP socket

    friend bool operator==(const LocalSocket&, const LocalSocket&) = default;
};

inline constexpr std::uint8_t tcpListenState = 10;
inline constexpr std::uint8_t tcpTimeWaitState = 6;
inline constexpr std::uint8_t tcpCloseState = 7;

// A socket as a dump of the table lists it: its entry, its addresses and
// ports (the key's direction is left as any) and the device it is bound to.
struct ListedSocket {
    LocalSocket socket;
    FlowKey key;
    std::uint32_t interfaceIndex = 0;

    friend bool operator==(const ListedSocket&, const ListedSocket&) = default;
};

class SocketDiagnostics {
public:
    SocketDiagnostics();
    ~SocketDiagnostics();
    SocketDiagnostics(const SocketDiagnostics&) = delete;
    SocketDiagnostics& operator=(const SocketDiagnostics&) = delete;

    bool isOpen() const { return socket_ >= 0; }
    // The socket the kernel would deliver the flow's packets to: for an
    // inbound TCP flow not yet accepted, the listener. The interface the
    // packet crossed (0: not known) finds sockets bound to a device too.
    std::optional<LocalSocket> find(const FlowKey& flow, std::uint32_t interfaceIndex);
    // The sockets of the family (AF_INET or AF_INET6) and protocol in this
    // network namespace whose state is in `states` (a mask of 1 << state)
    // and that `keep` keeps, at most `limit` of them; the table is read as
    // it streams, so only what is kept is held. Empty when the kernel could
    // not be asked.
    std::vector<ListedSocket> list(std::int32_t family, std::int32_t protocol, std::uint32_t states,
                                   const std::function<bool(const ListedSocket&)>& keep,
                                   std::size_t limit = 1 << 16);
    // Aborts the socket with this cookie (a TCP peer gets a reset). False
    // when it is gone or the kernel refused.
    bool destroy(const FlowKey& flow, std::uint32_t interfaceIndex, std::uint64_t cookie);

private:
    bool exchange(std::uint16_t type, const FlowKey& flow, std::uint32_t interfaceIndex, std::uint64_t cookie,
                  LocalSocket* found);

    std::mutex lock_;
    int socket_ = -1;
    std::uint32_t sequence_ = 0;
};

}  // namespace lodestar
