#pragma once

// The kernel security event client the endpoint observer is written
// against: the calls it makes, their results, and the message structures
// delivered to its handler, with only the fields the observer reads. Numeric
// values the observer relies on (event types, client results) are fixed;
// the others are this layer's own.

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>

#include "platform/system/audit_token.h"
#include "platform/endpoint_security/startup_location_table.h"

namespace lodestar {

// Client handle; each backend derives its own.
struct es_client_t {
    virtual ~es_client_t() = default;
};

enum es_event_type_t : std::uint32_t {
    ES_EVENT_TYPE_NOTIFY_EXEC = 9,
    ES_EVENT_TYPE_NOTIFY_FORK = 11,
    ES_EVENT_TYPE_NOTIFY_CLOSE = 12,
    ES_EVENT_TYPE_NOTIFY_CREATE = 13,
    ES_EVENT_TYPE_NOTIFY_EXIT = 15,
    ES_EVENT_TYPE_NOTIFY_RENAME = 25,
    ES_EVENT_TYPE_NOTIFY_UNLINK = 32,
};

enum es_new_client_result_t : std::uint32_t {
    ES_NEW_CLIENT_RESULT_SUCCESS = 0,
    ES_NEW_CLIENT_RESULT_ERR_INVALID_ARGUMENT = 1,
    ES_NEW_CLIENT_RESULT_ERR_INTERNAL = 2,
    ES_NEW_CLIENT_RESULT_ERR_NOT_ENTITLED = 3,
    ES_NEW_CLIENT_RESULT_ERR_NOT_PERMITTED = 4,
    ES_NEW_CLIENT_RESULT_ERR_NOT_PRIVILEGED = 5,
    ES_NEW_CLIENT_RESULT_ERR_TOO_MANY_CLIENTS = 6,
};

enum es_return_t : std::uint32_t { ES_RETURN_SUCCESS = 0, ES_RETURN_ERROR = 1 };

enum es_mute_path_type_t : std::uint32_t {
    ES_MUTE_PATH_TYPE_PREFIX = 0,
    ES_MUTE_PATH_TYPE_LITERAL = 1,
    ES_MUTE_PATH_TYPE_TARGET_PREFIX = 2,
    ES_MUTE_PATH_TYPE_TARGET_LITERAL = 3,
};

enum es_mute_inversion_type_t : std::uint32_t {
    ES_MUTE_INVERSION_TYPE_PROCESS = 0,
    ES_MUTE_INVERSION_TYPE_PATH = 1,
    ES_MUTE_INVERSION_TYPE_TARGET_PATH = 2,
};

enum es_mute_inverted_return_t : std::uint32_t {
    ES_MUTE_INVERTED = 0,
    ES_MUTE_NOT_INVERTED = 1,
    ES_MUTE_INVERTED_ERROR = 2,
};

enum es_action_type_t : std::uint32_t { ES_ACTION_TYPE_AUTH = 0, ES_ACTION_TYPE_NOTIFY = 1 };
enum es_result_type_t : std::uint32_t { ES_RESULT_TYPE_AUTH = 0, ES_RESULT_TYPE_FLAGS = 1 };
enum es_auth_result_t : std::uint32_t { ES_AUTH_RESULT_ALLOW = 0, ES_AUTH_RESULT_DENY = 1 };
enum es_destination_type_t : std::uint32_t {
    ES_DESTINATION_TYPE_EXISTING_FILE = 0,
    ES_DESTINATION_TYPE_NEW_PATH = 1,
};

// A length and bytes; not terminated.
struct es_string_token_t {
    std::size_t length;
    const char* data;
};

// A path of at most esPathByteLimit bytes; a longer one is cut there and
// path_truncated set.
inline constexpr std::size_t esPathByteLimit = 4096;
struct es_file_t {
    es_string_token_t path;
    bool path_truncated;
};

struct es_process_t {
    audit_token_t audit_token;
    std::int32_t ppid;
    std::uint32_t codesigning_flags;
    bool is_platform_binary;
    std::uint8_t cdhash[20];
    es_string_token_t signing_id;
    es_string_token_t team_id;
    es_file_t* executable;
    audit_token_t parent_audit_token;  // meaningful from message version 4
};

struct es_event_exec_t {
    es_process_t* target;
};
struct es_event_fork_t {
    es_process_t* child;
};
struct es_event_exit_t {
    int stat;
};
struct es_new_path_t {
    es_file_t* dir;
    es_string_token_t filename;
};
struct es_event_create_t {
    es_destination_type_t destination_type;
    union {
        es_file_t* existing_file;
        es_new_path_t new_path;
    } destination;
};
struct es_event_close_t {
    bool modified;
    es_file_t* target;
};
struct es_event_rename_t {
    es_file_t* source;
    es_destination_type_t destination_type;
    union {
        es_file_t* existing_file;
        es_new_path_t new_path;
    } destination;
};
struct es_event_unlink_t {
    es_file_t* target;
};

union es_events_t {
    es_event_exec_t exec;
    es_event_fork_t fork;
    es_event_exit_t exit;
    es_event_create_t create;
    es_event_close_t close;
    es_event_rename_t rename;
    es_event_unlink_t unlink;
};

struct es_result_t {
    es_result_type_t result_type;
    union {
        es_auth_result_t auth;
        std::uint32_t flags;
    } result;
};

struct es_message_t {
    std::uint32_t version;
    std::timespec time;       // wall clock
    std::uint64_t mach_time;  // mach_absolute_time ticks
    es_process_t* process;
    std::uint64_t seq_num;  // per event type, from version 2
    es_action_type_t action_type;
    union {
        es_result_t notify;
    } action;
    es_event_type_t event_type;
    es_events_t event;
    std::uint64_t global_seq_num;  // from version 4
};

// Runs on the client's own serial delivery queue, one message at a time;
// the message and its tokens are valid only during the call.
using es_handler_block_t = std::function<void(es_client_t*, const es_message_t*)>;

// The client library. One implementation per backend; the observer holds it
// by reference so tests can substitute the simulated one.
class EndpointSecurity {
public:
    virtual ~EndpointSecurity() = default;

    virtual es_new_client_result_t es_new_client(es_client_t** client, es_handler_block_t handler) = 0;
    virtual es_return_t es_subscribe(es_client_t* client, const es_event_type_t* events, std::uint32_t count) = 0;
    virtual es_return_t es_delete_client(es_client_t* client) = 0;
    virtual es_return_t es_unmute_all_target_paths(es_client_t* client) = 0;
    virtual es_return_t es_mute_path_events(es_client_t* client, const char* path, es_mute_path_type_t type,
                                            const es_event_type_t* events, std::size_t count) = 0;
    virtual es_return_t es_invert_muting(es_client_t* client, es_mute_inversion_type_t type) = 0;
    virtual es_mute_inverted_return_t es_muting_inverted(es_client_t* client, es_mute_inversion_type_t type) = 0;

    // The startup locations of the system this client runs on, when it has
    // its own; nothing means the observer's own table.
    virtual std::shared_ptr<const StartupLocationTable> startupLocations() const { return nullptr; }
};

// This machine's kernel event client.
std::shared_ptr<EndpointSecurity> systemEndpointSecurity();

}  // namespace lodestar
