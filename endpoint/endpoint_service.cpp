/*
 * Serves pages of the observation journal over XPC. exposeService puts a code signing requirement
 * on the listener before opening it, and each accepted connection then gets its own Session
 * holding the peer's effective user ID. A Session's polls hop to the main queue, where the sensor
 * gets its start attempt and the journal page is encoded, so neither the sensor nor the reply
 * buffer needs a lock.
 */
#include "endpoint/endpoint_service.h"

#include <utility>

#include "core/json_writer.h"
#include "signing/signing_identity.h"

namespace lodestar {

NSXPCInterface lodestarObserverServiceInterface() {
    return NSXPCInterface{"LodestarObserverService", {{snapshotSelector, XPCArgument::Kind::cursor}}};
}

EndpointService::Session::Session(std::shared_ptr<EndpointSensor> sensor, std::shared_ptr<MainQueue> mainQueue,
                                  std::uint32_t userID)
    : sensor_(std::move(sensor)), mainQueue_(std::move(mainQueue)), userID_(userID) {}

void EndpointService::Session::handleCall(const std::string& selector, XPCArgument argument, XPCReply reply) {
    // The connection admits only the interface's selectors; anything else is answered empty.
    if (selector != snapshotSelector || argument.kind != XPCArgument::Kind::cursor) {
        reply({});
        return;
    }
    snapshotAfter(argument.cursor, std::move(reply));
}

void EndpointService::Session::snapshotAfter(std::uint64_t cursor, XPCReply reply) {
    // Holding self keeps the Session and its buffer alive until the block has run, even if the
    // connection is gone by then.
    mainQueue_->async([self = shared_from_this(), cursor, reply = std::move(reply)] {
        self->sensor_->start();
        // The user ID comes from the connection, not from the call, so a client cannot ask for
        // another user's page.
        const ObservationSnapshot snapshot = self->sensor_->journal()->snapshot(cursor, self->userID_, snapshotPageLimit);
        // The writer cannot fail on these records; an empty reply would mean the poll failed.
        self->encoder_.clear();
        encodeJsonInto(self->encoder_, snapshot);
        reply(self->encoder_);
    });
}

EndpointService::EndpointService(std::shared_ptr<EndpointSensor> sensor, std::shared_ptr<NSXPCListener> listener,
                                 std::shared_ptr<MainQueue> mainQueue, std::shared_ptr<CodeSigning> codeSigning)
    : sensor_(std::move(sensor)),
      listener_(std::move(listener)),
      mainQueue_(std::move(mainQueue)),
      codeSigning_(std::move(codeSigning)) {}

bool EndpointService::exposeService() {
    // Set first so that both early returns below count as a refused identity. It is cleared once a
    // requirement exists, so a later false means the listener failed.
    identityRefused_ = true;
    const std::optional<std::string> team = ownTeamIdentifier(*codeSigning_);
    if (!team) return false;
    const std::optional<std::string> requirement = clientRequirement(controllingAppIdentifier, *team);
    if (!requirement) return false;
    identityRefused_ = false;
    if (!listener_->setConnectionCodeSigningRequirement(*requirement)) return false;
    // The delegate must be in place before resume, since connections can arrive from then on.
    listener_->setDelegate(shared_from_this());
    return listener_->resume();
}

bool EndpointService::listenerShouldAcceptNewConnection(NSXPCListener&,
                                                        const std::shared_ptr<NSXPCConnection>& connection) {
    connection->setExportedInterface(lodestarObserverServiceInterface());
    connection->setExportedObject(
        std::make_shared<Session>(sensor_, mainQueue_, connection->effectiveUserIdentifier()));
    connection->resume();
    return true;
}

}  // namespace lodestar
