#pragma once

// Local IPC: a listener bound to a service name that admits only peers whose
// code satisfies its code-signing requirement, and connections that carry
// asynchronous calls (a selector and one argument) answered by byte strings.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/system/audit_token.h"
#include "platform/system/process_subject.h"

namespace lodestar {

// The one argument of a call: a 64-bit cursor or a byte string.
struct XPCArgument {
    enum class Kind : std::uint8_t { cursor = 0, data = 1 };
    Kind kind = Kind::cursor;
    std::uint64_t cursor = 0;
    std::string data;

    friend bool operator==(const XPCArgument&, const XPCArgument&) = default;
};

// Answers a call exactly once, from any thread. A reply to a connection that
// has closed goes nowhere.
using XPCReply = std::function<void(std::string data)>;

// The methods a connection's exported object answers, with the argument each takes.
struct NSXPCInterface {
    std::string protocolName;
    std::map<std::string, XPCArgument::Kind> selectors;

    friend bool operator==(const NSXPCInterface&, const NSXPCInterface&) = default;
};

// The object a connection hands calls to; they arrive on the connection's
// own thread, one at a time, and may be answered later from anywhere.
class NSXPCExportedObject {
public:
    virtual ~NSXPCExportedObject() = default;
    virtual void handleCall(const std::string& selector, XPCArgument argument, XPCReply reply) = 0;
};

class NSXPCConnection {
public:
    virtual ~NSXPCConnection() = default;
    virtual void setExportedInterface(NSXPCInterface interface) = 0;
    virtual void setExportedObject(std::shared_ptr<NSXPCExportedObject> object) = 0;
    // The peer's effective user id, from the kernel's credentials of the socket.
    virtual std::uint32_t effectiveUserIdentifier() const = 0;
    virtual audit_token_t auditToken() const = 0;
    // The peer as an authority names it, pinned when it was admitted; none
    // when the transport cannot say.
    virtual std::optional<ProcessSubject> processSubject() const { return std::nullopt; }
    // Starts reading calls.
    virtual void resume() = 0;
    // Ends the connection; pending replies go nowhere.
    virtual void invalidate() = 0;
};

class NSXPCListener;

class NSXPCListenerDelegate {
public:
    virtual ~NSXPCListenerDelegate() = default;
    // Called only for peers that satisfied the listener's requirement, on a
    // thread of the listener's; calls for different peers may overlap.
    virtual bool listenerShouldAcceptNewConnection(NSXPCListener& listener,
                                                   const std::shared_ptr<NSXPCConnection>& connection) = 0;
};

class NSXPCListener {
public:
    virtual ~NSXPCListener() = default;
    // False when the text does not compile; the listener then stays closed.
    virtual bool setConnectionCodeSigningRequirement(const std::string& requirement) = 0;
    virtual void setDelegate(std::shared_ptr<NSXPCListenerDelegate> delegate) = 0;
    // Starts accepting. A listener without a requirement and a delegate admits nobody.
    virtual bool resume() = 0;
    // Why the last resume failed, for the operator.
    virtual std::string failureReason() const { return {}; }
    virtual void invalidate() = 0;
    virtual const std::string& serviceName() const = 0;
};

}  // namespace lodestar
