#include "network/network_data_provider.h"

#include <algorithm>


#include "network/text_prefix.h"

namespace lodestar {

namespace {

// Gives no value for `any`, which makes handleNewFlow allow the flow without resolving or
// recording it.
std::optional<NetworkFlowDirection> flowDirection(NETrafficDirection direction) {
    switch (direction) {
        case NETrafficDirection::outbound:
            return NetworkFlowDirection::outgoing;
        case NETrafficDirection::inbound:
            return NetworkFlowDirection::incoming;
        case NETrafficDirection::any:
            break;
    }
    return std::nullopt;
}

// An optional sign, then one or more digits, with a value of 0 to 65535
// ("-0" is zero; leading zeros are allowed).
std::optional<unsigned> parsePort(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    unsigned value = 0;
    // The range test sits inside the loop so that the value cannot overflow however long the text
    // is: it is at most 65535 before a step, hence at most 655359 within it. "00443" runs through
    // 0, 0, 4, 44 and 443.
    for (const char digit : text) {
        value = value * 10 + static_cast<unsigned>(digit - '0');
        if (value > 65535) return std::nullopt;
    }
    if (negative && value != 0) return std::nullopt;
    return value;
}

// A prefix length of 0 fixes no address bits, so the rule fits every remote and local address;
// only the direction narrows it.
NENetworkRule matchEverything(NETrafficDirection direction, bool flowEndpointForm) {
    NENetworkRule rule;
    rule.form = flowEndpointForm ? NENetworkRule::EndpointForm::flowEndpoint : NENetworkRule::EndpointForm::hostEndpoint;
    rule.remotePrefix = 0;
    rule.localPrefix = 0;
    rule.protocol = NENetworkRuleProtocol::any;
    rule.direction = direction;
    return rule;
}

}  // namespace

// The port is a number here, so it needs no parsing, unlike in the overload below. Without a
// result, handleNewFlow leaves the address and port of the event as they were.
std::optional<EndpointStrings> endpointStrings(const std::optional<NWEndpoint>& endpoint) {
    if (!endpoint || (endpoint->type != NWEndpoint::Type::host && endpoint->type != NWEndpoint::Type::address)) {
        return std::nullopt;
    }
    return EndpointStrings{prefixOfCharacters(endpoint->host, endpointAddressCharacterLimit),
                           std::to_string(endpoint->port)};
}

std::optional<EndpointStrings> endpointStrings(const std::optional<NWHostEndpoint>& endpoint) {
    if (!endpoint) return std::nullopt;
    // A bad port discards the whole endpoint, hostname included: "70000" and "http" give no
    // result, while "+0080" is recorded as "80".
    const std::optional<unsigned> port = parsePort(endpoint->port);
    if (!port) return std::nullopt;
    return EndpointStrings{prefixOfCharacters(endpoint->hostname, endpointAddressCharacterLimit),
                           std::to_string(*port)};
}

std::string networkStoppedDetail(NEProviderStopReason reason) {
    return "The network provider stopped (reason " + std::to_string(reason) + "). Monitoring is unavailable.";
}

// The service must not be null. The journal and the policy are read through service_, not the
// parameter, which has been moved from by then; this relies on service_ being declared before them
// in the class.
NetworkDataProvider::NetworkDataProvider(std::shared_ptr<ContentFilterHost> host,
                                         std::shared_ptr<NetworkService> service, SourceResolver resolveSource)
    : NEFilterDataProvider(std::move(host)),
      service_(std::move(service)),
      journal_(service_->journal()),
      policy_(service_->policy()),
      resolveSource_(std::move(resolveSource)) {}

NEFilterSettings NetworkDataProvider::makeFilterSettings() const {
    // handleNewFlow uses the same version threshold to choose which endpoint fields it reads, so
    // the two tests have to change together.
    const bool flowEndpointForm = operatingSystemMajorVersion() >= 15;
    NEFilterSettings settings;
    for (const auto direction : {NETrafficDirection::outbound, NETrafficDirection::inbound}) {
        settings.rules.push_back(NEFilterRule{matchEverything(direction, flowEndpointForm), NEFilterAction::filterData});
    }
    settings.defaultAction = NEFilterAction::allow;
    return settings;
}

void NetworkDataProvider::startFilter(NEFilterStartCompletion completion) {
    journal_->resetSession();
    policy_->setReadiness(false, std::nullopt);
    service_->setFlowUpdater([weak = weak_from_this()] {
        if (const auto provider = weak.lock()) provider->reevaluateRetainedFlows();
    });
    if (countsTraffic()) {
        service_->traffic()->setCountSource([weak = weak_from_this()] {
            const auto provider = weak.lock();
            return provider ? provider->trafficCounts() : std::nullopt;
        });
    }
    applySettings(makeFilterSettings(),
                  [weak = weak_from_this(), completion = std::move(completion)](std::optional<NEFilterError> error) {
                      if (const auto provider = weak.lock()) {
                          provider->policy_->setReadiness(!error.has_value(), std::nullopt);
                          if (error) {
                              provider->journal_->updateState(NetworkSensorState::failed, networkSettingsRefusedDetail);
                          } else {
                              provider->journal_->updateState(NetworkSensorState::observing, networkObservingDetail);
                          }
                      }
                      completion(std::move(error));
                  });
}

NEFilterNewFlowVerdict NetworkDataProvider::handleNewFlow(const NEFilterFlowRef& flow) {
    if (!flow) return NEFilterNewFlowVerdict::allow;
    const std::optional<NetworkFlowDirection> direction = flowDirection(flow->direction);
    if (!direction) return NEFilterNewFlowVerdict::allow;
    auto socketFlow = std::dynamic_pointer_cast<const NEFilterSocketFlow>(flow);
    if (!socketFlow) return NEFilterNewFlowVerdict::allow;
    const bool ipv4 = socketFlow->socketFamily == socketFamilyIPv4;
    const bool ipv6 = socketFlow->socketFamily == socketFamilyIPv6;
    const bool tcp = socketFlow->socketProtocol == socketProtocolTCP;
    const bool udp = socketFlow->socketProtocol == socketProtocolUDP;
    if (!(ipv4 || ipv6) || !(tcp || udp)) return NEFilterNewFlowVerdict::allow;

    // Identity first, outside the flows lock: it is the slow part.
    std::optional<NetworkSource> appSource = resolveSource_(socketFlow->sourceAppAuditToken, policy_.get());
    // The socket's own process, when its token differs from the app's; the
    // same token is the same process.
    const bool sameToken = socketFlow->sourceProcessAuditToken == socketFlow->sourceAppAuditToken;
    std::optional<NetworkSource> otherProcess;
    if (!sameToken) otherProcess = resolveSource_(socketFlow->sourceProcessAuditToken, nullptr);
    if (!appSource && !otherProcess) return NEFilterNewFlowVerdict::allow;

    std::optional<EndpointStrings> remote;
    std::optional<EndpointStrings> local;
    if (operatingSystemMajorVersion() >= 15) {
        remote = endpointStrings(socketFlow->remoteFlowEndpoint);
        local = endpointStrings(socketFlow->localFlowEndpoint);
    } else {
        remote = endpointStrings(socketFlow->remoteEndpoint);
        local = endpointStrings(socketFlow->localEndpoint);
    }

    const std::optional<Uuid> subjectID = appSource ? appSource->policySubjectID : std::nullopt;
    NetworkConnectionEvent event;
    event.flowID = socketFlow->identifier;
    event.direction = *direction;
    if (appSource) {
        event.attribution = NetworkConnectionEvent::Attribution::sourceApp;
        // A resolved process differing from the app is reported beside it.
        if (otherProcess && otherProcess != appSource) event.socketProcess = std::move(otherProcess);
        event.source = std::move(*appSource);
    } else {
        event.attribution = NetworkConnectionEvent::Attribution::socketProcessOnly;
        event.source = *otherProcess;
        event.socketProcess = std::move(otherProcess);
    }
    if (local) {
        event.localAddress = std::move(local->first);
        event.localPort = std::move(local->second);
    }
    if (remote) {
        event.remoteAddress = std::move(remote->first);
        event.remotePort = std::move(remote->second);
    }
    if (socketFlow->remoteHostname) {
        event.hostname = prefixOfCharacters(*socketFlow->remoteHostname, flowHostnameCharacterLimit);
    }
    event.transport = tcp ? "TCP" : "UDP";
    event.addressFamily = ipv6 ? "IPv6" : "IPv4";

    // What the verdict depends on, so that a policy change that leaves this
    // subject's rule as it was keeps what the platform learned from it. A
    // flow without a subject is not noted: it may have none only because the
    // subjects were full, and get one later; it is judged afresh instead.
    if (subjectID) noteVerdictSubject(socketFlow->identifier, subjectID);
    // Names the socket's traffic counter after the app it is shown under.
    if (socketFlow->trafficKey) service_->traffic()->noteFlow(*socketFlow->trafficKey, event.source);
    std::lock_guard guard(flowsLock_);
    // A flow the platform already dropped is journalled as blocked even when
    // its rule was lifted in between: the record says what was done.
    const bool blocked = policy_->shouldBlockFlow(subjectID, *direction, true) || socketFlow->droppedBeforeAsked;
    event.timestamp = service_->clock()->now();
    event.blockedByAppRule = blocked;
    journal_->append(std::move(event));
    if (blocked) return NEFilterNewFlowVerdict::drop;
    if (subjectID) {
        latestFlows_.record(socketFlow, *subjectID, *direction);
        retainedFlows_.append(std::move(socketFlow), *subjectID, *direction);
    }
    return NEFilterNewFlowVerdict::allow;
}

void NetworkDataProvider::stopFilter(NEProviderStopReason reason, NEFilterStopCompletion completion) {
    policy_->setReadiness(false, std::nullopt);
    service_->setFlowUpdater(std::nullopt);
    service_->traffic()->setCountSource(std::nullopt);
    {
        std::lock_guard guard(flowsLock_);
        retainedFlows_ = NetworkRetainedFlows<NEFilterSocketFlowRef>(retainedFlowCapacity);
        latestFlows_ = NetworkLatestSubjectFlows<NEFilterSocketFlowRef>(latestSubjectFlowCapacity);
    }
    journal_->updateState(NetworkSensorState::stopped, networkStoppedDetail(reason));
    completion();
}

void NetworkDataProvider::reevaluateRetainedFlows() {
    // The content filter stops repeating verdicts given under the old policy
    // before anything is re-evaluated, so no flow after the reply gets one;
    // those the change left as they were (learned outbound only) it keeps.
    forgetChangedVerdicts([this](const std::optional<Uuid>& subject, bool allowed) {
        return policy_->shouldBlockFlow(subject, NetworkFlowDirection::outgoing, false) != allowed;
    });
    // The flows to cut are taken out under the flows lock and cut after it:
    // a new flow never waits for the cuts (a flow judged before the change
    // is in the list by now, one judged after it is refused).
    std::vector<NEFilterSocketFlowRef> cuts;
    {
        std::lock_guard guard(flowsLock_);
        cuts = retainedFlows_.removeBlocked([this](const auto& entry) {
            return policy_->shouldBlockFlow(entry.subjectID, entry.direction, false);
        });
        // The list's capacity must not decide whether a blocked app keeps an
        // open flow: the newest flow of each blocked subject is cut too, even
        // when the list no longer holds it, and the content filter cuts the
        // app's other open flows with it.
        const std::size_t retained = cuts.size();
        const auto latest = latestFlows_.removeBlocked([this](const Uuid& subjectID, NetworkFlowDirection direction) {
            return policy_->shouldBlockFlow(subjectID, direction, false);
        });
        for (const auto& flow : latest) {
            if (std::find(cuts.begin(), cuts.begin() + static_cast<std::ptrdiff_t>(retained), flow) !=
                cuts.begin() + static_cast<std::ptrdiff_t>(retained)) {
                continue;
            }
            cuts.push_back(flow);
        }
    }
    for (const auto& flow : cuts) updateFlow(flow, NEFilterDataVerdict::drop, NETrafficDirection::any);
}

// Counts the bounded list only; the newest flows per subject in latestFlows_ are not included.
std::size_t NetworkDataProvider::retainedFlowCount() const {
    std::lock_guard guard(flowsLock_);
    return retainedFlows_.entries().size();
}

}  // namespace lodestar
