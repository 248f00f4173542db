#include "platform/content_filter/linux/flows/flow_origins.h"

namespace lodestar {

void FlowOrigins::remember(const Uuid& flow, FlowOrigin origin) {
    std::lock_guard guard(lock_);
    if (origins_.size() >= capacity_ && !order_.empty()) {
        origins_.erase(order_.front());
        order_.pop_front();
    }
    if (origins_.emplace(flow, std::move(origin)).second) order_.push_back(flow);
}

void FlowOrigins::noteLearnedFor(const Uuid& flow, const LearnedFor& learnedFor) {
    std::lock_guard guard(lock_);
    if (const auto found = origins_.find(flow); found != origins_.end()) found->second.learnedFor = learnedFor;
}

std::optional<FlowOrigin> FlowOrigins::find(const Uuid& flow) const {
    std::lock_guard guard(lock_);
    const auto found = origins_.find(flow);
    if (found == origins_.end()) return std::nullopt;
    return found->second;
}

}  // namespace lodestar
