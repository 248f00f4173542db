#pragma once

// How much content the calling thread may hash for the work at hand. A
// caller that verifies code on behalf of someone else (the IPC listener
// admitting a peer) sets one for the duration, so the bytes hashed for one
// user can be budgeted; code signing asks it before hashing content and
// treats a refusal as "cannot be checked now" (never remembered as a
// verdict on the file). Without a scope, hashing is not bounded.

#include <cstdint>

namespace lodestar {

class HashingAllowance {
public:
    virtual ~HashingAllowance() = default;
    // True, and the bytes counted against the allowance, when they may be
    // hashed now.
    virtual bool take(std::uint64_t bytes) = 0;
};

// Installs an allowance for the current thread until destroyed; scopes nest.
class HashingAllowanceScope {
public:
    explicit HashingAllowanceScope(HashingAllowance& allowance);
    ~HashingAllowanceScope();
    HashingAllowanceScope(const HashingAllowanceScope&) = delete;
    HashingAllowanceScope& operator=(const HashingAllowanceScope&) = delete;

private:
    HashingAllowance* previous_;
};

// Whether the current thread may hash the bytes now: true when no scope is set.
bool mayHash(std::uint64_t bytes);

}  // namespace lodestar
