#pragma once

// Bits of the connection tracker's mark that the flow rules match: a flow
// judged in a direction, and a flow cut. Chosen high in the mark, clear of
// the low values routing policies and container networks usually use.

#include <cstdint>
#include <mutex>

#include "platform/content_filter/linux/judged_flows.h"

namespace lodestar {

inline constexpr std::uint32_t judgedOutboundMark = 0x10000000;
inline constexpr std::uint32_t judgedInboundMark = 0x20000000;
inline constexpr std::uint32_t cutFlowMark = 0x40000000;

// Sets mark bits on tracked connections through ctnetlink.
class ConnectionMarks {
public:
    ConnectionMarks();
    ~ConnectionMarks();
    ConnectionMarks(const ConnectionMarks&) = delete;
    ConnectionMarks& operator=(const ConnectionMarks&) = delete;

    bool isOpen() const { return socket_ >= 0; }
    // Sets the bits in the mark of the flow's tracked connection, leaving
    // its other bits alone. False when no such connection is tracked.
    bool setBits(const FlowKey& flow, std::uint32_t bits);

private:
    std::mutex lock_;
    int socket_ = -1;
    std::uint32_t sequence_ = 0;
};

}  // namespace lodestar
