#include "platform/content_filter/linux/host_names/dns_query_tracker.h"

#include <iterator>
#include <limits>
#include <utility>

#include "platform/system/precondition.h"

namespace lodestar {

DnsQueryTracker::DnsQueryTracker(std::shared_ptr<const Clock> clock, DnsQueryTrackerLimits limits)
    : clock_(std::move(clock)), limits_(limits) {
    precondition(clock_ != nullptr, "the DNS query tracker needs a clock");
    precondition(limits_.windowNanoseconds > 0 && limits_.maximumPending > 0, "the DNS query tracker holds something");
}

void DnsQueryTracker::noteQuery(const DnsExchange& query) {
    const std::lock_guard held(lock_);
    // Read under the lock so that expiries are noted in the order they fall.
    const std::uint64_t now = clock_->uptimeNanoseconds();
    const std::uint64_t expiresAt = now > std::numeric_limits<std::uint64_t>::max() - limits_.windowNanoseconds
                                        ? std::numeric_limits<std::uint64_t>::max()
                                        : now + limits_.windowNanoseconds;
    expireLocked(now);
    if (const auto found = entries_.find(query); found != entries_.end()) {
        found->second.expiresAt = expiresAt;
        order_.splice(order_.end(), order_, found->second.place);
        ++counters_.repeated;
        return;
    }
    if (entries_.size() >= limits_.maximumPending) {
        eraseLocked(entries_.find(*order_.front()));
        ++counters_.evicted;
    }
    order_.push_back(nullptr);
    try {
        const auto added = entries_.emplace(query, Entry{expiresAt, std::prev(order_.end())}).first;
        order_.back() = &added->first;
    } catch (...) {
        order_.pop_back();
        throw;
    }
    ++counters_.noted;
}

bool DnsQueryTracker::takeAnswer(const DnsExchange& answer) {
    const std::lock_guard held(lock_);
    const std::uint64_t now = clock_->uptimeNanoseconds();
    expireLocked(now);
    const auto found = entries_.find(answer);
    if (found == entries_.end()) return false;
    const bool inWindow = now < found->second.expiresAt;
    eraseLocked(found);
    ++(inWindow ? counters_.answered : counters_.expired);
    return inWindow;
}

std::size_t DnsQueryTracker::pending() const {
    const std::lock_guard held(lock_);
    return entries_.size();
}

DnsQueryTrackerCounters DnsQueryTracker::counters() const {
    const std::lock_guard held(lock_);
    return counters_;
}

void DnsQueryTracker::expireLocked(std::uint64_t now) {
    while (!order_.empty()) {
        const auto oldest = entries_.find(*order_.front());
        if (now < oldest->second.expiresAt) return;
        eraseLocked(oldest);
        ++counters_.expired;
    }
}

void DnsQueryTracker::eraseLocked(Entries::iterator entry) {
    order_.erase(entry->second.place);
    entries_.erase(entry);
}

}  // namespace lodestar
