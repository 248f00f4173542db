#include "platform/code_signing/acting_program.h"

namespace lodestar {

namespace {
thread_local const ActingProgram* boundProgram = nullptr;
}  // namespace

ActingProgramScope::ActingProgramScope(const ActingProgram* program) : previous_(boundProgram) {
    boundProgram = program;
}

ActingProgramScope::~ActingProgramScope() { boundProgram = previous_; }

const ActingProgram* ActingProgramScope::find(std::int32_t pid, std::uint32_t pidVersion) {
    const ActingProgram* program = boundProgram;
    if (program == nullptr || program->pid != pid || program->pidVersion != pidVersion) return nullptr;
    return program;
}

}  // namespace lodestar
