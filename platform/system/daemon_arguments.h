#pragma once

#include <optional>
#include <string_view>

namespace lodestar {

// The observers take no arguments: --help (or -h) prints usage and ends with
// status 0, anything else prints it on standard error and ends with 2.
// Nothing when there are no arguments and the daemon should start.
std::optional<int> answerDaemonArguments(int argc, char** argv, std::string_view usage);

}  // namespace lodestar
