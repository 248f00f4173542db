#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "endpoint/endpoint_sensor.h"
#include "platform/code_signing/code_signing.h"
#include "platform/dispatch/dispatch.h"
#include "platform/xpc/xpc.h"

namespace lodestar {

inline constexpr const char* endpointServiceName = "com.lanternworks.lodestar.endpoint.observer";
inline constexpr const char* snapshotSelector = "snapshotAfter:withReply:";

// The exported protocol LodestarObserverService: one method taking a cursor.
NSXPCInterface lodestarObserverServiceInterface();

// The endpoint observer's service: the listener's delegate, and one Session
// per admitted connection. Every poll runs on the main queue.
class EndpointService : public NSXPCListenerDelegate, public std::enable_shared_from_this<EndpointService> {
public:
    class Session final : public NSXPCExportedObject, public std::enable_shared_from_this<Session> {
    public:
        Session(std::shared_ptr<EndpointSensor> sensor, std::shared_ptr<MainQueue> mainQueue, std::uint32_t userID);

        void handleCall(const std::string& selector, XPCArgument argument, XPCReply reply) override;
        // Answers later, on the main queue: a start attempt, then one page
        // for this session's user, encoded as JSON.
        void snapshotAfter(std::uint64_t cursor, XPCReply reply);

        std::uint32_t userID() const { return userID_; }

    private:
        const std::shared_ptr<EndpointSensor> sensor_;
        const std::shared_ptr<MainQueue> mainQueue_;
        const std::uint32_t userID_;
        // Reused for every reply; touched only on the main queue.
        std::string encoder_;
    };

    EndpointService(std::shared_ptr<EndpointSensor> sensor, std::shared_ptr<NSXPCListener> listener,
                    std::shared_ptr<MainQueue> mainQueue, std::shared_ptr<CodeSigning> codeSigning);

    // Establishes this program's team identity and opens the listener to the
    // controlling app of that team. False (and the listener left closed)
    // when there is no identity.
    bool exposeService();
    // After a failed exposeService: whether the identity was refused (as
    // opposed to the listener failing to open), and the listener's reason.
    bool identityRefused() const { return identityRefused_; }

    bool listenerShouldAcceptNewConnection(NSXPCListener& listener,
                                           const std::shared_ptr<NSXPCConnection>& connection) override;

private:
    const std::shared_ptr<EndpointSensor> sensor_;
    const std::shared_ptr<NSXPCListener> listener_;
    const std::shared_ptr<MainQueue> mainQueue_;
    const std::shared_ptr<CodeSigning> codeSigning_;
    bool identityRefused_ = false;
};

}  // namespace lodestar
