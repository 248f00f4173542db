#pragma once

namespace lodestar {

// Where a contract was broken. std::source_location needs a compiler
// builtin that clang 14 (the fuzzers' compiler) lacks; these builtins
// exist in both compilers.
struct SourcePlace {
    const char* file;
    unsigned line;

    static constexpr SourcePlace current(const char* file = __builtin_FILE(), unsigned line = __builtin_LINE()) {
        return {file, line};
    }
};

// Stops the process with a message naming the broken contract. Programming
// errors only: run-time conditions are reported as values instead. Active in
// release builds too.
[[noreturn]] void preconditionFailure(const char* message, SourcePlace where = SourcePlace::current());

inline void precondition(bool condition, const char* message, SourcePlace where = SourcePlace::current()) {
    if (!condition) [[unlikely]] {
        preconditionFailure(message, where);
    }
}

}  // namespace lodestar
