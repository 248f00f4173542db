// Plays the Lodestar app against the observers: polls their journals page
// by page, prints what they report, and sends the network observer's
// policy requests.
#include <pwd.h>
#include <sys/prctl.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <iostream>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <CLI/CLI.hpp>

#include "core/json_reader.h"
#include "core/json_writer.h"
#include "core/observation_journal.h"
#include "endpoint/endpoint_service.h"
#include "network/network_policy_engine.h"
#include "network/network_records.h"
#include "network/network_observation_journal.h"
#include "network/network_service.h"
#include "network/policy_records.h"
#include "platform/code_signing/code_signing.h"
#include "platform/xpc/linux/unix_socket_xpc.h"
#include "platform/xpc/xpc_client.h"
#include "signing/signing_identity.h"
#include "tools/app_row_order.h"
#include "tools/app_table.h"
#include "tools/app_table_text.h"
#include "tools/authentication_agent.h"
#include "tools/console_text.h"
#include "tools/event_filter.h"
#include "tools/top_screen.h"

namespace lodestar {
namespace {

// Exit statuses; the help lists them.
enum ExitStatus : int {
    exitSuccess = 0,
    exitRequestRefused = 1,  // a policy request was refused for any reason but its subject
    exitUsage = 2,
    exitNotRunning = 3,       // no service socket, or nobody listening on it
    exitNotAdmitted = 4,      // connected, but closed before any reply: this program is not admitted
    exitUnreadable = 5,       // an empty or undecodable reply
    exitClosed = 6,           // the connection ended after the observer had answered
    exitSubjectUnknown = 7,   // not found here, named by several subjects, or unavailable to the observer
    exitNotAuthorized = 8,    // the host's authority (polkit) did not authorise the change
    exitInterrupted = 130,    // SIGINT or SIGTERM during a policy command, as a shell reports SIGINT
};

constexpr const char* programName = "lodestar-console";
constexpr const char* networkServiceSuffix = ".com.lanternworks.lodestar.network.observer.";

constexpr const char* footer =
    "Environment:\n"
    "  LODESTAR_RUNTIME_DIR      where the observers' sockets are (default /run/lodestar)\n"
    "  LODESTAR_TRUST_ANCHORS    trusted anchors, used to read this program's own team\n"
    "                            (default /etc/lodestar/anchors)\n"
    "  LODESTAR_NETWORK_SERVICE  the network observer's service name; by default the\n"
    "                            socket in the runtime directory named <team>" ".com.lanternworks.\n"
    "                            lodestar.network.observer.<version>, <team> being this\n"
    "                            program's own signing team; of several, the largest\n"
    "                            version, compared number by number (1.10 after 1.9)\n"
    "\n"
    "The observers admit only this program signed as com.lanternworks.lodestar by\n"
    "their own team.\n"
    "\n"
    "Text output escapes control characters (\\n, \\t, \\r, \\\\ and \\xNN), so\n"
    "every event is one line.\n"
    "\n"
    "Policy commands take --json (the reply as one line of JSON), and --revision N,\n"
    "--session UUID and --expires-in SECONDS to set the request's fields instead of\n"
    "taking them from a fresh snapshot; see 'lodestar-console policy --help'.\n"
    "\n"
    "Exit status:\n"
    "  0    success (or interrupted while following)\n"
    "  1    a policy request was refused (for any reason but its subject)\n"
    "  2    usage error\n"
    "  3    not running: the observer's socket is missing or nobody listens on it\n"
    "  4    refused: the observer closed the connection before any reply (this\n"
    "       program is not admitted, or the observer is full)\n"
    "  5    unreadable: an empty or undecodable reply\n"
    "  6    closed: the connection was lost after the observer had answered\n"
    "  7    subject unknown: the signing identifier is in none of this account's\n"
    "       flows or rules or names several subjects, or the observer refused the\n"
    "       subject as unavailable (which it also answers while its data provider\n"
    "       is not ready)\n"
    "  8    not authorised: polkit did not authorise the rule change (loosening a\n"
    "       rule needs the person's password, typed at this program's terminal or\n"
    "       in the desktop's prompt; see 'lodestar-console policy --help')\n"
    "  130  interrupted during a policy command; if the request had been sent,\n"
    "       whether it was applied is unknown\n";

// Set from signal handlers, so it must be lock-free.
std::atomic<bool> interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free);

std::string timeText(Date date) {
    const double unix = date.unixSeconds();
    const std::time_t seconds = static_cast<std::time_t>(unix);
    const int millis = static_cast<int>((unix - static_cast<double>(seconds)) * 1000.0);
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    char buffer[96];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900,
                  parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, millis < 0 ? 0 : millis);
    return buffer;
}

// One connection to an observer, telling apart the ways a call can fail.
class ObserverConnection {
public:
    ObserverConnection(std::string observer, std::string serviceName)
        : observer_(std::move(observer)), serviceName_(std::move(serviceName)) {}

    // exitSuccess, or exitNotRunning after saying so.
    int open() {
        std::string error;
        client_ = connectToService(serviceName_, &error);
        if (client_) return exitSuccess;
        std::cerr << programName << ": the " << observer_ << " is not running (" << escapedText(error) << ")\n";
        return exitNotRunning;
    }

    // The reply's bytes, or the exit status after saying what went wrong.
    // Interrupted while waiting (the call was sent): exitInterrupted, said by
    // the caller, who knows what the call was.
    std::pair<std::optional<std::string>, int> call(const std::string& selector, XPCArgument argument) {
        auto pending = client_->call(selector, std::move(argument));
        while (pending.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
            if (interrupted) return {std::nullopt, exitInterrupted};
        }
        auto reply = pending.get();
        if (!reply) {
            if (answered_) {
                std::cerr << programName << ": the connection to the " << observer_
                          << " was closed (the observer stopped or dropped this client)\n";
                return {std::nullopt, exitClosed};
            }
            if (const auto refusal = client_->refusal()) {
                std::cerr << programName << ": the " << observer_ << " " << refusalText(*refusal) << "\n";
            } else {
                std::cerr << programName << ": the " << observer_
                          << " refused this client: it closed the connection before any reply (this program must be "
                             "the Lodestar app signed by the observer's team, and the observer may be full)\n";
            }
            return {std::nullopt, exitNotAdmitted};
        }
        answered_ = true;
        if (reply->empty()) {
            std::cerr << programName << ": the " << observer_ << " could not answer this call\n";
            return {std::nullopt, exitUnreadable};
        }
        return {std::move(reply), exitSuccess};
    }

private:
    const std::string observer_;
    const std::string serviceName_;
    std::unique_ptr<XPCServiceClient> client_;
    bool answered_ = false;
};

// The network observer's service: named after the team, which this program
// shares with the observer when it is genuine. Of several versions the
// newest: an older socket may be left from before an update.
std::string networkServiceName() {
    if (const char* configured = std::getenv("LODESTAR_NETWORK_SERVICE"); configured != nullptr && *configured != '\0') {
        return configured;
    }
    const std::optional<std::string> team = ownTeamIdentifier(*systemCodeSigning());
    std::vector<std::string> candidates;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(runtimeDirectory(), error)) {
        // Only sockets: the service's lock file sits beside it.
        if (!entry.is_socket(error)) continue;
        const std::string name = entry.path().filename().string();
        const auto suffix = name.find(networkServiceSuffix);
        if (suffix == std::string::npos || (team && name.compare(0, suffix, *team) != 0)) continue;
        candidates.push_back(name);
    }
    if (auto newest = newestByVersion(candidates, networkServiceSuffix)) return *std::move(newest);
    // Not there: connecting to the expected name says "not running".
    return (team ? *team : std::string("<unsigned>")) + networkServiceSuffix + "*";
}

struct FollowOptions {
    bool follow = false;
    bool json = false;
    bool diagnostics = false;
    std::uint64_t cursor = 0;
    EventFilter filter;
};

// Pages through one observer's journal and prints what is new.
class Follower {
public:
    Follower(std::string marker, const FollowOptions& options) : marker_(std::move(marker)), options_(options) {
        cursor_ = options.cursor;
    }
    virtual ~Follower() = default;
    virtual int open() = 0;
    // Reads every page there is now; an exit status on failure.
    int readAvailable() {
        bool more = true;
        while (more && !interrupted) {
            auto [reply, status] = connection().call(snapshotSelector, XPCArgument{XPCArgument::Kind::cursor, cursor_, {}});
            // Interrupting is how following ends.
            if (!reply) return status == exitInterrupted ? exitSuccess : status;
            const int printed = print(*reply, more);
            if (printed != exitSuccess) return printed;
        }
        return exitSuccess;
    }

protected:
    virtual ObserverConnection& connection() = 0;
    virtual int print(const std::string& reply, bool& more) = 0;

    // A new session restarts ids at 1, so the cursor goes back to 0.
    bool sessionChanged(const Uuid& session) {
        if (session_ && *session_ != session) {
            if (!options_.json) line("-- the observer began a new session; reading from the start");
            session_ = session;
            cursor_ = 0;
            return true;
        }
        session_ = session;
        return false;
    }
    void line(const std::string& text) { std::cout << marker_ << text << '\n'; }
    void json(const std::string& reply) {
        if (marker_.empty()) {
            std::cout << reply << '\n';
        } else {
            std::cout << "{\"observer\":\"" << observerKey() << "\",\"snapshot\":" << reply << "}\n";
        }
    }
    virtual const char* observerKey() const = 0;
    void stateLine(std::string_view state, const std::string& detail) {
        std::string text = "-- state: " + std::string(state) + ": " + escapedText(detail);
        if (text != lastState_) {
            line(text);
            lastState_ = text;
        }
    }
    void truncatedLine() {
        line("-- history truncated: events after cursor " + std::to_string(cursor_) +
             " were overwritten before they could be read");
    }

    const std::string marker_;
    const FollowOptions options_;
    std::uint64_t cursor_ = 0;
    std::optional<Uuid> session_;
    std::string lastState_;
};

// id=WORD (quoted when it holds a space, as "no identity" does) and the team when there is one.
std::string identityField(const std::string& word, const std::string& team) {
    std::string text = word.find(' ') == std::string::npos ? "id=" + escapedText(word) : "id=\"" + escapedText(word) + '"';
    if (!team.empty()) text += " team=" + escapedText(team);
    return text;
}

std::string identityText(const ObservedProcess& process) { return identityField(identityWord(process), process.teamID); }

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

std::string endpointText(const std::optional<std::string>& address, const std::optional<std::string>& port,
                         bool ipv6) {
    std::string text = address ? escapedText(*address) : std::string("?");
    if (ipv6 && address) text = "[" + text + "]";
    return text + ":" + (port ? escapedText(*port) : std::string("?"));
}

std::string sourceText(const NetworkSource& source) {
    std::ostringstream out;
    out << '"' << escapedText(source.displayName()) << "\" pid=" << source.pid << " user=" << source.userID << ' '
        << identityField(identityWord(source), source.teamID.value_or("")) << ' '
        << (source.signatureVerified ? "verified" : "unverified");
    return out.str();
}

std::string policySummary(const NetworkPolicySnapshot& p) {
    std::ostringstream out;
    out << "-- policy: revision " << p.revision << ", data " << (p.dataReady ? "ready" : "not ready") << ", packet "
        << (p.packetReady ? "ready" : "not ready") << ", isolation " << (p.isolated ? "on" : "off")
        << ", blocked attempts " << p.blockedAttempts << ", dropped packets " << p.droppedPackets << ", rules: ";
    if (p.rules.empty()) out << (p.anyRulesActive ? "none of yours (other accounts have rules)" : "none");
    for (std::size_t i = 0; i < p.rules.size(); ++i) {
        const NetworkAppRule& rule = p.rules[i];
        out << (i == 0 ? "" : "; ") << '"' << escapedText(rule.subject.name) << "\" " << escapedText(rule.subject.signingID)
            << " subject=" << rule.subject.id.text() << " blocks " << rawString(rule.block);
    }
    return out.str();
}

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

// The Apps table once, from every page the network observer holds now.
struct ByAppOptions {
    bool enabled = false;
    AppColumn sort = AppColumn::recentOut;
    bool ascending = false;
};

// Enough pages for the whole journal twice over: flows keep coming while
// it is read, and a busy host must not keep the summary from ending.
constexpr int byAppPageLimit = static_cast<int>(2 * networkJournalCapacity / networkSnapshotPageLimit);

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

// Policy requests.

// How many times a request refused as stale is sent in all, each built from
// a fresh snapshot.
constexpr int policyAttempts = 3;

struct PolicyOptions {
    std::string subject;
    std::string direction;
    bool json = false;
    // Given by the script: sent instead of the snapshot's, and a stale
    // refusal is then the script's answer, not a reason to retry.
    std::optional<std::uint64_t> revision;
    std::optional<Uuid> session;
    // Sent as given, even when the observer will refuse it, so that scripts
    // can test refusals.
    double expiresIn = policyRequestLifetimeSeconds;
};

// A subject given as an id, or as a signing identifier seen in this
// account's flows or rules; none (after saying why) when it is not there or
// names several subjects.
std::optional<Uuid> findSubject(const std::string& given, const std::vector<NetworkConnectionEvent>& events,
                                const NetworkPolicySnapshot& policy) {
    if (const auto id = Uuid::parse(given)) return id;
    std::set<std::string> ids;
    for (const auto& event : events) {
        if (event.source.signingID == given && event.source.policySubjectID) ids.insert(event.source.policySubjectID->text());
    }
    for (const auto& rule : policy.rules) {
        if (rule.subject.signingID == given) ids.insert(rule.subject.id.text());
    }
    if (ids.size() == 1) return Uuid::parse(*ids.begin());
    if (ids.empty()) {
        std::cerr << programName << ": no verified app with signing identifier \"" << escapedText(given)
                  << "\" appears in this account's flows; run `" << programName
                  << " network` to see the subjects\n";
    } else {
        std::cerr << programName << ": signing identifier \"" << escapedText(given)
                  << "\" names several subjects; give one of these ids:";
        for (const auto& id : ids) std::cerr << ' ' << id;
        std::cerr << '\n';
    }
    return std::nullopt;
}

// What a request is built from: the newest policy and, when allPages is
// set, the flows of every page (for a subject named by signing identifier).
struct PolicyView {
    NetworkPolicySnapshot policy;
    std::vector<NetworkConnectionEvent> events;
};

std::pair<std::optional<PolicyView>, int> readPolicyView(ObserverConnection& connection, bool allPages) {
    PolicyView view;
    std::optional<NetworkObservationSnapshot> last;
    std::uint64_t cursor = 0;
    for (bool more = true; more;) {
        auto [reply, status] = connection.call(networkSnapshotSelector, XPCArgument{XPCArgument::Kind::cursor, cursor, {}});
        if (!reply) return {std::nullopt, status};
        auto decoded = decodeJson<NetworkObservationSnapshot>(*reply);
        if (!decoded || !decoded.value().policy) {
            std::cerr << programName << ": unreadable network snapshot\n";
            return {std::nullopt, exitUnreadable};
        }
        NetworkObservationSnapshot page = std::move(decoded).value();
        if (last && last->sessionID != page.sessionID) {
            view.events.clear();  // a new session while paging: its ids start again
            cursor = 0;
            last = std::move(page);
            continue;
        }
        view.events.insert(view.events.end(), page.events.begin(), page.events.end());
        cursor = page.cursor;
        more = allPages && page.hasMore;
        last = std::move(page);
    }
    view.policy = std::move(*last->policy);
    return {std::move(view), exitSuccess};
}

int interruptedBeforeSending() {
    std::cerr << programName << ": interrupted before the policy request was sent; nothing was changed\n";
    return exitInterrupted;
}

int sendPolicy(NetworkPolicyRequest::Action action, const PolicyOptions& options) {
    using Action = NetworkPolicyRequest::Action;
    const bool hasSubject = action == Action::setAppRule || action == Action::removeAppRule;
    const bool subjectByName = hasSubject && !Uuid::parse(options.subject);
    // A snapshot supplies what the script left out; every page only when the
    // subject must be looked up in the flows.
    const bool needsSnapshot = !options.revision || !options.session || subjectByName;
    const bool scriptNamedState = options.revision || options.session;

    ObserverConnection connection("network observer", networkServiceName());
    if (const int status = connection.open(); status != exitSuccess) return status;
    // An account's rule change may need the person's password: the text
    // agent asks for it on this terminal. The administrator is never asked.
    std::optional<AuthenticationAgent> agent;
    if (hasSubject && ::geteuid() != 0) agent.emplace();

    for (int attempt = 1;; ++attempt) {
        PolicyView view;
        if (needsSnapshot) {
            auto [read, status] = readPolicyView(connection, subjectByName);
            if (!read) return status == exitInterrupted ? interruptedBeforeSending() : status;
            view = std::move(*read);
        }

        NetworkPolicyRequest request;
        request.id = Uuid::random();
        request.sessionID = options.session ? *options.session : view.policy.sessionID;
        request.expectedRevision = options.revision ? *options.revision : view.policy.revision;
        request.action = action;
        if (hasSubject) {
            const auto subject = findSubject(options.subject, view.events, view.policy);
            if (!subject) return exitSubjectUnknown;
            request.subjectID = subject;
        }
        if (action == Action::setAppRule) {
            NetworkAppBlock block{};
            if (!parseRawString(options.direction, block)) return exitUsage;  // the parser checked it already
            request.block = block;
        }
        // The clocks are the same machine's.
        request.expiresAt = Date::fromUnixSeconds(
            std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() +
            options.expiresIn);

        if (interrupted) return interruptedBeforeSending();
        auto [reply, status] =
            connection.call(changePolicySelector, XPCArgument{XPCArgument::Kind::data, 0, encodeJson(request)});
        if (!reply) {
            if (status == exitInterrupted) {
                std::cerr << programName << ": interrupted while waiting for the reply; the request was sent and "
                          << "whether it was applied is unknown (run `" << programName
                          << " network` to see the policy)\n";
            } else if (status == exitUnreadable) {
                std::cerr << programName << ": the network observer could not read the request\n";
            }
            return status;
        }
        auto decoded = decodeJson<NetworkPolicyReply>(*reply);
        if (!decoded) {
            std::cerr << programName << ": unreadable policy reply: " << decoded.error() << '\n';
            return exitUnreadable;
        }
        const NetworkPolicyReply& answer = decoded.value();

        // Stale because the policy moved on (its reply names another session
        // or revision than the request did) is worth a fresh look; stale for
        // a lifetime the observer refuses would be refused again.
        const bool policyMoved =
            answer.policy.sessionID != request.sessionID || answer.policy.revision != request.expectedRevision;
        if (!answer.accepted && answer.detail == policyReplyStale && policyMoved && !scriptNamedState &&
            attempt < policyAttempts && !interrupted) {
            std::cerr << programName << ": the policy changed before the request arrived; retrying with a fresh "
                      << "snapshot (attempt " << attempt + 1 << " of " << policyAttempts << ")\n";
            continue;
        }
        // The person took longer to authenticate than the request lives;
        // polkit keeps the authorisation a while, so the next one is not asked again.
        const bool expiredOnTheWay =
            std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() >=
            request.expiresAt.unixSeconds();
        if (!answer.accepted && answer.detail == policyReplyStale && expiredOnTheWay && agent && agent->started() &&
            !scriptNamedState && attempt < policyAttempts && !interrupted) {
            std::cerr << programName << ": the request expired while waiting for authentication; sending it again "
                      << "(attempt " << attempt + 1 << " of " << policyAttempts << ")\n";
            continue;
        }

        if (options.json) {
            // Written anew, so that whatever the reply's bytes were it prints as one line.
            std::cout << encodeJson(answer) << '\n';
        } else {
            std::cout << (answer.accepted ? "accepted: " : "refused: ") << escapedText(answer.detail) << '\n'
                      << policySummary(answer.policy) << '\n';
        }
        if (answer.accepted) return exitSuccess;
        if (answer.detail == policyReplyNotAuthorized) {
            if (agent && !agent->started()) {
                std::cerr << programName << ": no authentication prompt could be shown here (" << agent->why()
                          << "); run this on a terminal or in a desktop session, or ask the administrator for a "
                             "polkit rule\n";
            }
            return exitNotAuthorized;
        }
        return answer.detail == policyReplySubjectUnavailable ? exitSubjectUnknown : exitRequestRefused;
    }
}

// Digits only, within 64 bits: the converter would otherwise wrap "-1" and
// saturate larger numbers.
CLI::Validator wholeNumberCheck(std::string what) {
    return CLI::Validator(
        [what](std::string& text) -> std::string {
            static const std::string largest = std::to_string(std::numeric_limits<std::uint64_t>::max());
            const bool digits = !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
            const std::size_t significant = text.find_first_not_of('0');
            const std::string_view value =
                significant == std::string::npos ? std::string_view("0") : std::string_view(text).substr(significant);
            if (!digits || value.size() > largest.size() || (value.size() == largest.size() && value > largest)) {
                return "the " + what + " must be a whole number from 0 to " + largest + ", not \"" +
                       escapedText(text) + "\"";
            }
            return {};
        },
        "", what);
}

// Only after wholeNumberCheck passed.
std::uint64_t wholeNumber(const std::string& text) {
    std::uint64_t value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}

// A finite number of seconds, read whole: "nan", "inf", a number beyond a
// double and trailing text are usage errors, never sent.
std::optional<double> secondsFromText(std::string_view text) {
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
    return value;
}

// A number of type T, read whole and not negative.
template <typename T>
std::optional<T> numberFromText(const std::string& text) {
    T value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    if constexpr (std::is_signed_v<T>) {
        if (value < 0) return std::nullopt;
    }
    return value;
}

// A user id, or a name this host knows.
std::optional<std::uint32_t> userFromText(const std::string& text) {
    // Digits are an id, or nothing when too large for one.
    if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos) {
        return numberFromText<std::uint32_t>(text);
    }
    struct passwd entry {};
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwnam_r(text.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
        return std::nullopt;
    }
    return found->pw_uid;
}

// An option's values, each added to `into`.
auto appendTo(std::vector<std::string>& into) {
    return [&into](const std::vector<std::string>& values) { into.insert(into.end(), values.begin(), values.end()); };
}

CLI::Validator textCheck(std::function<bool(const std::string&)> valid, std::string message) {
    return CLI::Validator(
        [valid, message](std::string& text) -> std::string {
            return valid(text) ? std::string() : message + ", not \"" + escapedText(text) + "\"";
        },
        "", "");
}

// An option that can never match what the subcommand prints: refused, with
// the filters the subcommand takes named.
void refuseFilter(CLI::App* command, const std::string& option, const std::string& takes, bool flag) {
    const std::string message = "can never match " + command->get_name() + "'s output; it takes " + takes;
    const auto refuse = [option, message](const std::vector<std::string>&) { throw CLI::ValidationError(option, message); };
    CLI::Option* refused = command->add_option_function<std::vector<std::string>>(option, refuse, "refused here");
    if (flag) refused->expected(0);
    refused->group("");
}

// The filter options of endpoint, network and all; each may be given more
// than once. Each subcommand takes only the filters that can match what it
// prints: flows have no startup changes, process events no remote end.
void addFilterOptions(CLI::App* command, EventFilter& filter, EventFilterScope scope) {
    const std::vector<std::string_view> words = eventFilterKinds(scope);
    std::vector<std::string> kinds(words.begin(), words.end());
    const std::string takes = scope == EventFilterScope::endpoint
                                  ? "--kind, --pid, --user, --program, --app and --startup"
                                  : "--kind, --pid, --user, --program, --app, --host, --port and --verdict";
    const char* kindHelp =
        scope == EventFilterScope::endpoint
            ? "keep events of this kind: execution (or exec), fork, exit, persistence (any startup-file change) or "
              "one of persistenceCreated, persistenceModified, persistenceRenamed, persistenceDeleted"
        : scope == EventFilterScope::network
            ? "keep flows in this direction: outgoing or incoming"
            : "keep events of this kind: execution (or exec), fork, exit, persistence (any startup-file change) or "
              "one of persistenceCreated, persistenceModified, persistenceRenamed, persistenceDeleted; for flows, "
              "outgoing or incoming";
    command
        ->add_option_function<std::vector<std::string>>(
            "--kind",
            [&filter](const std::vector<std::string>& values) {
                for (const auto& value : values) filter.kinds.push_back(eventFilterKind(value));
            },
            kindHelp)
        ->type_name("KIND")
        ->check(CLI::IsMember(kinds));
    command
        ->add_option_function<std::vector<std::string>>(
            "--pid",
            [&filter](const std::vector<std::string>& v) {
                for (const auto& text : v) filter.pids.push_back(*numberFromText<std::int32_t>(text));
            },
            "keep events of process PID (for a fork, the child's too; for a flow, its app or socket process)")
        ->type_name("PID")
        ->check(textCheck([](const std::string& t) { return numberFromText<std::int32_t>(t).has_value(); },
                          "the pid must be a whole number"));
    command
        ->add_option_function<std::vector<std::string>>(
            "--user",
            [&filter](const std::vector<std::string>& v) {
                for (const auto& text : v) filter.users.push_back(*userFromText(text));
            },
            "keep events of processes running as USER (a name or a number)")
        ->type_name("USER")
        ->check(textCheck([](const std::string& t) { return userFromText(t).has_value(); },
                          "the user must be a user id or a user name of this host"));
    command
        ->add_option_function<std::vector<std::string>>(
            "--program", appendTo(filter.programPrefixes),
            "keep events whose program's path begins with PREFIX (text, e.g. /usr/bin/)")
        ->type_name("PREFIX");
    command
        ->add_option_function<std::vector<std::string>>(
            "--app", appendTo(filter.apps),
            "keep events of the app with signing identifier ID, exactly as printed")
        ->type_name("ID");
    if (scope == EventFilterScope::endpoint) {
        for (const char* option : {"--host", "--port", "--verdict"}) refuseFilter(command, option, takes, false);
    } else {
    command
        ->add_option_function<std::vector<std::string>>(
            "--host", appendTo(filter.hosts),
            "keep flows to or from remote HOST: an address, or a host name and every name under it")
        ->type_name("HOST");
    command
        ->add_option_function<std::vector<std::string>>(
            "--port",
            [&filter](const std::vector<std::string>& v) {
                for (const auto& text : v) filter.ports.push_back(*numberFromText<std::uint16_t>(text));
            },
            "keep flows whose remote port is PORT")
        ->type_name("PORT")
        ->check(textCheck([](const std::string& t) { return numberFromText<std::uint16_t>(t).has_value(); },
                          "the port must be a number from 0 to 65535"));
    command
        ->add_option_function<std::string>(
            "--verdict",
            [&filter](const std::string& v) {
                filter.verdict = v == "blocked" ? EventFilter::Verdict::blocked : EventFilter::Verdict::allowed;
            },
            "keep flows an app rule blocked, or those it allowed")
        ->type_name("allowed|blocked")
        ->check(CLI::IsMember({"allowed", "blocked"}));
    }
    if (scope == EventFilterScope::network) {
        refuseFilter(command, "--startup", takes, true);
    } else {
        command->add_flag("--startup", filter.startupOnly, "keep startup-file changes only");
    }
}

}  // namespace
}  // namespace lodestar

int main(int argc, char** argv) {
    using namespace lodestar;
    // First of all: until this process is not dumpable, any process of the
    // same user may attach to it or write its memory, and the observers
    // would then serve what that process makes it say.
    if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
        std::perror("lodestar-console: cannot protect this process's memory");
        return exitUsage;
    }
    CLI::App app{"Plays the Lodestar app against the observers: polls their journals as the app does, prints what "
                 "they report, and sends the network observer's policy requests.",
                 programName};
    app.footer(footer);
    app.set_version_flag("--version", std::string(programName) + " 1.0.0");
    app.require_subcommand(1);
    app.fallthrough(false);

    FollowOptions options;
    auto addFollowOptions = [&options](CLI::App* command) {
        command->add_flag("--follow", options.follow,
                          "keep polling every second until interrupted; page through backlogs and start again "
                          "from cursor 0 when the observer begins a new session");
        command->add_flag("--json", options.json, "print each snapshot as one line of JSON instead of text");
        command->add_option("--cursor", options.cursor, "start after event N instead of 0")
            ->type_name("N")
            ->check(wholeNumberCheck("cursor"));
    };

    constexpr const char* filterFooter =
        "Filters keep the events that meet every criterion given; a criterion given\n"
        "more than once keeps events that meet any of its values. Each command takes the\n"
        "filters that can match what it prints (endpoint no --host, --port or --verdict,\n"
        "network no --startup); under all, a process event asked for a host, port or\n"
        "verdict, and a flow asked for startup changes, is left out. --kind takes the\n"
        "words the console prints (exec as well as execution).\n"
        "With --json, a filtered page is written anew with the kept events, one JSON\n"
        "document per line; its cursor and hasMore are the observer's.";

    CLI::App* endpoint = app.add_subcommand("endpoint", "poll the endpoint observer (process and startup-file events)");
    addFollowOptions(endpoint);
    addFilterOptions(endpoint, options.filter, EventFilterScope::endpoint);
    endpoint->footer(filterFooter);
    auto* json = endpoint->get_option("--json");
    endpoint->add_flag("--diagnostics", options.diagnostics, "also print a delivery-diagnostics line with each poll")
        ->excludes(json);

    CLI::App* network = app.add_subcommand(
        "network", "poll the network observer: flows with the app behind each, provider state and policy summary");
    addFollowOptions(network);
    addFilterOptions(network, options.filter, EventFilterScope::network);
    ByAppOptions byApp;
    std::vector<std::string> columnNames;
    for (const AppColumn column : appColumns()) columnNames.emplace_back(columnName(column));
    auto* byAppFlag = network->add_flag(
        "--by-app", byApp.enabled,
        "print the Apps table once instead of the flows: one row per app (or per program and user when "
        "unsigned) with its flows in and out in the last minute and in all, remote hosts, age of its last flow, "
        "blocked attempts and this account's rule; with --json one document");
    byAppFlag->excludes(network->get_option("--follow"));
    network
        ->add_option_function<std::string>(
            "--sort", [&byApp](const std::string& name) { byApp.sort = *appColumnFromName(name); },
            "with --by-app, the column to sort by, largest first (default out-1m)")
        ->type_name("COLUMN")
        ->check(CLI::IsMember(columnNames))
        ->needs(byAppFlag);
    network->add_flag("--ascending", byApp.ascending, "with --by-app, smallest first")->needs(byAppFlag);
    network->footer(std::string(filterFooter) +
                    "\n\nWith --by-app the filters choose which flows are counted. Columns (--sort):\n"
                    "  app, user, in-1m, out-1m (flows in the last minute), in, out (all read),\n"
                    "  hosts (distinct remote hosts), last (age of the newest flow), blocked\n"
                    "  (flows an app rule dropped), rule (this account's rule).");

    CLI::App* all = app.add_subcommand("all", "poll both observers; each line is marked with its observer");
    addFollowOptions(all);
    addFilterOptions(all, options.filter, EventFilterScope::both);
    all->footer(filterFooter);

    CLI::App* top = app.add_subcommand(
        "top", "full-screen live view of both observers: apps and their flows, startup-file changes and execs, "
               "each observer's state; block an app or isolate the host at a keypress");
    TopOptions topOptions;
    top->add_option_function<std::string>(
           "--sort", [&topOptions](const std::string& name) { topOptions.sort = *appColumnFromName(name); },
           "the Apps column to sort by at start, largest first (default out-1m); < and > change it")
        ->type_name("COLUMN")
        ->check(CLI::IsMember(columnNames));
    top->add_flag("--ascending", topOptions.ascending, "smallest first at start; r reverses it");
    top->footer(std::string(topKeysHelp) +
                "\nIt polls each observer once a second, paging through whatever is new (at most\n"
                "the whole journal) so it never falls behind; the third line from the bottom\n"
                "shows what the polls cost. It needs a terminal of at least 80x24 to show every\n"
                "pane; without colours it highlights in reverse video. The terminal is restored\n"
                "on q, Ctrl-C, SIGTERM, SIGHUP and fatal signals. Exit status 0, or 2 when\n"
                "there is no terminal to drive.");

    CLI::App* policy = app.add_subcommand("policy", "send a policy request to the network observer and print its reply");
    policy->require_subcommand(1);
    PolicyOptions command;
    auto addPolicyOptions = [&command](CLI::App* subcommand) {
        subcommand->add_flag("--json", command.json, "print the reply as one line of JSON instead of text");
        subcommand
            ->add_option_function<std::string>(
                "--revision", [&command](const std::string& text) { command.revision = wholeNumber(text); },
                "expect policy revision N instead of the fresh snapshot's; a stale refusal is final")
            ->type_name("N")
            ->check(wholeNumberCheck("revision"));
        subcommand
            ->add_option_function<std::string>(
                "--session", [&command](const std::string& text) { command.session = Uuid::parse(text); },
                "name observer session UUID instead of the fresh snapshot's; a stale refusal is final")
            ->type_name("UUID")
            ->check(CLI::Validator(
                [](std::string& text) -> std::string {
                    return Uuid::parse(text) ? std::string()
                                             : "the session must be a UUID, not \"" + escapedText(text) + "\"";
                },
                "", "session"));
        subcommand
            ->add_option_function<std::string>(
                "--expires-in", [&command](const std::string& text) { command.expiresIn = *secondsFromText(text); },
                "let the request expire SECONDS after it is sent instead of 30; sent as given, even when the "
                "observer will refuse it")
            ->type_name("SECONDS")
            ->check(CLI::Validator(
                [](std::string& text) -> std::string {
                    return secondsFromText(text) ? std::string()
                                                 : "the lifetime must be a finite number of seconds, not \"" +
                                                       escapedText(text) + "\"";
                },
                "", "seconds"));
    };
    CLI::App* block = policy->add_subcommand("block", "block an app of this account");
    block->add_option("SUBJECT", command.subject, "a subject id, or a signing identifier shown by `network`")
        ->required();
    block->add_option("--direction", command.direction, "which connections to block")
        ->required()
        ->check(CLI::IsMember({"outgoing", "incoming", "both"}));
    CLI::App* unblock = policy->add_subcommand("unblock", "remove this account's rule for an app");
    unblock->add_option("SUBJECT", command.subject, "a subject id, or a signing identifier shown by `network`")
        ->required();
    CLI::App* isolate = policy->add_subcommand("isolate", "drop all non-loopback traffic (administrator only)");
    CLI::App* restore = policy->add_subcommand("restore", "end isolation and delete every account's rules (administrator only)");
    for (CLI::App* subcommand : {block, unblock, isolate, restore}) addPolicyOptions(subcommand);
    policy->footer(
        "Each request is built from a fresh snapshot (session and revision) and expires 30 s\n"
        "ahead. Every policy command also takes:\n"
        "  --json                print the reply as one line of JSON instead of text\n"
        "  --revision N          expect revision N instead of the snapshot's\n"
        "  --session UUID        name observer session UUID instead of the snapshot's\n"
        "  --expires-in SECONDS  expire SECONDS after sending instead of 30; a lifetime\n"
        "                        the observer refuses is still sent\n"
        "A subject named by signing identifier is still looked up in a snapshot.\n"
        "\n"
        "A request refused as stale because the policy moved between the snapshot and\n"
        "the request is sent again from a fresh snapshot, at most 3 attempts in all,\n"
        "each retry said on standard error; never when --revision or --session is given.\n"
        "\n"
        "Who may change what: an account changes only its own apps' rules (the\n"
        "administrator alone isolates and restores). The observer asks polkit first:\n"
        "blocking an app, or widening its block, is allowed without a prompt; unblocking,\n"
        "narrowing a block or turning it to the other direction needs the person's own\n"
        "password. On a terminal this program starts polkit's text agent to ask for it;\n"
        "without a terminal the desktop's agent asks, and without either the change is\n"
        "refused (exit status 8). Root is never asked. Administrators change this with\n"
        "polkit rules for the actions com.lanternworks.lodestar.network.tighten-rule and\n"
        "com.lanternworks.lodestar.network.loosen-rule.\n"
        "\n"
        "Exit status: 0 accepted; 1 refused; 7 subject unknown (not in this account's\n"
        "flows or rules, several subjects, or refused by the observer as unavailable);\n"
        "8 not authorised by polkit; 130 interrupted (if the request had been sent, whether it was applied is\n"
        "unknown); 2 to 6 as in 'lodestar-console --help'.");

    const std::set<std::string> commands = {"endpoint", "network", "all", "top", "policy"};
    if (argc > 1 && argv[1][0] != '-' && commands.count(argv[1]) == 0) {
        std::cerr << programName << ": unknown command \"" << escapedText(std::string_view(argv[1])) << "\"\nRun '"
                  << programName << " --help' for usage.\n";
        return exitUsage;
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        std::cerr << programName << ": " << e.what() << "\nRun '" << programName << " --help' for usage.\n";
        return exitUsage;
    }

    if (top->parsed()) {
        topOptions.endpointService = [] { return std::string(endpointServiceName); };
        topOptions.networkService = networkServiceName;
        return runTop(topOptions);
    }

    std::signal(SIGINT, [](int) { interrupted = true; });
    std::signal(SIGTERM, [](int) { interrupted = true; });

    // The observers serve each account its own events only, root's too: a
    // filter on other users alone can never match, which is said, not left
    // to look like an empty journal.
    const auto self = static_cast<std::uint32_t>(::geteuid());
    const auto& users = options.filter.users;
    if (!users.empty() && std::find(users.begin(), users.end(), self) == users.end()) {
        std::cerr << programName << ": note: the observers show each account its own events and flows only (root "
                  << "included), so --user matches nothing for user " << self << "; run the console as that user\n";
    }

    std::vector<std::unique_ptr<Follower>> followers;
    if (endpoint->parsed()) {
        followers.push_back(std::make_unique<EndpointFollower>("", options));
    } else if (network->parsed() && byApp.enabled) {
        return printByApp(options, byApp, networkServiceName());
    } else if (network->parsed()) {
        followers.push_back(std::make_unique<NetworkFollower>("", options, networkServiceName()));
    } else if (all->parsed()) {
        followers.push_back(std::make_unique<EndpointFollower>("[endpoint] ", options));
        followers.push_back(std::make_unique<NetworkFollower>("[network] ", options, networkServiceName()));
    } else if (policy->parsed()) {
        // Exactly one action, by name: no command ever falls back to another.
        using Action = NetworkPolicyRequest::Action;
        const std::pair<CLI::App*, Action> actions[] = {{block, Action::setAppRule},
                                                         {unblock, Action::removeAppRule},
                                                         {isolate, Action::isolate},
                                                         {restore, Action::restoreAll}};
        std::optional<Action> chosen;
        int given = 0;
        for (const auto& [subcommand, action] : actions) {
            if (subcommand->parsed()) {
                chosen = action;
                ++given;
            }
        }
        if (given != 1) {
            std::cerr << programName << ": give exactly one policy command\nRun '" << programName
                      << " policy --help' for usage.\n";
            return exitUsage;
        }
        return sendPolicy(*chosen, command);
    } else {
        std::cerr << programName << ": give a command\nRun '" << programName << " --help' for usage.\n";
        return exitUsage;
    }
    return follow(followers, options.follow);
}
