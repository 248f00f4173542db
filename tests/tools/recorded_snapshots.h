#pragma once

// The recorded snapshots under tests/tools/fixtures, decoded.
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "core/json_reader.h"
#include "core/observation_journal.h"
#include "network/network_records.h"

namespace lodestar::testing {

inline std::string fixtureText(const std::string& name) {
    std::ifstream file(std::string(LODESTAR_TEST_DATA_DIR) + "/tools/fixtures/" + name);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

template <typename Snapshot>
Snapshot recordedSnapshot(const std::string& name) {
    const auto decoded = decodeJson<Snapshot>(fixtureText(name));
    EXPECT_TRUE(decoded.ok()) << name << ": " << decoded.error();
    return decoded.ok() ? decoded.value() : Snapshot{};
}

// The snapshot's "now": the flows and events are recorded relative to it.
inline constexpr Date recordedNow{787000000.0};

}  // namespace lodestar::testing
