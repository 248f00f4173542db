#pragma once

#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/system/date.h"
#include "platform/system/uuid.h"

namespace lodestar {

// A parsed document. The reader rules live in the readJson overloads below,
// not in the library: it only tokenises, checks UTF-8 and builds the tree.
using JsonValue = nlohmann::json;

// The outcome of a decode: a value, or the reason there is none.
template <typename T>
class Decoded {
public:
    static Decoded success(T value) { return Decoded(std::move(value), {}); }
    static Decoded failure(std::string error) { return Decoded(std::nullopt, std::move(error)); }

    bool ok() const { return value_.has_value(); }
    explicit operator bool() const { return ok(); }
    const T& value() const& { return *value_; }
    T&& value() && { return std::move(*value_); }
    const std::string& error() const { return error_; }

private:
    Decoded(std::optional<T> value, std::string error) : value_(std::move(value)), error_(std::move(error)) {}
    std::optional<T> value_;
    std::string error_;
};

// Primitive readers. Each returns false and sets error when the value does
// not satisfy the reading rules; out is then unspecified.
bool readJson(const JsonValue& json, std::string& out, std::string& error);
bool readJson(const JsonValue& json, bool& out, std::string& error);
bool readJson(const JsonValue& json, Date& out, std::string& error);
bool readJson(const JsonValue& json, Uuid& out, std::string& error);

namespace json_detail {
// Integers must fit their type exactly: a fraction, a negative value for an
// unsigned type or a value out of range fails. An integral number written
// with a fraction part or exponent is accepted while it is exactly
// representable (|v| <= 2^53).
bool readInteger(const JsonValue& json, std::int64_t min, std::uint64_t max, bool& negative, std::uint64_t& magnitude,
                 std::string& error);
}  // namespace json_detail

template <std::integral T>
    requires(!std::same_as<T, bool>)
bool readJson(const JsonValue& json, T& out, std::string& error) {
    bool negative = false;
    std::uint64_t magnitude = 0;
    if (!json_detail::readInteger(json, static_cast<std::int64_t>(std::numeric_limits<T>::min()),
                                  static_cast<std::uint64_t>(std::numeric_limits<T>::max()), negative, magnitude,
                                  error)) {
        return false;
    }
    if (negative) {
        // magnitude <= |min| was checked; -(magnitude) computed without overflow.
        out = static_cast<T>(-static_cast<std::int64_t>(magnitude - 1) - 1);
    } else {
        out = static_cast<T>(magnitude);
    }
    return true;
}

// Enumerations are their raw strings, matched exactly. Each enumeration
// provides parseRawString(std::string_view, E&) -> bool beside its type.
template <typename E>
    requires std::is_enum_v<E>
bool readJson(const JsonValue& json, E& out, std::string& error) {
    if (!json.is_string()) {
        error = "expected a string";
        return false;
    }
    const std::string& text = json.get_ref<const std::string&>();
    if (!parseRawString(text, out)) {
        error = "unknown value \"" + text + "\"";
        return false;
    }
    return true;
}

template <typename T>
bool readJson(const JsonValue& json, std::vector<T>& out, std::string& error) {
    if (!json.is_array()) {
        error = "expected an array";
        return false;
    }
    out.clear();
    out.reserve(json.size());
    for (std::size_t i = 0; i < json.size(); ++i) {
        T item{};
        if (!readJson(json[i], item, error)) {
            error = "[" + std::to_string(i) + "]: " + error;
            return false;
        }
        out.push_back(std::move(item));
    }
    return true;
}

// Reads the members of one object by the reading rules: a required member
// that is missing or null fails; an optional one that is missing or null is
// absent; members nobody asks for are ignored. The first failure is kept.
class JsonObjectReader {
public:
    JsonObjectReader(const JsonValue& json, std::string& error) : json_(json), error_(error) {
        if (!json_.is_object()) fail("expected an object");
    }

    template <typename T>
    void required(const char* name, T& out) {
        if (failed_) return;
        const auto member = json_.find(name);
        if (member == json_.end() || member->is_null()) {
            fail(std::string("missing member \"") + name + "\"");
            return;
        }
        read(name, *member, out);
    }

    template <typename T>
    void optional(const char* name, std::optional<T>& out) {
        out.reset();
        if (failed_) return;
        const auto member = json_.find(name);
        if (member == json_.end() || member->is_null()) return;
        T value{};
        if (read(name, *member, value)) out = std::move(value);
    }

    bool ok() const { return !failed_; }

private:
    template <typename T>
    bool read(const char* name, const JsonValue& member, T& out) {
        std::string inner;
        if (readJson(member, out, inner)) return true;
        fail(std::string(name) + ": " + inner);
        return false;
    }
    void fail(std::string message) {
        failed_ = true;
        error_ = std::move(message);
    }

    const JsonValue& json_;
    std::string& error_;
    bool failed_ = false;
};

// Parses bytes and decodes one record. Malformed JSON, ill-formed UTF-8 and
// every broken reading rule come back as a failure; nothing is thrown.
template <typename T>
Decoded<T> decodeJson(std::string_view bytes) {
    try {
        const JsonValue json = JsonValue::parse(bytes.begin(), bytes.end(), nullptr, /*allow_exceptions=*/false);
        if (json.is_discarded()) return Decoded<T>::failure("malformed JSON");
        T value{};
        std::string error;
        if (!readJson(json, value, error)) return Decoded<T>::failure(std::move(error));
        return Decoded<T>::success(std::move(value));
    } catch (const std::exception& exception) {
        return Decoded<T>::failure(std::string("could not read JSON: ") + exception.what());
    }
}

}  // namespace lodestar
