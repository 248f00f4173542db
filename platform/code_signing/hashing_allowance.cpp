/*
 * A per-thread pointer tracks the innermost scope's allowance, and mayHash charges that one alone.
 */
#include "platform/code_signing/hashing_allowance.h"

namespace lodestar {

namespace {
thread_local HashingAllowance* currentAllowance = nullptr;
}

HashingAllowanceScope::HashingAllowanceScope(HashingAllowance& allowance) : previous_(currentAllowance) {
    currentAllowance = &allowance;
}

// Scopes must end in reverse order on their creating thread, or currentAllowance is left stale.
HashingAllowanceScope::~HashingAllowanceScope() { currentAllowance = previous_; }

bool mayHash(std::uint64_t bytes) { return currentAllowance == nullptr || currentAllowance->take(bytes); }

}  // namespace lodestar
