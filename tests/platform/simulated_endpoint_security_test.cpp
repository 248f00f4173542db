/*
 * Tests the simulated Endpoint Security client. The fixture creates one client whose handler
 * counts messages; each test subscribes, mutes or deletes, then offers made-up messages to
 * deliver(), whose result says whether the client takes them. The count is compared after drain(),
 * or after the client is deleted, because handling may lag behind delivery.
 */
#include <atomic>
#include <memory>

#include <gtest/gtest.h>

#include "platform/endpoint_security/simulated/simulated_endpoint_security.h"

namespace lodestar {
namespace {

class SimulatedClient : public ::testing::Test {
protected:
    SimulatedEndpointSecurity es;
    es_client_t* client = nullptr;
    std::atomic<int> handled{0};

    void SetUp() override {
        // A failed ASSERT in SetUp keeps the test body from running, so the tests can use client
        // without checking it.
        ASSERT_EQ(es.es_new_client(&client, [this](es_client_t*, const es_message_t*) { ++handled; }),
                  ES_NEW_CLIENT_RESULT_SUCCESS);
        ASSERT_NE(client, nullptr);
    }
    void subscribe(std::initializer_list<es_event_type_t> types) {
        const std::vector<es_event_type_t> list(types);
        ASSERT_EQ(es.es_subscribe(client, list.data(), static_cast<std::uint32_t>(list.size())), ES_RETURN_SUCCESS);
    }
};

TEST_F(SimulatedClient, DeliversOnlySubscribedTypes) {
    ProcessSpec p;
    // Refused because nothing is subscribed yet; the same message is taken after the subscription.
    EXPECT_FALSE(es.deliver(makeExitMessage(p, 0)));
    subscribe({ES_EVENT_TYPE_NOTIFY_EXIT});
    EXPECT_TRUE(es.deliver(makeExitMessage(p, 0)));
    EXPECT_FALSE(es.deliver(makeForkMessage(p, p)));
    es.drain();
    EXPECT_EQ(handled.load(), 1);
}

TEST_F(SimulatedClient, MutingAndItsInversionSelectByTargetPath) {
    subscribe({ES_EVENT_TYPE_NOTIFY_UNLINK, ES_EVENT_TYPE_NOTIFY_RENAME, ES_EVENT_TYPE_NOTIFY_FORK});
    const es_event_type_t file[] = {ES_EVENT_TYPE_NOTIFY_UNLINK, ES_EVENT_TYPE_NOTIFY_RENAME};
    ASSERT_EQ(es.es_mute_path_events(client, "/muted/", ES_MUTE_PATH_TYPE_TARGET_PREFIX, file, 2), ES_RETURN_SUCCESS);
    ProcessSpec p;
    EXPECT_FALSE(es.deliver(makeUnlinkMessage(p, "/muted/a")));
    EXPECT_TRUE(es.deliver(makeUnlinkMessage(p, "/other/a")));
    EXPECT_TRUE(es.deliver(makeRenameMessage(p, "/muted/a", "/other/a")));  // not every target is muted

    ASSERT_EQ(es.es_invert_muting(client, ES_MUTE_INVERSION_TYPE_TARGET_PATH), ES_RETURN_SUCCESS);
    EXPECT_EQ(es.es_muting_inverted(client, ES_MUTE_INVERSION_TYPE_TARGET_PATH), ES_MUTE_INVERTED);
    EXPECT_TRUE(es.deliver(makeUnlinkMessage(p, "/muted/a")));
    EXPECT_FALSE(es.deliver(makeUnlinkMessage(p, "/other/a")));
    // The new path comes as a folder and a name, which together make /muted/b. That lies under the
    // registered prefix, so the inverted muting lets the message through although its source
    // doesn't match.
    EXPECT_TRUE(es.deliver(makeRenameNewPathMessage(p, "/other/a", "/muted", "b")));
    EXPECT_TRUE(es.deliver(makeForkMessage(p, p)));  // no target: never muted

    ASSERT_EQ(es.es_unmute_all_target_paths(client), ES_RETURN_SUCCESS);
    EXPECT_FALSE(es.deliver(makeUnlinkMessage(p, "/muted/a")));  // inverted with nothing registered
    es.drain();
    // The five are the unlink and rename taken before the inversion, and the unlink, rename and
    // fork taken after it.
    EXPECT_EQ(handled.load(), 5);
}

TEST_F(SimulatedClient, DeleteStopsTheHandler) {
    subscribe({ES_EVENT_TYPE_NOTIFY_EXIT});
    ProcessSpec p;
    // No drain follows, so the deletion may meet messages still waiting. The test doesn't expect
    // all 50 to be handled, only that the count stands still once es_delete_client has returned.
    for (int i = 0; i < 50; ++i) es.deliver(makeExitMessage(p, 0));
    ASSERT_EQ(es.es_delete_client(client), ES_RETURN_SUCCESS);
    const int atDelete = handled.load();
    EXPECT_FALSE(es.deliver(makeExitMessage(p, 0)));
    EXPECT_EQ(handled.load(), atDelete);
    EXPECT_FALSE(es.hasLiveClient());
    EXPECT_EQ(es.es_delete_client(client), ES_RETURN_ERROR);
}

}  // namespace
}  // namespace lodestar
