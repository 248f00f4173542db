#pragma once

// Where each flow handed to the data provider was seen, kept so that a later
// cut of that flow finds its socket, its interface and its owner.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "platform/content_filter/linux/kernel/socket_owners.h"
#include "platform/system/uuid.h"

namespace lodestar {

// The interface a flow's first packet crossed, which instance of its key it
// was, its socket, and the owner it was judged with.
struct FlowOrigin {
    std::uint32_t interfaceIndex = 0;
    std::uint64_t instance = 0;
    std::uint64_t socketCookie = 0;
    std::optional<SocketOwner> owner;
    // The subject the provider noted for its verdict, once it was judged.
    LearnedFor learnedFor;

    friend bool operator==(const FlowOrigin&, const FlowOrigin&) = default;
};

// Bounded: at capacity the oldest origin goes first. Thread-safe.
class FlowOrigins {
public:
    // More than the data provider retains, so a retained flow's origin is kept.
    static constexpr std::size_t defaultCapacity = 16384;

    explicit FlowOrigins(std::size_t capacity = defaultCapacity) : capacity_(capacity) {}

    // The first origin remembered for a flow stays.
    void remember(const Uuid& flow, FlowOrigin origin);
    // What the provider noted for a remembered flow's verdict.
    void noteLearnedFor(const Uuid& flow, const LearnedFor& learnedFor);
    std::optional<FlowOrigin> find(const Uuid& flow) const;

private:
    struct UuidHash {
        std::size_t operator()(const Uuid& uuid) const noexcept {
            return std::hash<std::string_view>{}(
                std::string_view(reinterpret_cast<const char*>(uuid.bytes.data()), uuid.bytes.size()));
        }
    };
    const std::size_t capacity_;
    mutable std::mutex lock_;
    std::unordered_map<Uuid, FlowOrigin, UuidHash> origins_;  // guarded by lock_
    std::deque<Uuid> order_;                                  // guarded by lock_
};

}  // namespace lodestar
