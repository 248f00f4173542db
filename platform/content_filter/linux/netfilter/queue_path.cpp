#include "platform/content_filter/linux/netfilter/queue_path.h"

namespace lodestar {

std::optional<std::string> QueuePath::open(QueueRange range, QueueCopy copy, std::uint32_t length, const char* name,
                                           const std::function<void(NetfilterQueue&)>& read) {
    for (std::uint16_t i = 0; i < range.count; ++i) {
        const auto number = static_cast<std::uint16_t>(range.first + i);
        std::string error;
        auto queue = NetfilterQueue::open(number, copy, length, &error);
        if (!queue) {
            close();
            return std::string(name) + " " + std::to_string(number) + ": " + error;
        }
        queues_.push_back(std::move(queue));
    }
    for (auto& queue : queues_) readers_.emplace_back([queue = queue.get(), read] { read(*queue); });
    return std::nullopt;
}

void QueuePath::close() {
    for (auto& queue : queues_) queue->stop();
    for (auto& reader : readers_) reader.join();
    readers_.clear();
    queues_.clear();
}

}  // namespace lodestar
