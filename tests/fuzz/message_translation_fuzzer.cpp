// Kernel messages built from the fuzzer's bytes: any event type, any field,
// strings of any length and content, missing pointers. Translation never
// crashes, and what it builds is written as JSON that reads back the same.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <iterator>
#include <string>

#include "core/json_reader.h"
#include "core/json_writer.h"
#include "endpoint/message_translation.h"
#include "platform/endpoint_security/endpoint_security.h"
#include "platform/system/precondition.h"

namespace {

using namespace lodestar;

// Hands out the fuzzer's bytes as numbers and strings; zeros once used up.
class Input {
public:
    // The bytes are not copied, so they must outlive this object.
    Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    template <typename T>
    T number() {
        // The value starts as zero and only the bytes still there are copied over it: with 0x01
        // 0x02 left, a 32-bit number reads as 0x0201 on a little-endian machine. memcpy also
        // allows for an offset that is not aligned for T.
        T value{};
        const std::size_t count = std::min(sizeof value, size_ - offset_);
        std::memcpy(&value, data_ + offset_, count);
        offset_ += count;
        return value;
    }
    bool flag() { return (number<std::uint8_t>() & 1) != 0; }
    // Up to 8 KiB, so paths run past the 4096-byte limit.
    es_string_token_t token() {
        const std::size_t length = std::min<std::size_t>(number<std::uint16_t>() % 8192, size_ - offset_);
        // The token points into a string kept by this object and not into the input, so it is
        // valid only as long as the Input is.
        const std::string& stored = strings_.emplace_back(reinterpret_cast<const char*>(data_ + offset_), length);
        offset_ += length;
        return {stored.size(), stored.data()};
    }
    es_file_t* file() {
        // About one file in eight is missing. Once the bytes are used up, number gives 0 and each
        // further file is missing too.
        if (number<std::uint8_t>() % 8 == 0) return nullptr;
        // Braces evaluate from left to right, so the path is read before the flag and the same
        // input builds the same file each time.
        return &files_.emplace_back(es_file_t{token(), flag()});
    }
    es_process_t* process() {
        // A missing process is rarer, one in sixteen, as it takes all of its fields with it.
        // Used-up input gives a missing process here as well.
        if (number<std::uint8_t>() % 16 == 0) return nullptr;
        es_process_t p{};
        for (auto& value : p.audit_token.val) value = number<std::uint32_t>();
        for (auto& value : p.parent_audit_token.val) value = number<std::uint32_t>();
        p.ppid = number<std::int32_t>();
        p.codesigning_flags = number<std::uint32_t>();
        p.is_platform_binary = flag();
        for (auto& byte : p.cdhash) byte = number<std::uint8_t>();
        p.signing_id = token();
        p.team_id = token();
        p.executable = file();
        // The finished copy is stored, and its address stays good while more processes are added.
        return &processes_.emplace_back(p);
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t offset_ = 0;
    // These are deques because adding at the end leaves existing elements where they are. In a
    // vector, growth would move them and leave dangling the pointers already handed out.
    std::deque<std::string> strings_;
    std::deque<es_file_t> files_;
    std::deque<es_process_t> processes_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The message holds bare pointers into this object, so it has to live until translation is
    // done.
    Input input(data, size);
    es_message_t message{};
    message.version = input.number<std::uint32_t>() % 8;
    // Read as signed, so times before 1970 occur too.
    message.time.tv_sec = input.number<std::int32_t>();
    message.time.tv_nsec = input.number<std::uint32_t>() % 1'000'000'000;
    message.mach_time = input.number<std::uint64_t>();
    message.seq_num = input.number<std::uint64_t>();
    message.global_seq_num = input.number<std::uint64_t>();
    message.action_type = ES_ACTION_TYPE_NOTIFY;
    static constexpr es_event_type_t types[] = {
        ES_EVENT_TYPE_NOTIFY_EXEC,   ES_EVENT_TYPE_NOTIFY_FORK,   ES_EVENT_TYPE_NOTIFY_EXIT,
        ES_EVENT_TYPE_NOTIFY_CREATE, ES_EVENT_TYPE_NOTIFY_CLOSE,  ES_EVENT_TYPE_NOTIFY_RENAME,
        ES_EVENT_TYPE_NOTIFY_UNLINK, static_cast<es_event_type_t>(0),  // a type nobody subscribed to
    };
    // The eight entries are picked by remainder: a byte of 15 leaves 7, the last one.
    message.event_type = types[input.number<std::uint8_t>() % std::size(types)];
    message.process = input.process();
    // The parameter is auto& so that one lambda can fill the destination of both create and
    // rename. The type is set together with the member it stands for, so the two always agree,
    // though the file in either form may be missing.
    const auto destination = [&input](es_destination_type_t& type, auto& union_) {
        type = input.flag() ? ES_DESTINATION_TYPE_NEW_PATH : ES_DESTINATION_TYPE_EXISTING_FILE;
        if (type == ES_DESTINATION_TYPE_NEW_PATH) {
            union_.new_path.dir = input.file();
            union_.new_path.filename = input.token();
        } else {
            union_.existing_file = input.file();
        }
    };
    // Only the member that belongs to the event type is filled; for the unknown type the event
    // stays zeroed.
    switch (message.event_type) {
        case ES_EVENT_TYPE_NOTIFY_EXEC: message.event.exec.target = input.process(); break;
        case ES_EVENT_TYPE_NOTIFY_FORK: message.event.fork.child = input.process(); break;
        case ES_EVENT_TYPE_NOTIFY_EXIT: message.event.exit.stat = input.number<int>(); break;
        case ES_EVENT_TYPE_NOTIFY_CREATE:
            destination(message.event.create.destination_type, message.event.create.destination);
            break;
        case ES_EVENT_TYPE_NOTIFY_CLOSE:
            message.event.close.modified = input.flag();
            message.event.close.target = input.file();
            break;
        case ES_EVENT_TYPE_NOTIFY_RENAME:
            message.event.rename.source = input.file();
            destination(message.event.rename.destination_type, message.event.rename.destination);
            break;
        case ES_EVENT_TYPE_NOTIFY_UNLINK: message.event.unlink.target = input.file(); break;
        default: break;
    }
    const auto event = translateMessage(message);
    // Translation may decline a message, and then there is nothing to check.
    if (!event) return 0;
    const std::string encoded = encodeJson(*event);
    const auto decoded = decodeJson<ObservationEvent>(encoded);
    precondition(decoded.ok(), "a translated event is written as readable JSON");
    // The two texts are compared here, not the events, so a difference counts only if it shows in
    // the JSON.
    precondition(encodeJson(decoded.value()) == encoded, "a translated event reads back the same");
    return 0;
}
