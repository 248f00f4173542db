/*
 * Keeps the scopes open on a thread as a stack linked through previous_, with a thread-local
 * pointer to the innermost one. A constructor pushes, a destructor pops, and the static look-ups
 * consult the top alone.
 */
#include "platform/code_signing/acting_program.h"

namespace lodestar {

namespace {
thread_local ActingProgramScope* boundScope = nullptr;
}  // namespace

ActingProgramScope::ActingProgramScope(const ActingProgram* program, const ProgramRunners* runners)
    : program_(program), runners_(runners), previous_(boundScope) {
    boundScope = this;
}

ActingProgramScope::~ActingProgramScope() { boundScope = previous_; }

const ActingProgram* ActingProgramScope::find(std::int32_t pid, std::uint32_t pidVersion) {
    const ActingProgramScope* scope = boundScope;
    if (scope == nullptr) return nullptr;
    const ActingProgram* program = scope->program_;
    // Outer scopes are not searched: an inner scope holding null or another process hides a
    // matching program bound further out.
    if (program == nullptr || program->pid != pid || program->pidVersion != pidVersion) return nullptr;
    return program;
}

const ProgramRunners* ActingProgramScope::runnersOf(std::int32_t pid, std::uint32_t pidVersion) {
    return find(pid, pidVersion) != nullptr ? boundScope->runners_ : nullptr;
}

void ActingProgramScope::noteUnreachable(std::int32_t pid, std::uint32_t pidVersion) {
    if (find(pid, pidVersion) != nullptr) boundScope->reached_ = false;
}

}  // namespace lodestar
