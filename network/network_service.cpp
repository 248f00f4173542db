#include "network/network_service.h"

#include <utility>

#include "core/json_reader.h"
#include "core/json_writer.h"
#include "network/policy_records.h"
#include "platform/system/precondition.h"
#include "signing/signing_identity.h"

namespace lodestar {

namespace {

// Accepts digit groups separated by single dots: "1.20.3" passes, while "", ".1" and "1..2" fail.
bool isDottedDecimal(std::string_view version) {
    if (version.empty()) return false;
    std::size_t partLength = 0;
    for (const char c : version) {
        if (c == '.') {
            if (partLength == 0) return false;
            partLength = 0;
        } else if (c >= '0' && c <= '9') {
            ++partLength;
        } else {
            return false;
        }
    }
    // A trailing dot leaves partLength at 0, so "1." is refused here rather than in the loop.
    return partLength > 0;
}

std::unique_ptr<PolicyAuthorization> makeAuthorization(const NetworkServiceEnvironment& environment) {
    if (!environment.authority) return nullptr;
    precondition(environment.logSink != nullptr, "an authority's absence must be logged somewhere");
    return std::make_unique<PolicyAuthorization>(environment.authority, environment.clock,
                                                 Logger(networkSubsystem, "authorization", environment.logSink),
                                                 environment.noteStatus);
}

}  // namespace

// The kinds listed here must match those handleCall tests, or an admitted call would end in its
// empty reply.
NSXPCInterface lodestarNetworkObserverServiceInterface() {
    return NSXPCInterface{"LodestarNetworkObserverService",
                          {{networkSnapshotSelector, XPCArgument::Kind::cursor},
                           {changePolicySelector, XPCArgument::Kind::data}}};
}

std::optional<std::string> expectedMachServiceName(std::string_view teamID, const InfoValue& info) {
    const InfoValue* version = info.find("CFBundleVersion");
    if (version == nullptr || version->kind != InfoValue::Kind::text || !isDottedDecimal(version->text)) {
        return std::nullopt;
    }
    const InfoValue* extension = info.find("NetworkExtension");
    if (extension == nullptr || extension->kind != InfoValue::Kind::dictionary) return std::nullopt;
    const InfoValue* name = extension->find("NEMachServiceName");
    if (name == nullptr || name->kind != InfoValue::Kind::text) return std::nullopt;
    const std::string expected =
        std::string(teamID) + "." + networkBundleIdentifier + ".observer." + version->text;
    if (name->text != expected) return std::nullopt;
    return expected;
}

NetworkService::Session::Session(std::shared_ptr<NetworkService> service, std::uint32_t userID,
                                 std::optional<ProcessSubject> subject)
    : service_(std::move(service)), userID_(userID), subject_(subject) {}

void NetworkService::Session::handleCall(const std::string& selector, XPCArgument argument, XPCReply reply) {
    // The connection admits only the interface's selectors with their kinds.
    if (selector == networkSnapshotSelector && argument.kind == XPCArgument::Kind::cursor) {
        snapshotAfter(argument.cursor, reply);
    } else if (selector == changePolicySelector && argument.kind == XPCArgument::Kind::data) {
        changePolicy(argument.data, std::move(reply));
    } else {
        reply({});
    }
}

void NetworkService::Session::snapshotAfter(std::uint64_t cursor, const XPCReply& reply) {
    NetworkObservationSnapshot page = service_->journal()->snapshot(cursor, userID_, networkSnapshotPageLimit);
    const Date now = service_->clock()->now();
    {
        const auto held = service_->policy()->lock();
        page.policy = service_->policy()->snapshot(held, userID_, now);
    }
    // Once a round, not on every page of a backlog.
    if (!page.hasMore) {
        if (auto traffic = service_->traffic()->snapshot(userID_)) {
            page.traffic = std::move(traffic->apps);
            page.trafficCountedAt = traffic->countedAt;
        }
    }
    // The writer cannot fail on these records.
    reply(encodeJson(page));
}

void NetworkService::Session::changePolicy(const std::string& request, XPCReply reply) {
    // Refused before any parsing: size is the cheapest check.
    if (request.size() > maxRequestBytes) {
        reply({});
        return;
    }
    auto decoded = decodeJson<NetworkPolicyRequest>(request);
    if (!decoded) {
        reply({});
        return;
    }
    auto change = [service = service_, userID = userID_, subject = subject_, request = std::move(decoded).value(),
                   reply = std::move(reply)] {
        PolicyAuthorization* authorization = service->authorization();
        std::string app;
        const PolicyChangeKind kind = authorization
                                          ? service->policy()->changeKind(request, userID, service->clock()->now(), &app)
                                          : PolicyChangeKind::none;
        if (kind == PolicyChangeKind::none) {
            service->applyAndReply(request, userID, {}, reply);
            return;
        }
        // The person may take a while: the queue goes on meanwhile, and the
        // answer is applied as a change of its own, checked again then.
        AuthorizationDetails details{{"request", std::string(rawString(request.action))}};
        authorization->authorize(
            userID, subject, kind, app, std::move(details),
            [weak = std::weak_ptr<NetworkService>(service), userID, request, reply](PolicyChangeAllowance allowed) {
                const auto service = weak.lock();
                if (!service) return;  // stopping: the connection goes with it
                service->onControlQueue([service, userID, request, reply, allowed] {
                    service->applyAndReply(request, userID, allowed, reply);
                });
            });
    };
    // The administrator's changes (isolation among them) go ahead of the
    // accounts' changes already queued; each account's own keep their order.
    if (userID_ == administratorUserID) {
        service_->onControlQueueFirst(std::move(change));
    } else {
        service_->onControlQueue(std::move(change));
    }
}

void NetworkService::applyAndReply(const NetworkPolicyRequest& request, std::uint32_t userID,
                                   PolicyChangeAllowance allowed, const XPCReply& reply) {
    const Date now = clock()->now();
    const NetworkPolicyReply answer = policy()->applyRequest(request, userID, now, allowed);
    if (answer.accepted) {
        // Read under the lock, run after it: the updater takes the
        // provider's flows lock.
        if (const auto updater = flowUpdater()) (*updater)();
    }
    reply(encodeJson(answer));
}

NetworkService::NetworkService(NetworkServiceEnvironment environment)
    : environment_(std::move(environment)),
      journal_(std::make_shared<NetworkObservationJournal>(networkJournalCapacity, environment_.clock)),
      policy_(std::make_shared<NetworkPolicyEngine>(policySubjectLimit, policyRuleLimit)),
      traffic_(std::make_shared<NetworkTrafficLedger>(environment_.clock)),
      authorization_(makeAuthorization(environment_)),
      controlQueue_(networkControlQueueLabel) {}

bool NetworkService::start() {
    const std::optional<std::string> teamID = ownTeamIdentifier(*environment_.codeSigning);
    if (!teamID) return false;
    const std::optional<std::string> requirement = clientRequirement(controllingAppIdentifier, *teamID);
    if (!requirement) return false;
    const std::optional<InfoValue> info = environment_.infoDictionary();
    if (!info) return false;
    const std::optional<std::string> name = expectedMachServiceName(*teamID, *info);
    if (!name) return false;
    auto listener = environment_.makeListener(*name);
    // The requirement and the delegate are both in place before resume, so no connection can
    // arrive ahead of them.
    if (!listener || !listener->setConnectionCodeSigningRequirement(*requirement)) return false;
    // shared_from_this needs the service to be owned by a shared_ptr already; otherwise it throws.
    listener->setDelegate(shared_from_this());
    if (!listener->resume()) return false;
    std::lock_guard guard(listenerLock_);
    listener_ = std::move(listener);
    return true;
}

bool NetworkService::listenerShouldAcceptNewConnection(NSXPCListener&,
                                                       const std::shared_ptr<NSXPCConnection>& connection) {
    // Asked when the first console comes, not at start: the observer starts
    // early in the boot, before the system bus is there.
    if (authorization_) std::call_once(probed_, [this] { authorization_->probe(); });
    connection->setExportedInterface(lodestarNetworkObserverServiceInterface());
    connection->setExportedObject(std::make_shared<Session>(shared_from_this(), connection->effectiveUserIdentifier(),
                                                            connection->processSubject()));
    connection->resume();
    return true;
}

std::shared_ptr<NSXPCListener> NetworkService::listener() const {
    std::lock_guard guard(listenerLock_);
    return listener_;
}

void NetworkService::setFlowUpdater(std::optional<FlowUpdater> updater) {
    std::lock_guard guard(updaterLock_);
    flowUpdater_ = std::move(updater);
}

// A copy taken earlier can still run after setFlowUpdater has replaced or removed the updater, so
// whatever it captures must outlive that call.
std::optional<NetworkService::FlowUpdater> NetworkService::flowUpdater() const {
    std::lock_guard guard(updaterLock_);
    return flowUpdater_;
}

void NetworkService::onControlQueue(std::function<void()> work) { controlQueue_.async(std::move(work)); }

void NetworkService::onControlQueueFirst(std::function<void()> work) { controlQueue_.asyncFirst(std::move(work)); }

}  // namespace lodestar
