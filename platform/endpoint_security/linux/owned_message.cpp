/*
 * Builds the structs a message points at and keeps them in its own deques. A deque does not move
 * its elements when it grows at the end, so earlier pointers stay good, even into short strings
 * stored inside the string object. They last as long as the OwnedMessage does.
 */
#include "platform/endpoint_security/linux/owned_message.h"

#include <algorithm>

namespace lodestar {

es_string_token_t OwnedMessage::token(std::string text) {
    const std::string& stored = strings.emplace_back(std::move(text));
    return {stored.size(), stored.data()};
}

es_file_t* OwnedMessage::file(std::string path, bool truncated) {
    if (path.size() > esPathByteLimit) {
        // Counts bytes, so a multi-byte character can be split.
        path.resize(esPathByteLimit);
        truncated = true;
    }
    return &files.emplace_back(es_file_t{token(std::move(path)), truncated});
}

es_process_t* OwnedMessage::process(const ProcessEntry& entry) {
    es_process_t p{};
    p.audit_token = entry.token;
    p.parent_audit_token = entry.parentToken;
    p.ppid = entry.ppid;
    p.codesigning_flags = entry.signing.flags;
    p.is_platform_binary = entry.signing.platformBinary;
    std::copy(entry.signing.cdhash.begin(), entry.signing.cdhash.end(), p.cdhash);
    p.signing_id = token(entry.signing.signingID);
    p.team_id = token(entry.signing.teamID);
    p.executable = file(entry.executable, entry.executableTruncated);
    return &processes.emplace_back(p);
}

}  // namespace lodestar
