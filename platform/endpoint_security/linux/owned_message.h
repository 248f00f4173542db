#pragma once

#include <deque>
#include <string>
#include <vector>

#include "platform/endpoint_security/endpoint_security.h"
#include "platform/endpoint_security/linux/process_table.h"

namespace lodestar {

// One message and everything it points at, so it can wait in a queue or be
// built in place and handed over at once.
struct OwnedMessage {
    es_message_t message{};
    std::deque<std::string> strings;
    std::deque<es_file_t> files;
    std::deque<es_process_t> processes;
    std::vector<std::string> targets;  // for selection

    es_string_token_t token(std::string text);
    // Cut to esPathByteLimit bytes, and flagged when it was cut here or
    // already (truncated).
    es_file_t* file(std::string path, bool truncated = false);
    es_process_t* process(const ProcessEntry& entry);
};

}  // namespace lodestar
