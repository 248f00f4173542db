#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/code_signing/code_signing.h"
#include "platform/code_signing/code_signing_objects.h"
#include "platform/code_signing/hashing_allowance.h"
#include "platform/xpc/xpc.h"

namespace lodestar::testing {

// Code signing that answers from a script: whether this program's
// signature is valid and what its signing information says.
class FakeCodeSigning final : public CodeSigning {
public:
    // Atomic: tests change them while a listener's thread checks peers.
    std::atomic<OSStatus> validity{errSecSuccess};
    // What looking up a peer by its audit token answers.
    std::atomic<OSStatus> guest{errSecCSNoSuchCode};
    SecSigningInformation information{"/opt/lodestar/observer", "com.lanternworks.lodestar.endpoint", "ABCDE12345", {}, {}};

    struct Code final : SecCode {};
    struct StaticCode final : SecStaticCode {};

    OSStatus SecCodeCopySelf(SecCSFlags, SecCodeRef* self) override {
        *self = std::make_shared<Code>();
        return errSecSuccess;
    }
    // How often a peer's code was looked up.
    std::atomic<int> guestLookups{0};

    OSStatus SecCodeCopyGuestWithAttributes(const SecCodeRef&, const SecGuestAttributes&, SecCSFlags,
                                            SecCodeRef*) override {
        ++guestLookups;
        return guest;
    }
    OSStatus SecCodeCopyStaticCode(const SecCodeRef&, SecCSFlags, SecStaticCodeRef* code) override {
        *code = std::make_shared<StaticCode>();
        return errSecSuccess;
    }
    OSStatus SecStaticCodeCreateWithPath(const std::string&, SecCSFlags, SecStaticCodeRef*) override {
        return errSecCSUnimplemented;
    }
    OSStatus SecCodeCopySigningInformation(const SecStaticCodeRef&, SecCSFlags,
                                           SecSigningInformation* out) override {
        *out = information;
        return errSecSuccess;
    }
    // Content each validity check hashes, asked of the thread's hashing
    // allowance as real code signing does; 0 hashes nothing.
    std::atomic<std::uint64_t> hashedBytesPerCheck{0};
    std::atomic<int> hashChecksRefused{0};

    OSStatus SecCodeCheckValidity(const SecCodeRef&, SecCSFlags, const SecRequirementRef&) override {
        if (hashedBytesPerCheck != 0 && !mayHash(hashedBytesPerCheck)) {
            ++hashChecksRefused;
            return errSecCSInternalError;
        }
        return validity;
    }
    OSStatus SecStaticCodeCheckValidity(const SecStaticCodeRef&, SecCSFlags, const SecRequirementRef&) override {
        return validity;
    }
};

// A listener that records how it was configured.
class FakeListener final : public NSXPCListener {
public:
    explicit FakeListener(std::string name) : name_(std::move(name)) {}
    std::string requirement;
    std::weak_ptr<NSXPCListenerDelegate> delegate;
    bool resumed = false;
    bool invalidated = false;
    bool opens = true;  // whether resume succeeds

    bool setConnectionCodeSigningRequirement(const std::string& text) override {
        requirement = text;
        return true;
    }
    void setDelegate(std::shared_ptr<NSXPCListenerDelegate> d) override { delegate = d; }
    bool resume() override { return resumed = opens; }
    std::string failureReason() const override { return opens ? "" : "address in use"; }
    void invalidate() override { invalidated = true; }
    const std::string& serviceName() const override { return name_; }

private:
    std::string name_;
};

// A connection from a peer running as a given user.
class FakeConnection final : public NSXPCConnection {
public:
    explicit FakeConnection(std::uint32_t euid) : euid_(euid) {}
    NSXPCInterface interface;
    std::shared_ptr<NSXPCExportedObject> object;
    bool resumed = false;

    void setExportedInterface(NSXPCInterface i) override { interface = std::move(i); }
    void setExportedObject(std::shared_ptr<NSXPCExportedObject> o) override { object = std::move(o); }
    std::uint32_t effectiveUserIdentifier() const override { return euid_; }
    audit_token_t auditToken() const override { return makeAuditToken(1234, 1, euid_); }
    std::optional<ProcessSubject> processSubject() const override { return ProcessSubject{1234, 4321, euid_}; }
    void resume() override { resumed = true; }
    void invalidate() override {}

private:
    std::uint32_t euid_;
};

}  // namespace lodestar::testing
