#pragma once

#include <source_location>

namespace lodestar {

// Stops the process with a message naming the broken contract. Programming
// errors only: run-time conditions are reported as values instead. Active in
// release builds too.
[[noreturn]] void preconditionFailure(const char* message,
                                      std::source_location where = std::source_location::current());

inline void precondition(bool condition, const char* message,
                         std::source_location where = std::source_location::current()) {
    if (!condition) [[unlikely]] {
        preconditionFailure(message, where);
    }
}

}  // namespace lodestar
