#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "network/network_latest_subject_flows.h"
#include "network/network_observation_journal.h"
#include "network/network_policy_engine.h"
#include "network/network_retained_flows.h"
#include "network/network_service.h"
#include "network/source_identity.h"
#include "platform/content_filter/content_filter.h"

namespace lodestar {

inline constexpr std::size_t flowHostnameCharacterLimit = 1024;
inline constexpr std::size_t endpointAddressCharacterLimit = 1024;
inline constexpr const char* networkObservingDetail =
    "Observing new incoming and outgoing TCP/UDP flows. Enforcement status is reported separately.";
inline constexpr const char* networkSettingsRefusedDetail = "macOS could not apply bidirectional observation settings.";

// An endpoint as the event records it: address text and decimal port.
using EndpointStrings = std::pair<std::string, std::string>;
// The newer form: only a host-and-port endpoint gives a result.
std::optional<EndpointStrings> endpointStrings(const std::optional<NWEndpoint>& endpoint);
// The older form: the port text must be a decimal number 0–65535 (an
// optional sign, then digits) and is written back in canonical decimal.
std::optional<EndpointStrings> endpointStrings(const std::optional<NWHostEndpoint>& endpoint);

// The "stopped" detail for a stop reason.
std::string networkStoppedDetail(NEProviderStopReason reason);

// The socket-flow provider: attributes every new TCP/UDP flow to the code
// behind it, asks the policy whether an app rule blocks it, records it,
// answers allow or drop, and keeps allowed flows of policy subjects so that
// a later rule can still cut them.
//
// Locks: flowsLock_ makes one flow's verdict, journal append and retention
// a single step; it is taken before the engine's and the journal's locks
// (inside their calls) and never while the service's updater lock is held.
// Identity resolution runs before it is taken, and a re-evaluation's cuts
// after it is released.
class NetworkDataProvider final : public NEFilterDataProvider,
                                  public std::enable_shared_from_this<NetworkDataProvider> {
public:
    NetworkDataProvider(std::shared_ptr<ContentFilterHost> host, std::shared_ptr<NetworkService> service,
                        SourceResolver resolveSource);

    void startFilter(NEFilterStartCompletion completion) override;
    NEFilterNewFlowVerdict handleNewFlow(const NEFilterFlowRef& flow) override;
    void stopFilter(NEProviderStopReason reason, NEFilterStopCompletion completion) override;

    // Every flow in both directions, any protocol, sent to handleNewFlow;
    // the rules' endpoint form follows the OS version.
    NEFilterSettings makeFilterSettings() const;
    // Drops the retained flows that the current rules block, and the newest
    // flow of each subject and direction they block, so that the content
    // filter reaches the app even when its retained flows were pushed out.
    void reevaluateRetainedFlows();

    std::size_t retainedFlowCount() const;

private:
    const std::shared_ptr<NetworkService> service_;
    const std::shared_ptr<NetworkObservationJournal> journal_;
    const std::shared_ptr<NetworkPolicyEngine> policy_;
    const SourceResolver resolveSource_;
    mutable std::mutex flowsLock_;
    NetworkRetainedFlows<NEFilterSocketFlowRef> retainedFlows_{retainedFlowCapacity};
    NetworkLatestSubjectFlows<NEFilterSocketFlowRef> latestFlows_{latestSubjectFlowCapacity};
};

}  // namespace lodestar
