#pragma once

// The console's option checks and the filter options the following
// commands share.

#include <charconv>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <CLI/CLI.hpp>

#include "tools/event_filter.h"

namespace lodestar {

// Digits only, within 64 bits: the converter would otherwise wrap "-1" and
// saturate larger numbers.
CLI::Validator wholeNumberCheck(std::string what);
// Only after wholeNumberCheck passed.
std::uint64_t wholeNumber(const std::string& text);
// A finite number of seconds, read whole: "nan", "inf", a number beyond a
// double and trailing text are usage errors, never sent.
std::optional<double> secondsFromText(std::string_view text);
// A user id, or the name of a user of this host.
std::optional<std::uint32_t> userFromText(const std::string& text);
// A check that valid holds, saying message and the text otherwise.
CLI::Validator textCheck(std::function<bool(const std::string&)> valid, std::string message);
// The filter options of endpoint, network and all, for what the command prints.
void addFilterOptions(CLI::App* command, EventFilter& filter, EventFilterScope scope);

// A number of type T, read whole and not negative.
template <typename T>
std::optional<T> numberFromText(const std::string& text) {
    T value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    if constexpr (std::is_signed_v<T>) {
        if (value < 0) return std::nullopt;
    }
    return value;
}

// An option's values, each added to `into`.
inline auto appendTo(std::vector<std::string>& into) {
    return [&into](const std::vector<std::string>& values) { into.insert(into.end(), values.begin(), values.end()); };
}

}  // namespace lodestar
