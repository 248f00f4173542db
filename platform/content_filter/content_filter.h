#pragma once

// The content filter: a data provider that sees every new socket flow the
// filter settings route to it and answers allow or drop (and may later drop
// a flow it allowed), and a packet provider whose handler gives a verdict
// for every packet. The providers are written against these types; a
// backend (ContentFilterHost) starts and stops them, delivers flows and
// packets on its own threads and carries out their calls.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/system/uuid.h"

namespace lodestar {

// Raw values as the platform defines them.
enum class NEFilterAction : std::int32_t {
    allow = 1,
    drop = 2,
    remediate = 3,
    filterData = 4,
};

enum class NETrafficDirection : std::int32_t {
    any = 0,
    inbound = 1,
    outbound = 2,
};

enum class NENetworkRuleProtocol : std::int32_t {
    any = 0,
    TCP = 1,
    UDP = 2,
};

// Address families and protocols as the socket layer numbers them.
inline constexpr std::int32_t socketFamilyIPv4 = 2;   // AF_INET
inline constexpr std::int32_t socketFamilyIPv6 = 30;  // AF_INET6
inline constexpr std::int32_t socketProtocolTCP = 6;
inline constexpr std::int32_t socketProtocolUDP = 17;

// An audit token is handed over as its 32 bytes.
inline constexpr std::size_t auditTokenByteCount = 32;

// The older endpoint form: host and port as text, neither checked.
struct NWHostEndpoint {
    std::string hostname;
    std::string port;

    friend bool operator==(const NWHostEndpoint&, const NWHostEndpoint&) = default;
};

// The newer endpoint form. Only a host-and-port endpoint names an address;
// the other kinds (a service, a URL) have no host and port to report.
struct NWEndpoint {
    enum class Type : std::int32_t {
        invalid = 0,
        address = 1,
        host = 2,
        bonjourService = 3,
        url = 4,
    };
    Type type = Type::invalid;
    // The textual form of the host: an address literal or a name.
    std::string host;
    std::uint16_t port = 0;

    friend bool operator==(const NWEndpoint&, const NWEndpoint&) = default;
};

// Matches flows by direction, protocol and (optional) networks. Which
// initialiser made it is kept, since the two forms differ by OS version.
struct NENetworkRule {
    enum class EndpointForm { hostEndpoint, flowEndpoint };
    EndpointForm form = EndpointForm::flowEndpoint;
    std::optional<NWEndpoint> remoteNetwork;  // flowEndpoint form
    std::optional<NWHostEndpoint> remoteHostNetwork;  // hostEndpoint form
    std::uint32_t remotePrefix = 0;
    std::optional<NWEndpoint> localNetwork;
    std::optional<NWHostEndpoint> localHostNetwork;
    std::uint32_t localPrefix = 0;
    NENetworkRuleProtocol protocol = NENetworkRuleProtocol::any;
    NETrafficDirection direction = NETrafficDirection::any;

    friend bool operator==(const NENetworkRule&, const NENetworkRule&) = default;
};

struct NEFilterRule {
    NENetworkRule networkRule;
    NEFilterAction action = NEFilterAction::filterData;

    friend bool operator==(const NEFilterRule&, const NEFilterRule&) = default;
};

struct NEFilterSettings {
    std::vector<NEFilterRule> rules;
    NEFilterAction defaultAction = NEFilterAction::allow;

    friend bool operator==(const NEFilterSettings&, const NEFilterSettings&) = default;
};

// Why the platform refused a request.
struct NEFilterError {
    std::int32_t code = 0;
    std::string description;

    friend bool operator==(const NEFilterError&, const NEFilterError&) = default;
};

// A new flow. Immutable once delivered; providers may keep a reference to
// it (a retained flow) and hand it back later.
class NEFilterFlow {
public:
    virtual ~NEFilterFlow() = default;

    Uuid identifier;
    NETrafficDirection direction = NETrafficDirection::any;
    // Exactly the bytes the platform gave, possibly not 32 of them.
    std::optional<std::string> sourceAppAuditToken;
    std::optional<std::string> sourceProcessAuditToken;
    // Set by a platform that dropped the flow before asking (the kernel
    // refused it under a verdict given to an earlier flow of its program):
    // the flow never began, whatever the provider answers now.
    bool droppedBeforeAsked = false;
    // Set by a platform that counts traffic: the counter the bytes of this
    // flow's socket are added to (one per program file and account), so a
    // provider can tell whose app a count is.
    std::optional<std::uint64_t> trafficKey;
};

// A flow of a socket, with its family, protocol and endpoints.
class NEFilterSocketFlow final : public NEFilterFlow {
public:
    std::int32_t socketFamily = socketFamilyIPv4;
    std::int32_t socketProtocol = socketProtocolTCP;
    std::optional<std::string> remoteHostname;
    // The older form (read on OS version 14).
    std::optional<NWHostEndpoint> localEndpoint;
    std::optional<NWHostEndpoint> remoteEndpoint;
    // The newer form (read on OS version 15 and later).
    std::optional<NWEndpoint> localFlowEndpoint;
    std::optional<NWEndpoint> remoteFlowEndpoint;
};

using NEFilterFlowRef = std::shared_ptr<const NEFilterFlow>;
using NEFilterSocketFlowRef = std::shared_ptr<const NEFilterSocketFlow>;

enum class NEFilterNewFlowVerdict : std::uint8_t { allow, drop };
enum class NEFilterDataVerdict : std::uint8_t { drop };

// Packets.
enum class nw_interface_type_t : std::int32_t {
    nw_interface_type_other = 0,
    nw_interface_type_wifi = 1,
    nw_interface_type_cellular = 2,
    nw_interface_type_wired = 3,
    nw_interface_type_loopback = 4,
};
struct nw_interface {
    nw_interface_type_t type = nw_interface_type_t::nw_interface_type_other;
};
using nw_interface_t = const nw_interface*;
inline nw_interface_type_t nw_interface_get_type(nw_interface_t interface) {
    return interface == nullptr ? nw_interface_type_t::nw_interface_type_other : interface->type;
}

struct NEFilterPacketContext {};

enum class NEFilterPacketProviderVerdict : std::int32_t {
    allow = 0,
    drop = 1,
    delay = 2,
};

// Called for every packet, on the platform's packet threads, concurrently.
using NEFilterPacketHandler = std::function<NEFilterPacketProviderVerdict(
    const NEFilterPacketContext& context, nw_interface_t interface, NETrafficDirection direction,
    const void* packetBytes, std::size_t packetLength)>;

// A packet verdict a backend gives in the kernel by itself: while dropping,
// every packet not on loopback is dropped and counted there, and the packet
// handler is not asked. A provider that takes it keeps it in step with the
// rule its handler would apply.
class NEFilterPacketSwitch {
public:
    virtual ~NEFilterPacketSwitch() = default;
    virtual void setDropping(bool dropping) = 0;
    // Packets dropped since the switch was made.
    virtual std::uint64_t droppedPackets() const = 0;
};

using NEFilterStartCompletion = std::function<void(std::optional<NEFilterError> error)>;
using NEFilterStopCompletion = std::function<void()>;
using NEFilterSettingsCompletion = std::function<void(std::optional<NEFilterError> error)>;

// What a platform counted for one counter since it made it: bytes (IP
// packets, headers included) and packets in each direction. The key is the
// one it set on the counter's flows; unownedUser is set instead for the
// sockets of an account it knew no program of (opened before it started,
// or by no program file). created tells a counter made again (after the
// platform had to drop it) from the one before.
struct NEFilterTrafficCount {
    std::uint64_t key = 0;
    std::optional<std::uint32_t> unownedUser;
    std::uint64_t created = 0;
    std::uint64_t bytesIn = 0;
    std::uint64_t bytesOut = 0;
    std::uint64_t packetsIn = 0;
    std::uint64_t packetsOut = 0;

    friend bool operator==(const NEFilterTrafficCount&, const NEFilterTrafficCount&) = default;
};

// Why the platform stops a provider (an integer on the wire).
using NEProviderStopReason = std::int32_t;
inline constexpr NEProviderStopReason NEProviderStopReasonNone = 0;
inline constexpr NEProviderStopReason NEProviderStopReasonUserInitiated = 1;

// What a backend offers the providers it runs.
class ContentFilterHost {
public:
    virtual ~ContentFilterHost() = default;

    // Puts the settings in force; completion is called once, on any thread,
    // with no error when they are in force.
    virtual void applySettings(NEFilterSettings settings, NEFilterSettingsCompletion completion) = 0;
    // Cuts a flow delivered earlier; direction any cuts both directions.
    virtual void updateFlow(const NEFilterSocketFlowRef& flow, NEFilterDataVerdict verdict,
                            NETrafficDirection direction) = 0;
    // While a handler is set, it is called for every packet; none removes it.
    virtual void setPacketHandler(std::optional<NEFilterPacketHandler> handler) = 0;
    // The operating system's major version: 14 takes the older endpoint
    // form, 15 and later the newer one.
    virtual int operatingSystemMajorVersion() const = 0;
    // The verdicts given so far may not be given again (the policy or the
    // readiness changed): a backend that repeats a program's verdict by
    // itself forgets what it learned before this returns.
    virtual void forgetLearnedVerdicts() {}
    // The same, except for outbound verdicts the check says still hold: it
    // is asked with the subject a verdict was given for (as the provider
    // noted it; none: no rule can cover the flow) and whether it allowed.
    // Called outside the backend's locks; what was never noted is forgotten.
    using LearnedVerdictCheck = std::function<bool(const std::optional<Uuid>& subject, bool allowed)>;
    virtual void forgetChangedVerdicts(const LearnedVerdictCheck& /*stillHolds*/) { forgetLearnedVerdicts(); }
    // What the verdict the provider is giving a flow, on this thread and
    // inside its handleNewFlow, depends on: the flow's subject (none: no rule
    // can cover it), so that a policy change forgets only what it changed.
    virtual void noteVerdictSubject(const Uuid& /*flow*/, const std::optional<Uuid>& /*subject*/) {}
    // The kernel's packet switch, when the backend offers one.
    virtual std::shared_ptr<NEFilterPacketSwitch> packetSwitch() { return nullptr; }
    // Whether the backend counts traffic; then trafficCounts gives every
    // counter's totals now, or none when they could not all be read.
    virtual bool countsTraffic() const { return false; }
    virtual std::optional<std::vector<NEFilterTrafficCount>> trafficCounts() { return std::nullopt; }
};

// The settings completion's answer when the content filter itself is gone.
inline constexpr const char* contentFilterGoneDescription = "The content filter is no longer running.";

// The socket-flow provider the platform drives. It refers to its host
// weakly: the host owns its providers.
class NEFilterDataProvider {
public:
    explicit NEFilterDataProvider(const std::shared_ptr<ContentFilterHost>& host) : host_(host) {}
    virtual ~NEFilterDataProvider() = default;
    NEFilterDataProvider(const NEFilterDataProvider&) = delete;
    NEFilterDataProvider& operator=(const NEFilterDataProvider&) = delete;

    // The provider calls completion exactly once.
    virtual void startFilter(NEFilterStartCompletion completion) = 0;
    // Called on the platform's threads, possibly concurrently.
    virtual NEFilterNewFlowVerdict handleNewFlow(const NEFilterFlowRef& flow) = 0;
    // The provider calls completion exactly once.
    virtual void stopFilter(NEProviderStopReason reason, NEFilterStopCompletion completion) = 0;

    void applySettings(NEFilterSettings settings, NEFilterSettingsCompletion completion) {
        if (const auto host = host_.lock()) {
            host->applySettings(std::move(settings), std::move(completion));
        } else {
            completion(NEFilterError{-1, contentFilterGoneDescription});
        }
    }
    void updateFlow(const NEFilterSocketFlowRef& flow, NEFilterDataVerdict verdict, NETrafficDirection direction) {
        if (const auto host = host_.lock()) host->updateFlow(flow, verdict, direction);
    }
    void forgetLearnedVerdicts() {
        if (const auto host = host_.lock()) host->forgetLearnedVerdicts();
    }
    void forgetChangedVerdicts(const ContentFilterHost::LearnedVerdictCheck& stillHolds) {
        if (const auto host = host_.lock()) host->forgetChangedVerdicts(stillHolds);
    }
    void noteVerdictSubject(const Uuid& flow, const std::optional<Uuid>& subject) {
        if (const auto host = host_.lock()) host->noteVerdictSubject(flow, subject);
    }
    bool countsTraffic() const {
        const auto host = host_.lock();
        return host && host->countsTraffic();
    }
    std::optional<std::vector<NEFilterTrafficCount>> trafficCounts() {
        const auto host = host_.lock();
        return host ? host->trafficCounts() : std::nullopt;
    }
    // 15 (the newer endpoint form) when the host is gone.
    int operatingSystemMajorVersion() const {
        const auto host = host_.lock();
        return host ? host->operatingSystemMajorVersion() : 15;
    }

private:
    const std::weak_ptr<ContentFilterHost> host_;
};

// The packet provider the platform drives; refers to its host weakly.
class NEFilterPacketProvider {
public:
    explicit NEFilterPacketProvider(const std::shared_ptr<ContentFilterHost>& host) : host_(host) {}
    virtual ~NEFilterPacketProvider() = default;
    NEFilterPacketProvider(const NEFilterPacketProvider&) = delete;
    NEFilterPacketProvider& operator=(const NEFilterPacketProvider&) = delete;

    virtual void startFilter(NEFilterStartCompletion completion) = 0;
    virtual void stopFilter(NEProviderStopReason reason, NEFilterStopCompletion completion) = 0;

    void setPacketHandler(std::optional<NEFilterPacketHandler> handler) {
        if (const auto host = host_.lock()) host->setPacketHandler(std::move(handler));
    }
    std::shared_ptr<NEFilterPacketSwitch> packetSwitch() {
        const auto host = host_.lock();
        return host ? host->packetSwitch() : nullptr;
    }
    void forgetLearnedVerdicts() {
        if (const auto host = host_.lock()) host->forgetLearnedVerdicts();
    }

private:
    const std::weak_ptr<ContentFilterHost> host_;
};

// Makes the process's providers when the platform asks for them.
struct NEProviderFactories {
    std::function<std::shared_ptr<NEFilterDataProvider>(std::shared_ptr<ContentFilterHost>)> makeDataProvider;
    std::function<std::shared_ptr<NEFilterPacketProvider>(std::shared_ptr<ContentFilterHost>)> makePacketProvider;
};

// A backend able to run providers on its own (a real content filter).
class ContentFilterBackend {
public:
    virtual ~ContentFilterBackend() = default;
    virtual void run(NEProviderFactories factories) = 0;
    // Stops both providers (each stop completes) before returning.
    virtual void stopProviders(NEProviderStopReason reason) = 0;
};

// Hands the process to a content-filter backend, which from then on creates
// and drives the providers at will. A process with no backend passes none:
// no provider is ever started.
class NEProvider {
public:
    static void startSystemExtensionMode(const std::shared_ptr<ContentFilterBackend>& backend,
                                         NEProviderFactories factories);
};

}  // namespace lodestar
