#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "platform/endpoint_security/endpoint_security.h"

namespace lodestar {

// The identity of a process in a built message.
struct ProcessSpec {
    std::int32_t pid = 501;
    std::uint32_t pidVersion = 3;
    std::int32_t ppid = 1;
    std::uint32_t parentPIDVersion = 1;
    std::uint32_t euid = 501;
    std::string executable = "/bin/zsh";
    bool pathTruncated = false;
    std::string signingID = "com.example.zsh";
    std::string teamID;
    std::array<std::uint8_t, 20> cdhash{};
    std::uint32_t codesigningFlags = 0x2000'0001;
    bool platformBinary = true;
};

// One message and everything it points at. The message is valid for as long
// as this object lives; it cannot be copied, since the message points into it.
class BuiltMessage {
public:
    BuiltMessage();
    BuiltMessage(const BuiltMessage&) = delete;
    BuiltMessage& operator=(const BuiltMessage&) = delete;

    es_message_t& message() { return message_; }
    const es_message_t* get() const { return &message_; }

    // Storage for what the message points at.
    es_string_token_t token(std::string text);
    es_file_t* file(std::string path, bool truncated = false);
    es_process_t* process(const ProcessSpec& spec);

private:
    es_message_t message_{};
    std::deque<std::string> strings_;
    std::deque<es_file_t> files_;
    std::deque<es_process_t> processes_;
};

using MessagePointer = std::shared_ptr<BuiltMessage>;

// Realistic notification messages, version 4, stamped with a fixed wall and
// kernel time; tests change what their scenario is about through message().
MessagePointer makeExecMessage(const ProcessSpec& actor, const ProcessSpec& target);
MessagePointer makeForkMessage(const ProcessSpec& parent, const ProcessSpec& child);
MessagePointer makeExitMessage(const ProcessSpec& actor, int stat);
MessagePointer makeCreateMessage(const ProcessSpec& actor, const std::string& existingPath);
MessagePointer makeCreateNewPathMessage(const ProcessSpec& actor, const std::string& directory,
                                        const std::string& name);
MessagePointer makeCloseMessage(const ProcessSpec& actor, const std::string& path, bool modified);
MessagePointer makeRenameMessage(const ProcessSpec& actor, const std::string& source,
                                 const std::string& existingDestination);
MessagePointer makeRenameNewPathMessage(const ProcessSpec& actor, const std::string& source,
                                        const std::string& directory, const std::string& name);
MessagePointer makeUnlinkMessage(const ProcessSpec& actor, const std::string& path);

// The paths a message's event targets (none for fork and exit); a new path
// is its directory, "/" and its name.
std::vector<std::string> messageTargetPaths(const es_message_t& message);

}  // namespace lodestar
