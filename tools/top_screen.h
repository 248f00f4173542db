#pragma once

#include <functional>
#include <string>

#include "tools/app_row_order.h"

namespace lodestar {

struct TopOptions {
    std::function<std::string()> endpointService;
    std::function<std::string()> networkService;
    AppColumn sort = AppColumn::minuteBytesOut;
    bool ascending = false;
};

// The keys, as `?` and `top --help` list them.
extern const char* const topKeysHelp;

// Runs the full-screen live view until the person quits or a SIGINT,
// SIGTERM or SIGHUP arrives; the terminal is left as it was found, also
// when the process dies of a fatal signal. Returns the exit status: 0, or
// 2 when the terminal cannot be driven.
int runTop(const TopOptions& options);

}  // namespace lodestar
