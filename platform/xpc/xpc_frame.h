#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/xpc/xpc.h"

namespace lodestar {

// Why a service turned a client away, told to it before the connection
// closes: all an unadmitted peer learns.
enum class XPCRefusal : std::uint64_t { notAdmitted = 1, full = 2 };

// One message on an IPC connection: a call (selector and argument), the
// reply to one (its data in argument.data), matched by call id, a
// service's refusal (its cause in callID), the last frame it sends, or its
// admission (a number in callID), the first, which the client sends back
// unchanged before any call.
struct XPCFrame {
    enum class Type : std::uint8_t { call = 1, reply = 2, refusal = 3, admitted = 4 };
    Type type = Type::call;
    std::uint64_t callID = 0;
    std::string selector;
    XPCArgument argument;

    friend bool operator==(const XPCFrame&, const XPCFrame&) = default;
};

// Largest frame a service reads: room for a call carrying a 32 KiB request
// and then some, so an over-long request still reaches the service, which
// answers it itself.
inline constexpr std::size_t maxCallFrameBytes = 64 * 1024;
// Largest frame a client reads: a full page of events with every path at
// its longest fits with room to spare.
inline constexpr std::size_t maxReplyFrameBytes = 64 * 1024 * 1024;
inline constexpr std::size_t maxSelectorBytes = 256;

// The frame as bytes: a 4-byte big-endian payload length, then the payload.
std::string encodeXPCFrame(const XPCFrame& frame);

// Reassembles frames from a byte stream. Any malformed, truncated-inside-
// payload or oversized frame puts it in the failed state for good.
class XPCFrameReader {
public:
    explicit XPCFrameReader(std::size_t maxFrameBytes) : maxFrameBytes_(maxFrameBytes) {}

    void append(std::string_view bytes) { buffer_.append(bytes); }
    // The next whole frame, if one has arrived; nothing when more bytes are
    // needed or the stream failed (see failed()).
    std::optional<XPCFrame> next();
    bool failed() const { return failed_; }
    // Bytes of an incomplete frame still waiting; nonzero at end of stream
    // means the peer stopped mid-frame.
    std::size_t pendingBytes() const { return buffer_.size() - offset_; }

private:
    std::size_t maxFrameBytes_;
    std::string buffer_;
    std::size_t offset_ = 0;
    bool failed_ = false;
};

}  // namespace lodestar
