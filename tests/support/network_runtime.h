#pragma once

// Builders and fixtures for the network extension's runtime: a stub source
// resolver keyed by token, scripted code signing for identity resolution, an
// Info dictionary, and a service with the simulated content filter running
// both providers.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "network/network_data_provider.h"
#include "network/network_packet_provider.h"
#include "network/network_service.h"
#include "network/source_identity.h"
#include "platform/code_signing/code_signing_objects.h"
#include "platform/content_filter/simulated/simulated_content_filter.h"
#include "platform/content_filter/simulated/socket_flow_builder.h"
#include "platform/system/clock.h"
#include "tests/support/fake_ipc.h"
#include "tests/support/network_builders.h"

namespace lodestar::testing {

// The defaults match the user and pid version that makeAppSource fills in, so token and source
// describe the same process. The bytes serve as the table's key, so a flow must carry exactly the
// token that was added.
inline std::string tokenOf(std::int32_t pid, std::uint32_t userID = 501, std::uint32_t pidVersion = 31) {
    return auditTokenBytes(makeAuditToken(pid, pidVersion, userID));
}

// Answers resolveSource from a table of tokens, registering verified
// sources with a signing identifier as subjects when given an engine, as
// the real resolution does. Thread-safe.
class StubSourceResolver {
public:
    void add(const std::string& token, NetworkSource source) {
        std::lock_guard guard(lock_);
        sources_[token] = std::move(source);
    }
    // The returned function points at this stub and does not own it, so the stub must live longer
    // than any provider holding the function. Sources added later are found too, since the table
    // is read at each call.
    SourceResolver resolver() {
        return [this](const std::optional<std::string>& token, NetworkPolicyEngine* engine) {
            return resolve(token, engine);
        };
    }
    // A missing token and an unknown one both give no source. The entry is copied out under the
    // lock, and the lock is released before the engine is called, so no engine lock is ever taken
    // inside this one.
    std::optional<NetworkSource> resolve(const std::optional<std::string>& token, NetworkPolicyEngine* engine) {
        if (!token) return std::nullopt;
        std::optional<NetworkSource> source;
        {
            std::lock_guard guard(lock_);
            const auto found = sources_.find(*token);
            if (found == sources_.end()) return std::nullopt;
            source = found->second;
        }
        // A source that is unverified or has no signing identifier is still returned, only without
        // a subject, and so is one the engine declines to register. The subject id goes on the
        // copy, never into the table, so every lookup registers again.
        if (engine != nullptr && source->signatureVerified && source->signingID) {
            if (auto subject = engine->registerSubject(*source, requirementFor(*source->signingID))) {
                source->policySubjectID = subject->id;
            }
        }
        return source;
    }

private:
    std::mutex lock_;
    std::map<std::string, NetworkSource> sources_;
};

// An Info dictionary with the given version and service name.
inline InfoValue makeInfoDictionary(std::string version, std::string serviceName) {
    InfoValue extension;
    extension.kind = InfoValue::Kind::dictionary;
    extension.entries.push_back({"NEMachServiceName", InfoValue{InfoValue::Kind::text, std::move(serviceName), {}}});
    InfoValue info;
    info.kind = InfoValue::Kind::dictionary;
    info.entries.push_back({"CFBundleVersion", InfoValue{InfoValue::Kind::text, std::move(version), {}}});
    info.entries.push_back({"NetworkExtension", std::move(extension)});
    return info;
}

inline constexpr const char* testTeam = "ABCDE12345";
// The prefix is the same team that makeAppSource gives its sources.
inline const std::string testServiceName = std::string(testTeam) + ".com.lanternworks.lodestar.network.observer.1.0";

// A network service on a fake listener, with the simulated content filter
// ready to start its providers. Sources: alice's mail app (token of pid
// 812), its helper process (pid 813), bob's mail app (pid 900).
struct NetworkRuntime {
    // The service gets this same clock, so policyView and change judge time exactly as the service
    // does.
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(Date{800'000'000.0}, 1'000'000'000);
    std::shared_ptr<FakeCodeSigning> codeSigning = std::make_shared<FakeCodeSigning>();
    // Null until the service asks for a listener; a further request replaces it with the newest
    // one.
    std::shared_ptr<FakeListener> listener;
    // Read anew through the environment at each request, so a test can change or clear it after
    // construction.
    std::optional<InfoValue> info = makeInfoDictionary("1.0", testServiceName);
    StubSourceResolver sources;
    std::shared_ptr<NetworkService> service;
    std::shared_ptr<SimulatedContentFilter> filter = std::make_shared<SimulatedContentFilter>(15);

    static constexpr std::uint32_t alice = 501;
    static constexpr std::uint32_t bob = 502;
    // The pids here must agree with the sources added in the constructor: 812 is the default of
    // makeAppSource, while 813 and 900 are set there by hand.
    const std::string aliceApp = tokenOf(812, alice);
    const std::string aliceHelper = tokenOf(813, alice);
    const std::string bobApp = tokenOf(900, bob);

    // Status notes the service gave, in order.
    std::shared_ptr<CapturingLogSink> log = std::make_shared<CapturingLogSink>();
    std::mutex notesLock;
    std::vector<std::optional<std::string>> statusNotes;

    // With an authority, an account's rule changes are put to it.
    explicit NetworkRuntime(std::shared_ptr<Authority> authority = nullptr) {
        NetworkServiceEnvironment environment;
        environment.authority = std::move(authority);
        environment.logSink = log;
        environment.noteStatus = [this](std::optional<std::string> note) {
            std::lock_guard guard(notesLock);
            statusNotes.push_back(std::move(note));
        };
        environment.clock = clock;
        environment.codeSigning = codeSigning;
        environment.makeListener = [this](const std::string& name) {
            listener = std::make_shared<FakeListener>(name);
            return listener;
        };
        environment.infoDictionary = [this] { return info; };
        service = std::make_shared<NetworkService>(environment);

        NetworkSource mail = makeAppSource(alice, "com.example.mail");
        sources.add(aliceApp, mail);
        NetworkSource helper = mail;
        helper.pid = 813;
        helper.executable = "/usr/libexec/mailhelper";
        helper.signingID = "com.example.mailhelper";
        sources.add(aliceHelper, helper);
        NetworkSource bobMail = makeAppSource(bob, "com.example.mail");
        bobMail.pid = 900;
        sources.add(bobApp, bobMail);

        NEProviderFactories factories;
        factories.makeDataProvider = [this](std::shared_ptr<ContentFilterHost> host) {
            return std::make_shared<NetworkDataProvider>(std::move(host), service, sources.resolver());
        };
        factories.makePacketProvider = [this](std::shared_ptr<ContentFilterHost> host) {
            return std::make_shared<NetworkPacketProvider>(std::move(host), service);
        };
        NEProvider::startSystemExtensionMode(filter, std::move(factories));
    }

    // Both providers started and their settings in force.
    void startBoth() {
        filter->startDataProvider();
        filter->startPacketProvider();
    }
    // Null when the filter has no data provider or holds one of another type.
    std::shared_ptr<NetworkDataProvider> dataProvider() const {
        return std::dynamic_pointer_cast<NetworkDataProvider>(filter->dataProvider());
    }
    NetworkObservationSnapshot page(std::uint32_t userID, std::uint64_t after = 0) const {
        return service->journal()->snapshot(after, userID, networkSnapshotPageLimit);
    }
    NetworkPolicySnapshot policyView(std::uint32_t userID) const {
        // The lock is held until the snapshot is complete and released on return.
        const auto held = service->policy()->lock();
        return service->policy()->snapshot(held, userID, clock->now());
    }
    // The subject a signing identity was registered under, as its flows show it.
    Uuid subjectOf(std::uint32_t userID, const std::string& signingID) const {
        // Works only once a flow of that identity has been recorded, and looks at the first page
        // alone. Without a match the test is marked failed but runs on with a default id.
        for (const auto& event : page(userID).events) {
            if (event.source.signingID == signingID && event.source.policySubjectID) return *event.source.policySubjectID;
        }
        ADD_FAILURE() << "no subject " << signingID << " for user " << userID;
        return {};
    }
    // Applies a request as the control queue would, including re-evaluation.
    NetworkPolicyReply change(std::uint32_t userID, NetworkPolicyRequest::Action action,
                              std::optional<Uuid> subject = std::nullopt,
                              std::optional<NetworkAppBlock> block = std::nullopt) {
        // Built on a view taken just now, so revision and session are current and the request
        // expires ten seconds ahead. The view's lock is already released when applyRequest runs.
        NetworkPolicyRequest request = makeRequest(policyView(userID), action, clock->now());
        request.subjectID = subject;
        request.block = block;
        const NetworkPolicyReply reply = service->policy()->applyRequest(request, userID, clock->now());
        if (reply.accepted) {
            // A refused request changes nothing to re-evaluate, and the service may have no
            // updater at the moment.
            if (const auto updater = service->flowUpdater()) (*updater)();
        }
        return reply;
    }
    NEFilterSocketFlowRef flowFrom(const std::string& token,
                                   NETrafficDirection direction = NETrafficDirection::outbound) const {
        // One token stands for both app and process, so the flow has no separate helper behind it.
        return SocketFlowBuilder().appToken(token).processToken(token).direction(direction).build();
    }
};

}  // namespace lodestar::testing
