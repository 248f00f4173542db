#pragma once

#include <memory>

#include "platform/system/unified_log.h"

namespace lodestar {

// syslog(3), as "lodestar" in the daemon facility; subsystem and category
// go in front of each line, since syslog has no fields for them.
std::shared_ptr<LogSink> makeSyslogSink();

// The syslog priority of a level (the journal takes the same numbers).
int syslogPriority(LogLevel level);

}  // namespace lodestar
