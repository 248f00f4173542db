#include "network/network_traffic_ledger.h"

#include <algorithm>
#include <functional>
#include <iterator>
#include <utility>

namespace lodestar {

namespace {

constexpr std::uint64_t unownedKeyBit = 1ULL << 63;

bool anyFell(const NEFilterTrafficCount& now, const NEFilterTrafficCount& before) {
    return now.bytesIn < before.bytesIn || now.bytesOut < before.bytesOut || now.packetsIn < before.packetsIn ||
           now.packetsOut < before.packetsOut;
}

}  // namespace

NetworkTrafficLedger::NetworkTrafficLedger(std::shared_ptr<const Clock> clock) : clock_(std::move(clock)) {}

void NetworkTrafficLedger::setCountSource(std::optional<CountSource> source) {
    std::lock_guard guard(lock_);
    source_ = std::move(source);
    lastRead_.reset();
    countedAt_.reset();
}

std::string NetworkTrafficLedger::appKeyOf(const NetworkSource& source) {
    const std::string user = std::to_string(source.userID);
    if (source.policySubjectID) return "subject:" + user + ":" + source.policySubjectID->text();
    // Unsigned code, or code no subject was registered for: its program.
    std::string key = "program:" + user + ":" + source.executable.value_or("");
    key += '\n';
    key += source.signingID.value_or("");
    key += '\n';
    key += source.teamID.value_or("");
    key += source.signatureVerified ? "\nverified" : "";
    return key;
}

template <typename Map>
void NetworkTrafficLedger::dropOldest(Map& map) {
    // An eighth at once, so that filling up costs one pass per many inserts.
    std::vector<std::pair<std::uint64_t, typename Map::key_type>> ages;
    ages.reserve(map.size());
    for (const auto& [key, entry] : map) ages.emplace_back(entry.used, key);
    const std::size_t dropped = std::max<std::size_t>(1, ages.size() / 8);
    std::nth_element(ages.begin(), ages.begin() + static_cast<std::ptrdiff_t>(dropped - 1), ages.end());
    for (std::size_t i = 0; i < dropped; ++i) map.erase(ages[i].second);
}

NetworkTrafficLedger::App& NetworkTrafficLedger::appFor(const std::string& key, std::uint32_t userID,
                                                        const std::optional<NetworkSource>& source) {
    auto found = apps_.find(key);
    if (found == apps_.end()) {
        if (apps_.size() >= appLimit) dropOldest(apps_);
        found = apps_.emplace(key, App{}).first;
        found->second.traffic.userID = userID;
        found->second.traffic.source = source;
    }
    return found->second;
}

void NetworkTrafficLedger::credit(App& app, std::uint64_t bytesIn, std::uint64_t bytesOut, std::uint64_t packetsIn,
                                  std::uint64_t packetsOut) {
    app.traffic.bytesIn += bytesIn;
    app.traffic.bytesOut += bytesOut;
    app.traffic.packetsIn += packetsIn;
    app.traffic.packetsOut += packetsOut;
    app.used = ++tick_;
}

void NetworkTrafficLedger::noteFlow(std::uint64_t key, const NetworkSource& source) {
    if (key & unownedKeyBit) return;  // never a flow's key
    std::string appKey = appKeyOf(source);
    std::lock_guard guard(lock_);
    auto name = names_.find(key);
    if (name == names_.end()) {
        if (names_.size() >= keyLimit) dropOldest(names_);
        name = names_.emplace(key, Name{}).first;
    }
    name->second.app = appKey;
    name->second.used = ++tick_;
    App& app = appFor(appKey, source.userID, source);
    // The latest flow names the app as it is shown.
    app.traffic.source = source;
    app.used = tick_;
    if (const auto counter = counters_.find(key); counter != counters_.end()) {
        Counter& waiting = counter->second;
        if (waiting.bytesIn || waiting.bytesOut || waiting.packetsIn || waiting.packetsOut) {
            credit(app, waiting.bytesIn, waiting.bytesOut, waiting.packetsIn, waiting.packetsOut);
            waiting.bytesIn = waiting.bytesOut = waiting.packetsIn = waiting.packetsOut = 0;
        }
    }
}

void NetworkTrafficLedger::add(const std::vector<NEFilterTrafficCount>& counts, Date countedAt) {
    std::lock_guard guard(lock_);
    countedAt_ = countedAt;
    for (auto& [key, counter] : counters_) counter.seen = false;
    // More counters than the kernel keeps is no faithful read: what it
    // lacks says nothing, and the rest of it is not taken.
    const bool whole = counts.size() <= keyLimit;
    std::size_t taken = 0;
    for (const NEFilterTrafficCount& count : counts) {
        if (taken >= keyLimit) break;
        const std::uint64_t key = count.unownedUser ? (unownedKeyBit | *count.unownedUser) : count.key;
        auto found = counters_.find(key);
        if (found == counters_.end()) {
            // First seen: all it has is new to this ledger.
            found = counters_.emplace(key, Counter{}).first;
            found->second.last = NEFilterTrafficCount{};
            found->second.last.created = count.created;
        }
        Counter& counter = found->second;
        if (counter.seen) continue;  // the same counter twice in one read
        counter.seen = true;
        counter.missed = 0;
        ++taken;
        // A counter made again, or one that fell, starts from zero.
        const bool remade = count.created != counter.last.created || anyFell(count, counter.last);
        const NEFilterTrafficCount base = remade ? NEFilterTrafficCount{} : counter.last;
        const std::uint64_t bytesIn = count.bytesIn - base.bytesIn;
        const std::uint64_t bytesOut = count.bytesOut - base.bytesOut;
        const std::uint64_t packetsIn = count.packetsIn - base.packetsIn;
        const std::uint64_t packetsOut = count.packetsOut - base.packetsOut;
        counter.last = count;
        if (!bytesIn && !bytesOut && !packetsIn && !packetsOut) continue;
        if (count.unownedUser) {
            const std::string appKey = "unowned:" + std::to_string(*count.unownedUser);
            credit(appFor(appKey, *count.unownedUser, std::nullopt), bytesIn, bytesOut, packetsIn, packetsOut);
            continue;
        }
        const auto name = names_.find(key);
        const auto app = name == names_.end() ? apps_.end() : apps_.find(name->second.app);
        if (app == apps_.end()) {
            // Named by no flow yet, or its app was pushed out: kept until a
            // flow names it.
            counter.bytesIn += bytesIn;
            counter.bytesOut += bytesOut;
            counter.packetsIn += packetsIn;
            counter.packetsOut += packetsOut;
            continue;
        }
        credit(app->second, bytesIn, bytesOut, packetsIn, packetsOut);
        // A counter still counting keeps its name.
        name->second.used = tick_;
    }
    if (!whole) return;
    // Counters missing for a minute of reads, or beyond twice the bound
    // (those missing longest first): what waited on them is lost.
    for (auto& [key, counter] : counters_) {
        if (!counter.seen) ++counter.missed;
    }
    const auto forget = [this](auto position) {
        unattributedBytes_ += position->second.bytesIn + position->second.bytesOut;
        return counters_.erase(position);
    };
    for (auto counter = counters_.begin(); counter != counters_.end();) {
        counter = counter->second.missed >= missedReadLimit ? forget(counter) : std::next(counter);
    }
    if (counters_.size() > 2 * keyLimit) {
        std::vector<std::pair<std::uint32_t, std::uint64_t>> missing;
        for (const auto& [key, counter] : counters_) {
            if (counter.missed > 0) missing.emplace_back(counter.missed, key);
        }
        const std::size_t excess = std::min(missing.size(), counters_.size() - 2 * keyLimit);
        std::nth_element(missing.begin(), missing.begin() + static_cast<std::ptrdiff_t>(excess), missing.end(),
                         std::greater<>());
        for (std::size_t i = 0; i < excess; ++i) forget(counters_.find(missing[i].second));
    }
}

std::optional<NetworkTrafficLedger::Page> NetworkTrafficLedger::snapshot(std::uint32_t userID) {
    if (std::unique_lock reading(readLock_, std::try_to_lock); reading.owns_lock()) {
        std::optional<CountSource> source;
        const std::chrono::nanoseconds now{static_cast<std::int64_t>(clock_->uptimeNanoseconds())};
        {
            std::lock_guard guard(lock_);
            if (source_ && (!lastRead_ || now - *lastRead_ >= readInterval)) {
                source = source_;
                lastRead_ = now;
            }
        }
        // Read outside the sums' lock: flows go on being named meanwhile.
        // A read that failed changes nothing.
        if (source) {
            if (const auto counts = (*source)()) add(*counts, clock_->now());
        }
    }
    std::lock_guard guard(lock_);
    if (!source_ || !countedAt_) return std::nullopt;
    std::vector<const NetworkAppTraffic*> mine;
    for (const auto& [key, app] : apps_) {
        const NetworkAppTraffic& traffic = app.traffic;
        if (traffic.userID == userID && (traffic.bytesIn || traffic.bytesOut)) mine.push_back(&traffic);
    }
    const auto bytes = [](const NetworkAppTraffic* traffic) { return traffic->bytesIn + traffic->bytesOut; };
    const std::size_t kept = std::min(mine.size(), snapshotAppLimit);
    std::partial_sort(mine.begin(), mine.begin() + static_cast<std::ptrdiff_t>(kept), mine.end(),
                      [&](const NetworkAppTraffic* a, const NetworkAppTraffic* b) { return bytes(a) > bytes(b); });
    Page page;
    page.countedAt = *countedAt_;
    page.apps.reserve(kept);
    for (std::size_t i = 0; i < kept; ++i) page.apps.push_back(*mine[i]);
    return page;
}

std::uint64_t NetworkTrafficLedger::unattributedBytes() const {
    std::lock_guard guard(lock_);
    return unattributedBytes_;
}

}  // namespace lodestar
