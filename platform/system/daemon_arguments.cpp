/*
 * Turns a daemon's command line into an exit status, or no value to start; arguments after the
 * first are ignored.
 */
#include "platform/system/daemon_arguments.h"

#include <iostream>

namespace lodestar {

std::optional<int> answerDaemonArguments(int argc, char** argv, std::string_view usage) {
    if (argc <= 1) return std::nullopt;
    const std::string_view first(argv[1]);
    const bool help = first == "--help" || first == "-h";
    (help ? std::cout : std::cerr) << usage;
    return help ? 0 : 2;
}

}  // namespace lodestar
