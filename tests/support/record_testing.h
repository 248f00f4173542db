#pragma once

// Shared checks for the JSON records: golden files and round trips.

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "core/json_reader.h"
#include "core/json_writer.h"

namespace lodestar::testing {

// A golden file under tests/<directory>/golden/, without its final newlines.
inline std::string golden(const std::string& directory, const std::string& name) {
    std::ifstream file(std::string(LODESTAR_TEST_DATA_DIR) + "/" + directory + "/golden/" + name);
    std::stringstream content;
    content << file.rdbuf();
    std::string text = content.str();
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

template <typename T>
void expectRoundTrip(const T& value) {
    const std::string encoded = encodeJson(value);
    const auto decoded = decodeJson<T>(encoded);
    ASSERT_TRUE(decoded.ok()) << decoded.error() << "\n" << encoded;
    EXPECT_EQ(decoded.value(), value) << encoded;
}

// The member names of a JSON object.
inline std::set<std::string> keysOf(const std::string& json) {
    std::set<std::string> keys;
    const JsonValue parsed = JsonValue::parse(json);
    for (const auto& [key, value] : parsed.items()) keys.insert(key);
    return keys;
}

}  // namespace lodestar::testing
