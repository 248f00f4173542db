/*
 * Checks a bounded list that keeps flows in arrival order, drops the oldest entry once it is full,
 * and takes out the entries a predicate picks. The tests give flows plain numbers and compare what
 * is left through flowsOf, so both the content and the order must match.
 */
#include <vector>

#include <gtest/gtest.h>

#include "network/network_retained_flows.h"

namespace lodestar {
namespace {

using Direction = NetworkFlowDirection;

std::vector<int> flowsOf(const NetworkRetainedFlows<int>& list) {
    std::vector<int> flows;
    for (const auto& entry : list.entries()) flows.push_back(entry.flow);
    return flows;
}

TEST(NetworkRetainedFlows, AtCapacityTheOldestGivesWay) {
    NetworkRetainedFlows<int> list(3);
    const Uuid subject = Uuid::random();
    for (int flow = 1; flow <= 4; ++flow) list.append(flow, subject, Direction::outgoing);
    EXPECT_EQ(flowsOf(list), (std::vector<int>{2, 3, 4}));
}

TEST(NetworkRetainedFlows, RemoveBlockedAsksOncePerEntryInOrderAndKeepsTheRestInOrder) {
    NetworkRetainedFlows<int> list(5);
    const Uuid a = Uuid::random();
    const Uuid b = Uuid::random();
    list.append(1, a, Direction::incoming);
    list.append(2, b, Direction::incoming);
    list.append(3, a, Direction::outgoing);
    list.append(4, a, Direction::incoming);
    list.append(5, b, Direction::outgoing);

    // Records the predicate's calls: an entry asked about twice, skipped or visited out of order
    // would change this list.
    std::vector<int> asked;
    const auto removed = list.removeBlocked([&](const auto& entry) {
        asked.push_back(entry.flow);
        return entry.subjectID == a && entry.direction == Direction::incoming;
    });
    EXPECT_EQ(asked, (std::vector<int>{1, 2, 3, 4, 5}));
    EXPECT_EQ(removed, (std::vector<int>{1, 4}));
    EXPECT_EQ(flowsOf(list), (std::vector<int>{2, 3, 5}));

    // Eviction still takes the oldest survivor.
    list.append(6, a, Direction::outgoing);
    // Flows 2, 3 and 5 fill three of five places, so 6 and 7 still fit and 8 pushes out flow 2.
    list.append(7, a, Direction::outgoing);
    list.append(8, a, Direction::outgoing);
    EXPECT_EQ(flowsOf(list), (std::vector<int>{3, 5, 6, 7, 8}));
}

TEST(NetworkRetainedFlowsDeathTest, ACapacityBelowOneIsAProgrammingError) {
    EXPECT_DEATH(NetworkRetainedFlows<int>(0), "capacity");
}

}  // namespace
}  // namespace lodestar
