#include "platform/system/precondition.h"

#include <cstdio>
#include <cstdlib>

namespace lodestar {

void preconditionFailure(const char* message, std::source_location where) {
    std::fprintf(stderr, "lodestar: precondition failed: %s (%s:%u)\n", message, where.file_name(),
                 static_cast<unsigned>(where.line()));
    std::fflush(stderr);
    std::abort();
}

}  // namespace lodestar
