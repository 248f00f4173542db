#include "platform/xpc/xpc_frame.h"

namespace lodestar {

namespace {

constexpr std::uint8_t frameVersion = 1;

// Writes the low bytes of value, highest first: 258 in two bytes gives 1, then 2.
void putInteger(std::string& out, std::uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// Bounds-checked reads over one payload.
class PayloadCursor {
public:
    explicit PayloadCursor(std::string_view payload) : payload_(payload) {}
    bool integer(int bytes, std::uint64_t& value) {
        if (payload_.size() - position_ < static_cast<std::size_t>(bytes)) return false;
        value = 0;
        for (int i = 0; i < bytes; ++i) value = value << 8 | static_cast<unsigned char>(payload_[position_++]);
        return true;
    }
    bool bytes(std::size_t count, std::string& out) {
        // Compares with what is left instead of adding count to position_, a sum that could wrap.
        // position_ stays within the payload, so the subtraction cannot.
        if (payload_.size() - position_ < count) return false;
        out.assign(payload_.substr(position_, count));
        position_ += count;
        return true;
    }
    bool atEnd() const { return position_ == payload_.size(); }

private:
    std::string_view payload_;
    std::size_t position_ = 0;
};

std::optional<XPCFrame> decodePayload(std::string_view payload) {
    PayloadCursor cursor(payload);
    std::uint64_t version = 0, type = 0, selectorLength = 0, kind = 0;
    XPCFrame frame;
    if (!cursor.integer(1, version) || version != frameVersion) return std::nullopt;
    if (!cursor.integer(1, type) || type < 1 || type > 4) return std::nullopt;
    frame.type = static_cast<XPCFrame::Type>(type);
    if (!cursor.integer(8, frame.callID)) return std::nullopt;
    if (!cursor.integer(2, selectorLength) || selectorLength > maxSelectorBytes) return std::nullopt;
    if (!cursor.bytes(selectorLength, frame.selector)) return std::nullopt;
    if (!cursor.integer(1, kind)) return std::nullopt;
    if (kind == static_cast<std::uint64_t>(XPCArgument::Kind::cursor)) {
        frame.argument.kind = XPCArgument::Kind::cursor;
        if (!cursor.integer(8, frame.argument.cursor)) return std::nullopt;
    } else if (kind == static_cast<std::uint64_t>(XPCArgument::Kind::data)) {
        frame.argument.kind = XPCArgument::Kind::data;
        std::uint64_t length = 0;
        if (!cursor.integer(4, length) || !cursor.bytes(length, frame.argument.data)) return std::nullopt;
    } else {
        return std::nullopt;
    }
    if (!cursor.atEnd()) return std::nullopt;
    return frame;
}

}  // namespace

// A call with selector "ab" and a cursor has a payload of 1 + 1 + 8 + 2 + 2 + 1 + 8 = 23 bytes, so
// 27 go out with the length in front.
std::string encodeXPCFrame(const XPCFrame& frame) {
    std::string payload;
    payload.reserve(32 + frame.selector.size() + frame.argument.data.size());
    putInteger(payload, frameVersion, 1);
    putInteger(payload, static_cast<std::uint8_t>(frame.type), 1);
    putInteger(payload, frame.callID, 8);
    putInteger(payload, frame.selector.size(), 2);
    payload += frame.selector;
    putInteger(payload, static_cast<std::uint8_t>(frame.argument.kind), 1);
    if (frame.argument.kind == XPCArgument::Kind::cursor) {
        putInteger(payload, frame.argument.cursor, 8);
    } else {
        putInteger(payload, frame.argument.data.size(), 4);
        payload += frame.argument.data;
    }
    std::string out;
    out.reserve(4 + payload.size());
    putInteger(out, payload.size(), 4);
    out += payload;
    return out;
}

std::optional<XPCFrame> XPCFrameReader::next() {
    if (failed_) return std::nullopt;
    if (pendingBytes() < 4) return std::nullopt;
    std::uint64_t length = 0;
    for (int i = 0; i < 4; ++i) length = length << 8 | static_cast<unsigned char>(buffer_[offset_ + i]);
    // Judged from the header alone, so an oversized frame fails at once instead of being buffered
    // until it is complete.
    if (length > maxFrameBytes_) {
        failed_ = true;
        return std::nullopt;
    }
    // offset_ still points at the header, so the next call reads the length again.
    if (pendingBytes() < 4 + length) return std::nullopt;
    std::optional<XPCFrame> frame = decodePayload(std::string_view(buffer_).substr(offset_ + 4, length));
    if (!frame) {
        failed_ = true;
        return std::nullopt;
    }
    offset_ += 4 + length;
    // Drop consumed bytes once they dominate, so the buffer stays bounded.
    if (offset_ > 4096 && offset_ * 2 > buffer_.size()) {
        // With 5000 of 8000 bytes consumed, the other 3000 move to the front. The frame owns
        // copies of its strings, so erasing the buffer does not touch it.
        buffer_.erase(0, offset_);
        offset_ = 0;
    }
    return frame;
}

}  // namespace lodestar
