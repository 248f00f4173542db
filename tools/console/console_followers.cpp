#include "tools/console/console_followers.h"

#include <sstream>
#include <thread>

#include "core/json_reader.h"
#include "core/json_writer.h"
#include "network/network_observation_journal.h"
#include "network/network_service.h"
#include "tools/app_table_text.h"
#include "tools/console/console_lines.h"

namespace lodestar {

namespace {

class EndpointFollower final : public Follower {
public:
    using Follower::Follower;
    int open() override { return connection_.open(); }

private:
    ObserverConnection& connection() override { return connection_; }
    const char* observerKey() const override { return "endpoint"; }

    int print(const std::string& reply, bool& more) override {
        auto decoded = decodeJson<ObservationSnapshot>(reply);
        if (!decoded) {
            std::cerr << programName << ": unreadable endpoint snapshot: " << decoded.error() << '\n';
            return exitUnreadable;
        }
        ObservationSnapshot s = std::move(decoded).value();
        if (sessionChanged(s.sessionID)) return exitSuccess;
        // The cursor and hasMore stay the observer's: what the filter leaves
        // out is read past, not read again.
        if (!options_.filter.empty()) {
            std::erase_if(s.events, [this](const ObservationEvent& e) { return !options_.filter.matches(e); });
        }
        if (options_.json) {
            // Written anew when filtered, so each line is still one whole document.
            json(options_.filter.empty() ? reply : encodeJson(s));
        } else {
            stateLine(rawString(s.state), s.detail);
            if (s.historyTruncated) truncatedLine();
            for (const auto& event : s.events) line(eventText(event));
            if (options_.diagnostics) diagnosticsLine(s);
        }
        std::cout.flush();
        cursor_ = s.cursor;
        more = s.hasMore;
        return exitSuccess;
    }

    static std::string eventText(const ObservationEvent& e) {
        std::ostringstream out;
        out << timeText(e.timestamp) << ' ' << rawString(e.kind) << " pid=" << e.process.pid
            << " user=" << e.process.userID << ' '
            << (e.process.executable.empty() ? std::string("(program not seen)") : escapedText(e.process.executable))
            << ' ' << identityText(e.process);
        if (e.relatedProcess) {
            if (e.kind == ObservationEvent::Kind::fork) {
                out << " child=" << e.relatedProcess->pid;
            } else if (e.relatedProcess->executable.empty()) {
                // A process older than the observer: its program before this
                // exec was never seen.
                out << " (was a program started before the observer)";
            } else {
                out << " (was " << escapedText(e.relatedProcess->executable) << ')';
            }
        }
        if (e.path) out << " path=" << escapedText(*e.path);
        if (e.destinationPath) out << " -> " << escapedText(*e.destinationPath);
        if (e.exitStatus) out << ' ' << waitStatusText(*e.exitStatus);
        return out.str();
    }

    void diagnosticsLine(const ObservationSnapshot& s) {
        if (!s.diagnostics) return;
        const EndpointDiagnostics& d = *s.diagnostics;
        std::ostringstream out;
        out << "diagnostics: callbacks=" << d.callbackCount << " slow=" << d.slowCallbacks
            << " maxCallbackNs=" << d.callbackMaxNanoseconds << " maxLagNs=" << d.deliveryLagMaxNanoseconds
            << " dropped=" << s.kernelDroppedEvents << " recentDropped=" << d.recentKernelDroppedEvents
            << " globalMissing=" << d.globalSequenceMissing << " selection=\"" << escapedText(d.selection) << '"';
        line(out.str());
    }

    ObserverConnection connection_{"endpoint observer", endpointServiceName};
};

class NetworkFollower final : public Follower {
public:
    NetworkFollower(std::string marker, const FollowOptions& options, std::string serviceName)
        : Follower(std::move(marker), options), connection_("network observer", std::move(serviceName)) {}
    int open() override { return connection_.open(); }

private:
    ObserverConnection& connection() override { return connection_; }
    const char* observerKey() const override { return "network"; }

    int print(const std::string& reply, bool& more) override {
        auto decoded = decodeJson<NetworkObservationSnapshot>(reply);
        if (!decoded) {
            std::cerr << programName << ": unreadable network snapshot: " << decoded.error() << '\n';
            return exitUnreadable;
        }
        NetworkObservationSnapshot s = std::move(decoded).value();
        if (sessionChanged(s.sessionID)) return exitSuccess;
        if (!options_.filter.empty()) {
            std::erase_if(s.events, [this](const NetworkConnectionEvent& e) { return !options_.filter.matches(e); });
        }
        if (options_.json) {
            json(options_.filter.empty() ? reply : encodeJson(s));
        } else {
            stateLine(rawString(s.state), s.detail);
            if (s.policy) {
                const std::string summary = policySummary(*s.policy);
                if (summary != lastPolicy_) {
                    line(summary);
                    lastPolicy_ = summary;
                }
            }
            if (s.historyTruncated) truncatedLine();
            for (const auto& event : s.events) line(eventText(event));
        }
        std::cout.flush();
        cursor_ = s.cursor;
        more = s.hasMore;
        return exitSuccess;
    }

    static std::string eventText(const NetworkConnectionEvent& e) {
        const bool ipv6 = e.addressFamily == "IPv6";
        std::ostringstream out;
        out << timeText(e.timestamp) << ' ' << rawString(e.direction) << ' ' << escapedText(e.transport) << ' '
            << endpointText(e.localAddress, e.localPort, ipv6) << " -> "
            << endpointText(e.remoteAddress, e.remotePort, ipv6);
        if (e.hostname) out << " (" << escapedText(*e.hostname) << ')';
        out << ' ' << sourceText(e.source) << " subject="
            << (e.source.policySubjectID ? e.source.policySubjectID->text() : std::string("-"));
        if (e.attribution == NetworkConnectionEvent::Attribution::socketProcessOnly) out << " (socket process only)";
        if (e.socketProcess) out << " via " << sourceText(*e.socketProcess);
        if (e.blockedByAppRule) out << " BLOCKED";
        return out.str();
    }

    ObserverConnection connection_;
    std::string lastPolicy_;
};

}  // namespace

std::unique_ptr<Follower> makeEndpointFollower(std::string marker, const FollowOptions& options) {
    return std::make_unique<EndpointFollower>(std::move(marker), options);
}

std::unique_ptr<Follower> makeNetworkFollower(std::string marker, const FollowOptions& options, std::string serviceName) {
    return std::make_unique<NetworkFollower>(std::move(marker), options, std::move(serviceName));
}

int follow(std::vector<std::unique_ptr<Follower>>& followers, bool keepFollowing) {
    for (auto& follower : followers) {
        if (const int status = follower->open(); status != exitSuccess) return status;
    }
    do {
        for (auto& follower : followers) {
            if (const int status = follower->readAvailable(); status != exitSuccess) return status;
        }
        for (int i = 0; i < 10 && keepFollowing && !interrupted; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    } while (keepFollowing && !interrupted);
    return exitSuccess;
}

int printByApp(const FollowOptions& options, const ByAppOptions& byApp, std::string serviceName) {
    ObserverConnection connection("network observer", std::move(serviceName));
    if (const int status = connection.open(); status != exitSuccess) return status;
    AppTable table;
    std::optional<NetworkObservationSnapshot> last;
    std::uint64_t cursor = options.cursor;
    bool more = true;
    for (int page = 0; more && page < byAppPageLimit && !interrupted; ++page) {
        auto [reply, status] = connection.call(networkSnapshotSelector, XPCArgument{XPCArgument::Kind::cursor, cursor, {}});
        if (!reply) return status == exitInterrupted ? exitInterrupted : status;
        auto decoded = decodeJson<NetworkObservationSnapshot>(*reply);
        if (!decoded) {
            std::cerr << programName << ": unreadable network snapshot: " << decoded.error() << '\n';
            return exitUnreadable;
        }
        NetworkObservationSnapshot snapshot = std::move(decoded).value();
        if (last && last->sessionID != snapshot.sessionID) {
            // Ids started again: so does the table.
            table = AppTable();
            cursor = 0;
            last.reset();
            continue;
        }
        for (const auto& event : snapshot.events) {
            if (options.filter.matches(event)) table.add(event);
        }
        cursor = snapshot.cursor;
        more = snapshot.hasMore;
        last = std::move(snapshot);
    }
    if (!last) return exitInterrupted;
    if (last->policy) table.setPolicy(*last->policy);
    if (last->traffic) table.setTraffic(*last->traffic, last->trafficCountedAt.value_or(last->heartbeat));
    // The observer's clock, which stamped the flows.
    const Date now = last->heartbeat;
    std::vector<AppRow> rows = table.rows(now);
    // A filter keeps the apps it matched flows of, not every app with a rule.
    if (!options.filter.empty()) {
        std::erase_if(rows, [](const AppRow& row) { return row.totalIn + row.totalOut == 0; });
    }
    sortAppRows(rows, byApp.sort, !byApp.ascending);
    if (options.json) {
        std::cout << appTableJson(rows, now) << '\n';
        return exitSuccess;
    }
    AppTableLayout layout;
    std::cout << appTableHeader(layout, byApp.sort, !byApp.ascending) << '\n';
    for (const AppRow& row : rows) std::cout << appRowText(row, now, layout) << '\n';
    if (rows.empty()) std::cout << "(no flows" << (options.filter.empty() ? "" : " matched the filter") << ")\n";
    return exitSuccess;
}

}  // namespace lodestar
