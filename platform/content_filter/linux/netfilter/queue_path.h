#pragma once

// A range of netfilter queues with a reader thread on each: the way the
// flow rules and the packet rules hand packets to this process.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/content_filter/linux/netfilter/netfilter_queue.h"
#include "platform/content_filter/linux/netfilter/netfilter_rules.h"

namespace lodestar {

class QueuePath {
public:
    QueuePath() = default;
    ~QueuePath() { close(); }
    QueuePath(const QueuePath&) = delete;
    QueuePath& operator=(const QueuePath&) = delete;

    // Binds every queue of the range, then starts a reader on each (read
    // runs on that thread until the queue stops), so readers are bound
    // before any rule sends packets to them. Why not, naming the queue, when
    // one cannot be bound; none is left open then.
    std::optional<std::string> open(QueueRange range, QueueCopy copy, std::uint32_t length, const char* name,
                                    const std::function<void(NetfilterQueue&)>& read);
    // Stops every queue and waits for its reader.
    void close();
    bool isOpen() const { return !queues_.empty(); }

private:
    std::vector<std::unique_ptr<NetfilterQueue>> queues_;
    std::vector<std::thread> readers_;
};

}  // namespace lodestar
