#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/date.h"
#include "platform/uuid.h"

namespace lodestar {

class JsonWriter;

// Primitive overloads, declared ahead so that member() finds them for types
// without an associated namespace; records add their own in their headers.
void writeJson(JsonWriter& w, std::string_view v);
void writeJson(JsonWriter& w, const std::string& v);
void writeJson(JsonWriter& w, bool v);
void writeJson(JsonWriter& w, std::uint64_t v);
void writeJson(JsonWriter& w, std::int64_t v);
void writeJson(JsonWriter& w, std::uint32_t v);
void writeJson(JsonWriter& w, std::int32_t v);
void writeJson(JsonWriter& w, Date v);
void writeJson(JsonWriter& w, const Uuid& v);

// Streaming JSON writer for the wire format: compact, members in the order
// they are written, "/" escaped as "\/", integers exact, dates as seconds
// since 2001, UUIDs upper-case. Builds no document tree. Strings that are
// not well-formed UTF-8 are written with U+FFFD in place of each bad sequence
// so the output is always valid JSON.
class JsonWriter {
public:
    explicit JsonWriter(std::string& out) : out_(out) {}

    void beginObject();
    void endObject();
    void beginArray();
    void endArray();
    // Member names are the records' own identifiers and are written as given.
    void key(std::string_view name);

    void value(std::string_view text);
    void value(const char* text) { value(std::string_view(text)); }
    void value(const std::string& text) { value(std::string_view(text)); }
    void value(bool flag);
    void value(std::uint64_t number);
    void value(std::int64_t number);
    void value(std::uint32_t number) { value(static_cast<std::uint64_t>(number)); }
    void value(std::int32_t number) { value(static_cast<std::int64_t>(number)); }
    void value(Date date);
    void value(const Uuid& uuid);

    template <typename T>
    void member(std::string_view name, const T& v) {
        key(name);
        writeJson(*this, v);
    }
    // Absent optionals are omitted, never written as null.
    template <typename T>
    void member(std::string_view name, const std::optional<T>& v) {
        if (v) member(name, *v);
    }
    template <typename T>
    void member(std::string_view name, const std::vector<T>& items) {
        key(name);
        beginArray();
        for (const T& item : items) writeJson(*this, item);
        endArray();
    }

private:
    void separate() {
        if (needComma_) out_.push_back(',');
    }
    void writeEscaped(std::string_view text);

    std::string& out_;
    bool needComma_ = false;
};

inline void writeJson(JsonWriter& w, std::string_view v) { w.value(v); }
inline void writeJson(JsonWriter& w, const std::string& v) { w.value(std::string_view(v)); }
inline void writeJson(JsonWriter& w, bool v) { w.value(v); }
inline void writeJson(JsonWriter& w, std::uint64_t v) { w.value(v); }
inline void writeJson(JsonWriter& w, std::int64_t v) { w.value(v); }
inline void writeJson(JsonWriter& w, std::uint32_t v) { w.value(v); }
inline void writeJson(JsonWriter& w, std::int32_t v) { w.value(v); }
inline void writeJson(JsonWriter& w, Date v) { w.value(v); }
inline void writeJson(JsonWriter& w, const Uuid& v) { w.value(v); }

// Encodes a record (anything with a writeJson overload) as one JSON document.
template <typename T>
std::string encodeJson(const T& record) {
    std::string out;
    JsonWriter writer(out);
    writeJson(writer, record);
    return out;
}

// Appends the encoding to an existing buffer, so a caller can reuse its capacity.
template <typename T>
void encodeJsonInto(std::string& out, const T& record) {
    JsonWriter writer(out);
    writeJson(writer, record);
}

}  // namespace lodestar
