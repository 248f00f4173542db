/*
 * Prints the broken contract and its place to stderr, then aborts, so callers never regain
 * control.
 */
#include "platform/system/precondition.h"

#include <cstdio>
#include <cstdlib>

namespace lodestar {

void preconditionFailure(const char* message, SourcePlace where) {
    std::fprintf(stderr, "lodestar: precondition failed: %s (%s:%u)\n", message, where.file, where.line);
    std::fflush(stderr);
    std::abort();
}

}  // namespace lodestar
