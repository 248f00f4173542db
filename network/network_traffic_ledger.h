#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "network/network_records.h"
#include "platform/content_filter/content_filter.h"
#include "platform/system/clock.h"

namespace lodestar {

// Traffic per app, summed from the platform's counters (one per program
// file and account). A counter is named by the flows that carry its key:
// each flow's source says whose app it is. The platform's totals only grow,
// except that a counter it had to drop is made again from zero (with
// another creation stamp); what a counter gained between two reads is added
// to its app, so an app's sum survives its counters' remaking. Counts of a
// counter no flow has named yet wait for one, and are lost when the ledger
// forgets the counter first. A read that failed changes nothing, and a
// counter missing from a read is forgotten only after missing a minute of
// them, so a short or failed read never counts anything twice.
//
// Bounded whatever the host does: keyLimit counters taken per read and
// twice that kept, keyLimit names, appLimit apps (the one credited longest
// ago goes first, and a returning app starts from zero). The platform is
// read at most once per readInterval, by whichever snapshot comes first; a
// snapshot that finds a read under way answers with the sums as they stand
// instead of waiting. A shared object: one lock for the sums, taken after
// the read lock and never while the platform is read.
class NetworkTrafficLedger {
public:
    static constexpr std::size_t keyLimit = 16384;
    static constexpr std::size_t appLimit = 4096;
    // Apps in one snapshot, most bytes first.
    static constexpr std::size_t snapshotAppLimit = 256;
    static constexpr std::chrono::milliseconds readInterval{1000};
    // Reads a counter may miss before it is forgotten.
    static constexpr std::uint32_t missedReadLimit = 60;

    using CountSource = std::function<std::optional<std::vector<NEFilterTrafficCount>>()>;
    // This account's apps and when the counts were read.
    struct Page {
        std::vector<NetworkAppTraffic> apps;
        Date countedAt;
    };
    // The clock's uptime spaces the reads.
    explicit NetworkTrafficLedger(std::shared_ptr<const Clock> clock);

    // The platform's counters while a provider runs; none: nothing counts.
    void setCountSource(std::optional<CountSource> source);

    // A flow of the counter `key` whose app is `source`.
    void noteFlow(std::uint64_t key, const NetworkSource& source);
    // Adds what each counter gained since the last read.
    void add(const std::vector<NEFilterTrafficCount>& counts, Date countedAt);
    // This account's apps, most bytes first, after reading the platform
    // again when the last read is older than the interval; none while
    // nothing counts or before the first read that succeeded.
    std::optional<Page> snapshot(std::uint32_t userID);

    // Bytes of counters forgotten before any flow named them.
    std::uint64_t unattributedBytes() const;

private:
    struct Counter {
        NEFilterTrafficCount last;
        bool seen = false;  // in the latest read
        std::uint32_t missed = 0;  // reads in a row it was missing from
        // Gained before any flow named the counter.
        std::uint64_t bytesIn = 0;
        std::uint64_t bytesOut = 0;
        std::uint64_t packetsIn = 0;
        std::uint64_t packetsOut = 0;
    };
    struct Name {
        std::string app;
        std::uint64_t used = 0;
    };
    struct App {
        NetworkAppTraffic traffic;
        std::uint64_t used = 0;
    };

    static std::string appKeyOf(const NetworkSource& source);
    // Under lock_.
    App& appFor(const std::string& key, std::uint32_t userID, const std::optional<NetworkSource>& source);
    void nameCounter(std::uint64_t key, const std::string& app);
    void credit(App& app, std::uint64_t bytesIn, std::uint64_t bytesOut, std::uint64_t packetsIn,
                std::uint64_t packetsOut);
    template <typename Map>
    void dropOldest(Map& map);

    const std::shared_ptr<const Clock> clock_;
    // One read of the platform at a time; taken before lock_.
    std::mutex readLock_;
    mutable std::mutex lock_;
    std::optional<CountSource> source_;
    std::optional<std::chrono::nanoseconds> lastRead_;
    std::optional<Date> countedAt_;
    std::uint64_t tick_ = 0;
    std::unordered_map<std::uint64_t, Counter> counters_;
    std::unordered_map<std::uint64_t, Name> names_;
    std::unordered_map<std::string, App> apps_;
    std::uint64_t unattributedBytes_ = 0;
};

}  // namespace lodestar
