// Plays the Lodestar app against the observers: polls their journals page
// by page, prints what they report, and sends the network observer's
// policy requests.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>

#include "core/json_reader.h"
#include "core/json_writer.h"
#include "core/observation_journal.h"
#include "endpoint/endpoint_service.h"
#include "network/network_records.h"
#include "network/network_service.h"
#include "network/policy_records.h"
#include "platform/code_signing/code_signing.h"
#include "platform/xpc/linux/unix_socket_xpc.h"
#include "platform/xpc/xpc_client.h"
#include "signing/signing_identity.h"
#include "tools/console_text.h"

namespace lodestar {
namespace {

// Exit statuses; the help lists them.
enum ExitStatus : int {
    exitSuccess = 0,
    exitRequestRefused = 1,  // a policy request was refused, or its subject is unknown
    exitUsage = 2,
    exitNotRunning = 3,   // no service socket, or nobody listening on it
    exitNotAdmitted = 4,  // connected, but closed before any reply: this program is not admitted
    exitUnreadable = 5,   // an empty or undecodable reply
    exitClosed = 6,       // the connection ended after the observer had answered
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
    "                            program's own signing team\n"
    "\n"
    "The observers admit only this program signed as com.lanternworks.lodestar by\n"
    "their own team.\n"
    "\n"
    "Text output escapes control characters (\\n, \\t, \\r, \\\\ and \\xNN), so\n"
    "every event is one line.\n"
    "\n"
    "Exit status:\n"
    "  0  success (or interrupted while following)\n"
    "  1  a policy request was refused, or its subject is not in the snapshot\n"
    "  2  usage error\n"
    "  3  not running: the observer's socket is missing or nobody listens on it\n"
    "  4  refused: the observer closed the connection before any reply (this\n"
    "     program is not admitted, or the observer is full)\n"
    "  5  unreadable: an empty or undecodable reply\n"
    "  6  closed: the connection was lost after the observer had answered\n";

std::atomic<bool> interrupted{false};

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
    // Interrupted while waiting: exitSuccess with no bytes.
    std::pair<std::optional<std::string>, int> call(const std::string& selector, XPCArgument argument) {
        auto pending = client_->call(selector, std::move(argument));
        while (pending.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
            if (interrupted) return {std::nullopt, exitSuccess};
        }
        auto reply = pending.get();
        if (!reply) {
            if (answered_) {
                std::cerr << programName << ": the connection to the " << observer_
                          << " was closed (the observer stopped or dropped this client)\n";
                return {std::nullopt, exitClosed};
            }
            std::cerr << programName << ": the " << observer_
                      << " refused this client: it closed the connection before any reply (this program must be "
                         "the Lodestar app signed by the observer's team, and the observer may be full)\n";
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
// shares with the observer when it is genuine.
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
    if (candidates.empty()) {
        // Not there: connecting to the expected name says "not running".
        return (team ? *team : std::string("<unsigned>")) + networkServiceSuffix + "*";
    }
    return *std::max_element(candidates.begin(), candidates.end());
}

struct FollowOptions {
    bool follow = false;
    bool json = false;
    bool diagnostics = false;
    std::uint64_t cursor = 0;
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
            if (!reply) return status;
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
        const ObservationSnapshot& s = decoded.value();
        if (sessionChanged(s.sessionID)) return exitSuccess;
        if (options_.json) {
            json(reply);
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
            << " user=" << e.process.userID << ' ' << escapedText(e.process.executable);
        if (e.relatedProcess) {
            if (e.kind == ObservationEvent::Kind::fork) {
                out << " child=" << e.relatedProcess->pid;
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
    out << '"' << escapedText(source.displayName()) << "\" pid=" << source.pid << " user=" << source.userID
        << " id=" << escapedText(source.signingID) << " team=" << escapedText(source.teamID) << ' '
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
        const NetworkObservationSnapshot& s = decoded.value();
        if (sessionChanged(s.sessionID)) return exitSuccess;
        if (options_.json) {
            json(reply);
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

// Policy requests.

struct PolicyCommand {
    NetworkPolicyRequest::Action action = NetworkPolicyRequest::Action::isolate;
    std::string subject;
    std::string direction;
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

int sendPolicy(const PolicyCommand& command) {
    ObserverConnection connection("network observer", networkServiceName());
    if (const int status = connection.open(); status != exitSuccess) return status;

    // A fresh view: every page (for subjects by signing identifier) and the
    // newest session and revision.
    std::vector<NetworkConnectionEvent> events;
    std::optional<NetworkObservationSnapshot> last;
    std::uint64_t cursor = 0;
    for (bool more = true; more;) {
        auto [reply, status] = connection.call(networkSnapshotSelector, XPCArgument{XPCArgument::Kind::cursor, cursor, {}});
        if (!reply) return interrupted ? exitSuccess : status;
        auto decoded = decodeJson<NetworkObservationSnapshot>(*reply);
        if (!decoded || !decoded.value().policy) {
            std::cerr << programName << ": unreadable network snapshot\n";
            return exitUnreadable;
        }
        NetworkObservationSnapshot page = std::move(decoded).value();
        if (last && last->sessionID != page.sessionID) {
            events.clear();  // a new session while paging: its ids start again
            cursor = 0;
            last = std::move(page);
            continue;
        }
        events.insert(events.end(), page.events.begin(), page.events.end());
        cursor = page.cursor;
        more = page.hasMore;
        last = std::move(page);
    }
    const NetworkPolicySnapshot& policy = *last->policy;

    NetworkPolicyRequest request;
    request.id = Uuid::random();
    request.sessionID = policy.sessionID;
    request.expectedRevision = policy.revision;
    request.action = command.action;
    if (command.action == NetworkPolicyRequest::Action::setAppRule ||
        command.action == NetworkPolicyRequest::Action::removeAppRule) {
        const auto subject = findSubject(command.subject, events, policy);
        if (!subject) return exitRequestRefused;
        request.subjectID = subject;
    }
    if (command.action == NetworkPolicyRequest::Action::setAppRule) {
        NetworkAppBlock block{};
        parseRawString(command.direction, block);  // checked by the parser
        request.block = block;
    }
    // As far ahead as a request may expire; the clocks are the same machine's.
    request.expiresAt = Date::fromUnixSeconds(
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() +
        policyRequestLifetimeSeconds);

    auto [reply, status] =
        connection.call(changePolicySelector, XPCArgument{XPCArgument::Kind::data, 0, encodeJson(request)});
    if (!reply) {
        if (status == exitUnreadable) std::cerr << programName << ": the network observer could not read the request\n";
        return interrupted ? exitSuccess : status;
    }
    auto decoded = decodeJson<NetworkPolicyReply>(*reply);
    if (!decoded) {
        std::cerr << programName << ": unreadable policy reply: " << decoded.error() << '\n';
        return exitUnreadable;
    }
    const NetworkPolicyReply& answer = decoded.value();
    std::cout << (answer.accepted ? "accepted: " : "refused: ") << escapedText(answer.detail) << '\n'
              << policySummary(answer.policy) << '\n';
    return answer.accepted ? exitSuccess : exitRequestRefused;
}

// Digits only, within 64 bits: the converter would otherwise wrap "-1" and
// saturate larger numbers.
std::string checkCursor(std::string& text) {
    static const std::string largest = std::to_string(std::numeric_limits<std::uint64_t>::max());
    const bool digits = !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
    const std::size_t significant = text.find_first_not_of('0');
    const std::string_view value =
        significant == std::string::npos ? std::string_view("0") : std::string_view(text).substr(significant);
    if (!digits || value.size() > largest.size() || (value.size() == largest.size() && value > largest)) {
        return "the cursor must be a whole number from 0 to " + largest + ", not \"" + escapedText(text) + "\"";
    }
    return {};
}

}  // namespace
}  // namespace lodestar

int main(int argc, char** argv) {
    using namespace lodestar;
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
            ->check(CLI::Validator(checkCursor, "", "cursor"));
    };

    CLI::App* endpoint = app.add_subcommand("endpoint", "poll the endpoint observer (process and startup-file events)");
    addFollowOptions(endpoint);
    auto* json = endpoint->get_option("--json");
    endpoint->add_flag("--diagnostics", options.diagnostics, "also print a delivery-diagnostics line with each poll")
        ->excludes(json);

    CLI::App* network = app.add_subcommand(
        "network", "poll the network observer: flows with the app behind each, provider state and policy summary");
    addFollowOptions(network);

    CLI::App* all = app.add_subcommand("all", "poll both observers; each line is marked with its observer");
    addFollowOptions(all);

    CLI::App* policy = app.add_subcommand("policy", "send a policy request to the network observer and print its reply");
    policy->require_subcommand(1);
    PolicyCommand command;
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
    policy->footer("Each request is built from a fresh snapshot (session and revision) and expires 30 s ahead.");

    const std::set<std::string> commands = {"endpoint", "network", "all", "policy"};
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

    std::signal(SIGINT, [](int) { interrupted = true; });
    std::signal(SIGTERM, [](int) { interrupted = true; });

    std::vector<std::unique_ptr<Follower>> followers;
    if (endpoint->parsed()) {
        followers.push_back(std::make_unique<EndpointFollower>("", options));
    } else if (network->parsed()) {
        followers.push_back(std::make_unique<NetworkFollower>("", options, networkServiceName()));
    } else if (all->parsed()) {
        followers.push_back(std::make_unique<EndpointFollower>("[endpoint] ", options));
        followers.push_back(std::make_unique<NetworkFollower>("[network] ", options, networkServiceName()));
    } else {
        using Action = NetworkPolicyRequest::Action;
        command.action = block->parsed()     ? Action::setAppRule
                         : unblock->parsed() ? Action::removeAppRule
                         : isolate->parsed() ? Action::isolate
                         : restore->parsed() ? Action::restoreAll
                                             : Action::isolate;
        return sendPolicy(command);
    }
    return follow(followers, options.follow);
}
