#include "tools/app_table.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>

#include "tools/event_filter.h"

namespace lodestar {

namespace {

std::string bounded(std::string_view text) { return std::string(text.substr(0, AppTable::appTextLimit)); }

std::int64_t wholeSecond(Date date) {
    const double seconds = std::floor(date.secondsSinceReferenceDate);
    // A date no clock gives (NaN, or beyond 2^62 seconds either way) counts
    // as the reference date, so differences of two never overflow.
    if (!(seconds > -4.6e18 && seconds < 4.6e18)) return 0;
    return static_cast<std::int64_t>(seconds);
}

// The slot of the minute's second-by-second slots a second falls in.
template <typename Slot>
Slot& slotOf(std::array<Slot, appActivitySeconds>& slots, std::int64_t second) {
    return slots[static_cast<std::size_t>(((second % 60) + 60) % 60)];
}

// The minute before `now` from per-second slots: each second's sum, oldest
// first, and the totals in and out; slots from an older minute count nothing.
template <typename Slot, typename Count>
void sumMinute(const std::array<Slot, appActivitySeconds>& slots, std::int64_t nowSecond,
               std::array<Count, appActivitySeconds>& activity, std::uint64_t& in, std::uint64_t& out) {
    for (const Slot& slot : slots) {
        const std::int64_t age = nowSecond - slot.second;
        if (slot.in + slot.out == 0 || age < 0 || age >= static_cast<std::int64_t>(appActivitySeconds)) continue;
        activity[appActivitySeconds - 1 - static_cast<std::size_t>(age)] = slot.in + slot.out;
        in += slot.in;
        out += slot.out;
    }
}

}  // namespace

std::string AppTable::keyOf(const NetworkSource& source) {
    if (source.policySubjectID) return "subject:" + source.policySubjectID->text();
    return "program:" + std::to_string(source.userID) + ":" +
           bounded(source.executable && !source.executable->empty() ? *source.executable : source.displayName());
}

AppTable::App& AppTable::appFor(const std::string& key) {
    if (const auto found = apps_.find(key); found != apps_.end()) return found->second;
    if (apps_.size() >= appLimit) {
        // The app whose newest flow is oldest, but never one with a rule.
        auto oldest = apps_.end();
        for (auto it = apps_.begin(); it != apps_.end(); ++it) {
            if (it->second.row.rule) continue;
            if (oldest == apps_.end() || it->second.row.lastFlow < oldest->second.row.lastFlow) oldest = it;
        }
        if (oldest != apps_.end()) apps_.erase(oldest);
    }
    App& app = apps_[key];
    app.row.key = key;
    if (const auto rule = rules_.find(key); rule != rules_.end()) app.row.rule = rule->second;
    return app;
}

void AppTable::add(const NetworkConnectionEvent& e) {
    App& app = appFor(keyOf(e.source));
    AppRow& row = app.row;
    // Named once: a copy of the program under another name joins its row
    // without renaming it.
    if (row.name.empty()) row.name = bounded(e.source.displayName());
    if (e.source.signingID) row.signingID = bounded(*e.source.signingID);
    row.subjectID = e.source.policySubjectID;
    row.userID = e.source.userID;
    if (e.source.executable) row.executable = bounded(*e.source.executable);
    (e.direction == NetworkFlowDirection::incoming ? row.totalIn : row.totalOut) += 1;
    if (e.blockedByAppRule) row.blockedAttempts += 1;
    if (!row.lastFlow || *row.lastFlow < e.timestamp) row.lastFlow = e.timestamp;

    AppFlow flow;
    flow.timestamp = e.timestamp;
    flow.direction = e.direction;
    flow.transport = bounded(e.transport);
    flow.remoteHost = bounded(e.hostname ? *e.hostname : e.remoteAddress ? *e.remoteAddress : std::string("?"));
    flow.remotePort = bounded(e.remotePort.value_or("?"));
    flow.blocked = e.blockedByAppRule;
    // A short list (appHostLimit at most) is searched as it is.
    if (flow.remoteHost != "?" && std::find(row.hosts.begin(), row.hosts.end(), flow.remoteHost) == row.hosts.end()) {
        if (row.hosts.size() < appHostLimit) {
            row.hosts.push_back(flow.remoteHost);
        } else {
            row.hostCountCapped = true;
        }
    }
    app.flows.push_front(std::move(flow));
    if (app.flows.size() > appFlowLimit) app.flows.pop_back();

    // One slot per second of the minute; a slot from an older minute starts over.
    const std::int64_t second = wholeSecond(e.timestamp);
    Second& slot = slotOf(app.seconds, second);
    // A flow a minute or more older than the slot's holds no place in it.
    if (second < slot.second) return;
    if (slot.second != second) slot = Second{second, 0, 0};
    std::uint32_t& count = e.direction == NetworkFlowDirection::incoming ? slot.in : slot.out;
    if (count < UINT32_MAX / 2) count += 1;
}

void AppTable::setTraffic(const std::vector<NetworkAppTraffic>& traffic, Date at) {
    // Several of the observer's apps may share a row (one program's
    // copies): summed first. Capped as the apps are.
    struct Sum {
        const NetworkAppTraffic* first = nullptr;
        std::uint64_t in = 0;
        std::uint64_t out = 0;
    };
    std::map<std::string, Sum> sums;
    for (const NetworkAppTraffic& entry : traffic) {
        if (sums.size() >= appLimit) break;
        const std::string key =
            entry.source ? keyOf(*entry.source) : "unowned:" + std::to_string(entry.userID);
        Sum& sum = sums[key];
        if (sum.first == nullptr) sum.first = &entry;
        sum.in += entry.bytesIn;
        sum.out += entry.bytesOut;
    }
    const std::int64_t second = wholeSecond(at);
    for (const auto& [key, sum] : sums) {
        App& app = appFor(key);
        AppRow& row = app.row;
        const NetworkAppTraffic& first = *sum.first;
        if (row.name.empty()) {
            row.name = first.source ? bounded(first.source->displayName()) : unownedName;
            row.userID = first.userID;
            if (first.source) {
                if (first.source->signingID) row.signingID = bounded(*first.source->signingID);
                row.subjectID = first.source->policySubjectID;
                if (first.source->executable) row.executable = bounded(*first.source->executable);
            }
        }
        // The same count again (a second page of one read): nothing new.
        if (app.countedAt && app.countedAt->secondsSinceReferenceDate == at.secondsSinceReferenceDate) continue;
        const bool grew = row.trafficCounted && sum.in >= row.bytesIn && sum.out >= row.bytesOut;
        const double seconds = app.countedAt ? at.secondsSinceReferenceDate - app.countedAt->secondsSinceReferenceDate : 0;
        if (grew && seconds > 0) {
            row.trafficRated = true;
            const std::uint64_t in = sum.in - row.bytesIn;
            const std::uint64_t out = sum.out - row.bytesOut;
            // Two counts a moment apart would give any rate: capped, never
            // converted from beyond the type.
            const auto perSecond = [seconds](std::uint64_t bytes) {
                const double rate = static_cast<double>(bytes) / seconds;
                return rate < 1.8e19 ? static_cast<std::uint64_t>(rate) : UINT64_MAX;
            };
            row.bytesInPerSecond = perSecond(in);
            row.bytesOutPerSecond = perSecond(out);
            ByteSecond& slot = slotOf(app.byteSeconds, second);
            if (slot.second != second) slot = ByteSecond{second, 0, 0};
            slot.in += in;
            slot.out += out;
        } else if (row.trafficCounted && !grew) {
            // Totals that fell belong to an observer that started again:
            // counted afresh from these.
            row.bytesInPerSecond.reset();
            row.bytesOutPerSecond.reset();
            row.trafficRated = false;
        }
        row.trafficCounted = true;
        row.bytesIn = sum.in;
        row.bytesOut = sum.out;
        app.countedAt = at;
    }
}

void AppTable::setPolicy(const NetworkPolicySnapshot& policy) {
    rules_.clear();
    for (auto& [key, app] : apps_) app.row.rule.reset();
    // Apps with a rule are never pushed out, so the rules taken are capped
    // as the apps are: the observer is not trusted to keep its own limit.
    std::size_t taken = 0;
    for (const NetworkAppRule& rule : policy.rules) {
        if (++taken > appLimit) break;
        const std::string key = "subject:" + rule.subject.id.text();
        rules_[key] = rule.block;
        App& app = appFor(key);
        app.row.rule = rule.block;
        if (app.row.name.empty()) {
            app.row.name = bounded(rule.subject.name);
            app.row.signingID = bounded(rule.subject.signingID);
            app.row.subjectID = rule.subject.id;
            app.row.userID = rule.subject.userID;
        }
    }
}

std::vector<AppRow> AppTable::rows(Date now) const {
    const std::int64_t nowSecond = wholeSecond(now);
    std::vector<AppRow> rows;
    rows.reserve(apps_.size());
    for (const auto& [key, app] : apps_) {
        AppRow row = app.row;
        sumMinute(app.seconds, nowSecond, row.activity, row.recentIn, row.recentOut);
        // Rates from totals the observer stopped sending (the app left its
        // busiest) would stand still: none rather than a stale figure.
        constexpr double staleSeconds = 5;
        if (app.countedAt && now.secondsSinceReferenceDate - app.countedAt->secondsSinceReferenceDate > staleSeconds) {
            row.bytesInPerSecond.reset();
            row.bytesOutPerSecond.reset();
        }
        sumMinute(app.byteSeconds, nowSecond, row.byteActivity, row.bytesInLastMinute, row.bytesOutLastMinute);
        rows.push_back(std::move(row));
    }
    // Rows that would read alike say what tells them apart: the identity
    // where that differs, then, among those still alike, the program's path.
    // Rows that differ only by user have the user column for that.
    const auto identity = [](const AppRow& row) { return row.signingID.value_or(unsignedIdentity); };
    const auto path = [](const AppRow& row) { return row.executable.value_or(std::string()); };
    const auto qualify = [&rows](const std::function<std::string(const AppRow&)>& apart) {
        std::map<std::string, std::vector<AppRow*>> alike;
        for (AppRow& row : rows) alike[row.name].push_back(&row);
        for (auto& [name, group] : alike) {
            if (group.size() < 2) continue;
            std::map<std::string, int> seen;
            for (const AppRow* row : group) ++seen[apart(*row)];
            if (seen.size() < 2) continue;
            for (AppRow* row : group) {
                const std::string what = apart(*row);
                if (what.empty()) continue;
                // The name gives way, so the part that differs stays whole.
                const std::string suffix = " (" + what + ")";
                const std::size_t room = suffix.size() < AppTable::appTextLimit ? AppTable::appTextLimit - suffix.size() : 0;
                row->name = row->name.substr(0, room) + suffix;
            }
        }
    };
    qualify(identity);
    qualify(path);
    return rows;
}

std::vector<AppFlow> AppTable::recentFlows(const std::string& key) const {
    const auto found = apps_.find(key);
    if (found == apps_.end()) return {};
    return {found->second.flows.begin(), found->second.flows.end()};
}

}  // namespace lodestar
