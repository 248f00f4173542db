/*
 * Converts parsed JSON values to strings, Booleans, dates, UUIDs and integers with strict type
 * checks. The JSON type is tested before extraction, since the library's get would otherwise throw
 * or convert, and a mismatch is reported through error and a false return. The integer template in
 * the header calls readInteger for sign and magnitude, then builds its own type from them.
 */
#include "core/json_reader.h"

namespace lodestar {

bool readJson(const JsonValue& json, std::string& out, std::string& error) {
    if (!json.is_string()) {
        error = "expected a string";
        return false;
    }
    out = json.get_ref<const std::string&>();
    return true;
}

bool readJson(const JsonValue& json, bool& out, std::string& error) {
    if (!json.is_boolean()) {
        error = "expected a Boolean";
        return false;
    }
    out = json.get<bool>();
    return true;
}

bool readJson(const JsonValue& json, Date& out, std::string& error) {
    if (!json.is_number()) {
        error = "expected a number";
        return false;
    }
    out = Date{json.get<double>()};
    return true;
}

bool readJson(const JsonValue& json, Uuid& out, std::string& error) {
    if (!json.is_string()) {
        error = "expected a string";
        return false;
    }
    const std::optional<Uuid> uuid = Uuid::parse(json.get_ref<const std::string&>());
    if (!uuid) {
        error = "expected a UUID";
        return false;
    }
    out = *uuid;
    return true;
}

namespace json_detail {

bool readInteger(const JsonValue& json, std::int64_t min, std::uint64_t max, bool& negative, std::uint64_t& magnitude,
                 std::string& error) {
    // |min| as unsigned, without overflowing on INT64_MIN.
    const std::uint64_t minMagnitude = min < 0 ? static_cast<std::uint64_t>(-(min + 1)) + 1 : 0;
    // Tested first because is_number_integer is also true for unsigned values, and those above
    // INT64_MAX do not fit the signed branch.
    if (json.is_number_unsigned()) {
        negative = false;
        magnitude = json.get<std::uint64_t>();
    } else if (json.is_number_integer()) {
        const std::int64_t value = json.get<std::int64_t>();
        negative = value < 0;
        // Adding 1 before negating avoids overflow: -5 becomes 4 + 1 = 5, and INT64_MIN becomes
        // 9223372036854775807 + 1.
        magnitude = negative ? static_cast<std::uint64_t>(-(value + 1)) + 1 : static_cast<std::uint64_t>(value);
    } else if (json.is_number_float()) {
        constexpr double exactLimit = 9007199254740992.0;  // 2^53
        const double value = json.get<double>();
        if (!std::isfinite(value) || std::trunc(value) != value) {
            error = "expected an integer";
            return false;
        }
        if (std::fabs(value) > exactLimit) {
            error = "integer out of range";
            return false;
        }
        negative = value < 0;
        magnitude = static_cast<std::uint64_t>(std::fabs(value));
        if (magnitude == 0) negative = false;
    } else {
        error = "expected an integer";
        return false;
    }
    // For an 8-bit signed type the limits are 128 and 127, so -128 passes and 128 fails; for an
    // unsigned type minMagnitude is 0, so -1 fails.
    if (negative ? magnitude > minMagnitude : magnitude > max) {
        error = "integer out of range";
        return false;
    }
    return true;
}

}  // namespace json_detail

}  // namespace lodestar
