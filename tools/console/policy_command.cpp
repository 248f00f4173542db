#include "tools/console/policy_command.h"

#include <unistd.h>

#include <chrono>
#include <iostream>
#include <set>
#include <vector>

#include "core/json_reader.h"
#include "core/json_writer.h"
#include "network/network_observation_journal.h"
#include "network/network_service.h"
#include "tools/authentication_agent.h"
#include "tools/console/console_lines.h"
#include "tools/console/console_status.h"
#include "tools/console/observer_connection.h"
#include "tools/console_text.h"

namespace lodestar {

namespace {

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

}  // namespace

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

}  // namespace lodestar
