#pragma once

// One netfilter queue: the packets that iptables NFQUEUE rules hand to user
// space, and the verdicts sent back.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace lodestar {

struct QueuedPacket {
    std::uint32_t id = 0;
    std::uint8_t hook = 0;  // NF_INET_LOCAL_IN, NF_INET_FORWARD, NF_INET_LOCAL_OUT
    std::uint32_t mark = 0;
    std::uint32_t inInterface = 0;
    std::uint32_t outInterface = 0;
    // The copied bytes (none with metadata-only copies); valid during the callback.
    const std::uint8_t* bytes = nullptr;
    std::size_t length = 0;
};

// The packets in one datagram read from a queue's socket, appended to
// `packets` (their bytes point into the datagram).
void readQueuedPackets(std::span<const std::uint8_t> datagram, std::vector<QueuedPacket>& packets);

enum class QueueCopy { metadata, packetStart };

// Netfilter's verdict numbers.
inline constexpr std::uint32_t netfilterDrop = 0;
inline constexpr std::uint32_t netfilterAccept = 1;
inline constexpr std::uint32_t netfilterRepeat = 4;

class NetfilterQueue {
public:
    // Binds the queue number; the reason in `error` when it cannot (no
    // permission, the number taken by another process).
    static std::unique_ptr<NetfilterQueue> open(std::uint16_t number, QueueCopy copy, std::uint32_t maximumLength,
                                                std::string* error);
    ~NetfilterQueue();
    NetfilterQueue(const NetfilterQueue&) = delete;
    NetfilterQueue& operator=(const NetfilterQueue&) = delete;

    std::uint16_t number() const { return number_; }

    // Reads until stop(), handing over every packet waiting at once as one
    // batch; the handler gives each packet its verdict before returning.
    void run(const std::function<void(std::span<const QueuedPacket>)>& handler);
    // Makes run return within a tenth of a second; callable from any thread.
    void stop();

    // One packet's verdict; a mark replaces the packet's mark.
    bool verdict(std::uint32_t id, std::uint32_t verdict, std::optional<std::uint32_t> mark = std::nullopt);
    // The same verdict for every packet up to and including lastId.
    bool verdictUpTo(std::uint32_t lastId, std::uint32_t verdict);

private:
    NetfilterQueue(int socket, std::uint16_t number, std::size_t bufferBytes);
    bool send(const void* message, std::size_t length);

    int socket_;
    std::atomic<bool> stopping_{false};
    std::uint16_t number_;
    std::uint32_t portId_ = 0;
    std::size_t bufferBytes_;
    std::vector<std::uint8_t> buffers_;
};

}  // namespace lodestar
