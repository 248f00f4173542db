#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/xpc/linux/unix_socket_xpc.h"
#include "platform/xpc/xpc_client.h"
#include "platform/xpc/xpc_frame.h"
#include "tests/support/fake_ipc.h"
#include "tests/support/temporary_directory.h"

namespace lodestar {
namespace {

using namespace std::chrono_literals;

constexpr const char* serviceName = "com.lanternworks.lodestar.test.echo";

// Answers "echo:" with its data and "count:" with the cursor as text; holds
// "later:" calls until the test releases them, in whatever order it likes.
class EchoObject final : public NSXPCExportedObject {
public:
    void handleCall(const std::string& selector, XPCArgument argument, XPCReply reply) override {
        if (selector == "echo:") {
            reply(argument.data);
        } else if (selector == "count:") {
            reply(std::to_string(argument.cursor));
        } else {
            std::lock_guard guard(lock);
            held.push_back({argument.cursor, std::move(reply)});
        }
    }
    std::mutex lock;
    std::vector<std::pair<std::uint64_t, XPCReply>> held;
};

class EchoDelegate final : public NSXPCListenerDelegate {
public:
    bool listenerShouldAcceptNewConnection(NSXPCListener&, const std::shared_ptr<NSXPCConnection>& connection) override {
        std::lock_guard guard(lock);
        ++accepted;
        peerUser = connection->effectiveUserIdentifier();
        connection->setExportedInterface(NSXPCInterface{"Echo",
                                                        {{"echo:", XPCArgument::Kind::data},
                                                         {"count:", XPCArgument::Kind::cursor},
                                                         {"later:", XPCArgument::Kind::cursor}}});
        connection->setExportedObject(object);
        connection->resume();
        return true;
    }
    std::shared_ptr<EchoObject> object = std::make_shared<EchoObject>();
    std::mutex lock;
    int accepted = 0;
    std::uint32_t peerUser = 0xFFFFFFFF;
};

class UnixSocketXPC : public ::testing::Test {
protected:
    testing::TemporaryDirectory directory;
    std::shared_ptr<testing::FakeCodeSigning> signing = std::make_shared<testing::FakeCodeSigning>();
    std::shared_ptr<EchoDelegate> delegate = std::make_shared<EchoDelegate>();
    std::shared_ptr<NSXPCListener> listener;

    void SetUp() override {
        ::setenv("LODESTAR_RUNTIME_DIR", (directory.path() / "run").c_str(), 1);
        signing->guest = errSecSuccess;
        listener = makeUnixSocketListener(serviceName, signing);
        ASSERT_TRUE(listener->setConnectionCodeSigningRequirement(
            "anchor apple generic and identifier \"com.lanternworks.lodestar\" and certificate leaf[subject.OU] = "
            "\"ABCDE12345\""));
        listener->setDelegate(delegate);
        ASSERT_TRUE(listener->resume());
    }
    void TearDown() override {
        listener->invalidate();
        ::unsetenv("LODESTAR_RUNTIME_DIR");
    }
    std::unique_ptr<XPCServiceClient> connect() {
        std::string error;
        auto client = connectToService(serviceName, &error);
        EXPECT_TRUE(client) << error;
        return client;
    }
    static std::optional<std::string> await(std::future<std::optional<std::string>> reply) {
        if (reply.wait_for(20s) != std::future_status::ready) return std::string("<no answer>");
        return reply.get();
    }
    static XPCArgument data(std::string bytes) { return XPCArgument{XPCArgument::Kind::data, 0, std::move(bytes)}; }
    static XPCArgument cursor(std::uint64_t n) { return XPCArgument{XPCArgument::Kind::cursor, n, {}}; }
};

TEST_F(UnixSocketXPC, AnswersManyCallsInFlightAndKnowsThePeersUser) {
    auto client = connect();
    std::vector<std::future<std::optional<std::string>>> replies;
    for (std::uint64_t i = 0; i < 300; ++i) replies.push_back(client->call("count:", cursor(i)));
    for (std::uint64_t i = 0; i < replies.size(); ++i) EXPECT_EQ(await(std::move(replies[i])), std::to_string(i));
    std::lock_guard guard(delegate->lock);
    EXPECT_EQ(delegate->peerUser, static_cast<std::uint32_t>(::geteuid()));
}

TEST_F(UnixSocketXPC, RepliesOutOfOrderReachTheirCalls) {
    auto client = connect();
    auto first = client->call("later:", cursor(1));
    auto second = client->call("later:", cursor(2));
    for (int i = 0; i < 2000; ++i) {
        {
            std::lock_guard guard(delegate->object->lock);
            if (delegate->object->held.size() == 2) break;
        }
        std::this_thread::sleep_for(1ms);
    }
    std::vector<std::pair<std::uint64_t, XPCReply>> held;
    {
        std::lock_guard guard(delegate->object->lock);
        held.swap(delegate->object->held);
    }
    ASSERT_EQ(held.size(), 2u);
    held[1].second("second");
    held[1].second("ignored: a call is answered once");
    held[0].second("first");
    EXPECT_EQ(await(std::move(second)), "second");
    EXPECT_EQ(await(std::move(first)), "first");
}

TEST_F(UnixSocketXPC, ARefusedPeerNeverReachesTheDelegate) {
    for (const OSStatus refusal : {errSecCSReqFailed, errSecCSUnsigned, errSecCSSignatureFailed}) {
        signing->validity = refusal;
        auto client = connect();
        EXPECT_EQ(await(client->call("echo:", data("hello"))), std::nullopt) << refusal;
    }
    signing->validity = errSecSuccess;
    signing->guest = errSecCSNoSuchCode;  // the peer's process could not be found: refused too
    EXPECT_EQ(await(connect()->call("echo:", data("hello"))), std::nullopt);
    std::lock_guard guard(delegate->lock);
    EXPECT_EQ(delegate->accepted, 0);
}

TEST_F(UnixSocketXPC, ABadFrameClosesOnlyItsOwnConnection) {
    auto healthy = connect();
    ASSERT_EQ(await(healthy->call("echo:", data("before"))), "before");

    XPCFrame unknownSelector{XPCFrame::Type::call, 1, "unlisted:", cursor(0)};
    XPCFrame wrongArgument{XPCFrame::Type::call, 1, "echo:", cursor(0)};
    std::string truncatedPayload = encodeXPCFrame(XPCFrame{XPCFrame::Type::call, 1, "echo:", data("xyz")});
    truncatedPayload[3] = static_cast<char>(truncatedPayload[3] - 1);  // the length no longer covers the argument
    const std::string cases[] = {
        std::string("\x00\x00\x00\x03garbage", 10),
        std::string("\xFF\xFF\xFF\xFF", 4),  // longer than any call may be
        encodeXPCFrame(unknownSelector),
        encodeXPCFrame(wrongArgument),
        truncatedPayload + std::string(64, 'x'),
    };
    for (const std::string& bytes : cases) {
        auto broken = connect();
        ASSERT_TRUE(broken->sendRaw(bytes));
        EXPECT_EQ(await(broken->call("echo:", data("after"))), std::nullopt);
        EXPECT_EQ(await(healthy->call("echo:", data("still here"))), "still here");
    }
}

TEST_F(UnixSocketXPC, ALargeRequestReachesTheService) {
    auto client = connect();
    const std::string request(32769, 'r');
    EXPECT_EQ(await(client->call("echo:", data(request))), request);
}

}  // namespace
}  // namespace lodestar
