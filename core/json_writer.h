#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/system/date.h"
#include "platform/system/uuid.h"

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
//
// It appends to the caller's string, growing it in large steps and writing
// through a raw pointer; the string holds exactly the document once finish()
// has run (the destructor runs it too).
class JsonWriter {
public:
    explicit JsonWriter(std::string& out) : out_(out), length_(out.size()) {}
    ~JsonWriter() { finish(); }
    JsonWriter(const JsonWriter&) = delete;
    JsonWriter& operator=(const JsonWriter&) = delete;

    void finish() { out_.resize(length_); }

    void beginObject() { punctuate('{'); }
    void endObject() { close('}'); }
    void beginArray() { punctuate('['); }
    void endArray() { close(']'); }
    // Member names are the records' own identifiers and are written as given.
    void key(std::string_view name) {
        char* o = reserve(name.size() + 4);
        if (needComma_) *o++ = ',';
        *o++ = '"';
        std::memcpy(o, name.data(), name.size());
        o += name.size();
        *o++ = '"';
        *o++ = ':';
        commit(o);
        needComma_ = false;
    }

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
    // Room for n more bytes (plus a separating comma) at the write position.
    char* reserve(std::size_t n) {
        if (out_.size() - length_ < n + 1) grow(n + 1);
        return out_.data() + length_;
    }
    void commit(char* end) { length_ = static_cast<std::size_t>(end - out_.data()); }
    void grow(std::size_t n);
    void writeEscaped(std::string_view text);
    void punctuate(char c) {
        char* o = reserve(1);
        if (needComma_) *o++ = ',';
        *o++ = c;
        commit(o);
        needComma_ = false;
    }
    void close(char c) {
        char* o = reserve(1);
        *o++ = c;
        commit(o);
        needComma_ = true;
    }
    // Starts a value: the separating comma if one is due.
    char* beginValue(std::size_t n) {
        char* o = reserve(n);
        if (needComma_) *o++ = ',';
        needComma_ = true;
        return o;
    }

    std::string& out_;
    std::size_t length_;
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
    writer.finish();
    return out;
}

// Appends the encoding to an existing buffer, so a caller can reuse its capacity.
template <typename T>
void encodeJsonInto(std::string& out, const T& record) {
    JsonWriter writer(out);
    writeJson(writer, record);
    writer.finish();
}

}  // namespace lodestar
