// The network service over the real local socket: what a client sends and
// what it gets back, byte for byte.
#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "core/json_reader.h"
#include "core/json_writer.h"
#include "platform/xpc/linux/unix_socket_xpc.h"
#include "platform/xpc/xpc_client.h"
#include "tests/support/network_runtime.h"
#include "tests/support/temporary_directory.h"

namespace lodestar {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::NetworkRuntime;
using Action = NetworkPolicyRequest::Action;

class NetworkServiceSocketTest : public ::testing::Test {
protected:
    testing::TemporaryDirectory directory;
    NetworkRuntime runtime;
    std::shared_ptr<NSXPCListener> socketListener;
    std::unique_ptr<XPCServiceClient> client;

    NetworkServiceSocketTest() {
        ::setenv("LODESTAR_RUNTIME_DIR", (directory.path() / "run").c_str(), 1);
        // The fake admits every peer; admission itself is the IPC layer's test.
        runtime.codeSigning->guest = errSecSuccess;
    }
    void SetUp() override {
        NetworkServiceEnvironment environment;
        environment.clock = runtime.clock;
        environment.codeSigning = runtime.codeSigning;
        environment.makeListener = [this](const std::string& name) {
            socketListener = makeUnixSocketListener(name, runtime.codeSigning);
            return socketListener;
        };
        environment.infoDictionary = [this] { return runtime.info; };
        // Replace the runtime's service with one on the real socket, keeping its providers' wiring.
        runtime.service = std::make_shared<NetworkService>(environment);
        ASSERT_TRUE(runtime.service->start());
        std::string error;
        client = connectToService(testing::testServiceName, &error);
        ASSERT_TRUE(client) << error;
    }
    void TearDown() override {
        client.reset();
        socketListener->invalidate();
        ::unsetenv("LODESTAR_RUNTIME_DIR");
    }

    std::optional<std::string> send(const std::string& request) {
        auto reply = client->call(changePolicySelector, XPCArgument{XPCArgument::Kind::data, 0, request});
        if (reply.wait_for(20s) != std::future_status::ready) return std::string("<no answer>");
        return reply.get();
    }
    NetworkPolicyRequest request(Action action, std::optional<Uuid> subject = std::nullopt,
                                 std::optional<NetworkAppBlock> block = std::nullopt) {
        auto r = testing::makeRequest(runtime.policyView(NetworkRuntime::alice), action, runtime.clock->now());
        r.subjectID = subject;
        r.block = block;
        return r;
    }
    static std::string paddedTo(std::string json, std::size_t size) {
        json.append(size - json.size(), ' ');  // whitespace after the value is still the same JSON
        return json;
    }
};

TEST_F(NetworkServiceSocketTest, RequestsUpTo32768BytesAreReadAndLongerOnesGetAnEmptyReply) {
    runtime.startBoth();
    const std::string json = encodeJson(request(Action::restoreAll));
    const auto atLimit = send(paddedTo(json, maxRequestBytes));
    ASSERT_TRUE(atLimit && !atLimit->empty());
    EXPECT_TRUE(decodeJson<NetworkPolicyReply>(*atLimit).ok());

    const auto revision = runtime.policyView(NetworkRuntime::alice).revision;
    EXPECT_EQ(send(paddedTo(encodeJson(request(Action::restoreAll)), maxRequestBytes + 1)), std::string());
    EXPECT_EQ(runtime.policyView(NetworkRuntime::alice).revision, revision) << "nothing changed";
    EXPECT_TRUE(client->connected()) << "the connection stays usable";
}

TEST_F(NetworkServiceSocketTest, UnreadableRequestsGetAnEmptyReplyAndChangeNothing) {
    runtime.startBoth();
    std::string missingKey = encodeJson(request(Action::isolate));
    const auto key = missingKey.find("\"expiresAt\"");
    ASSERT_NE(key, std::string::npos);
    missingKey.replace(key, 11, "\"expiresAtX\"");
    const auto revision = runtime.policyView(0).revision;
    for (const std::string& bad : {missingKey, std::string("{"), std::string(), std::string("\xFF\xFE")}) {
        EXPECT_EQ(send(bad), std::string()) << bad;
    }
    EXPECT_EQ(runtime.policyView(0).revision, revision);
}

TEST_F(NetworkServiceSocketTest, AnAcceptedBlockCutsRetainedFlowsBeforeTheReplyArrives) {
    runtime.startBoth();
    runtime.filter->deliverFlow(runtime.flowFrom(runtime.aliceApp));
    const Uuid subject = runtime.subjectOf(NetworkRuntime::alice, "com.example.mail");
    runtime.filter->deliverFlow(runtime.flowFrom(runtime.aliceApp));

    // The session belongs to the socket's user (this test's own).
    const std::uint32_t me = ::geteuid();
    if (me != NetworkRuntime::alice) {
        // Register the same app under this user so that the rule is ours to set.
        runtime.sources.add(testing::tokenOf(1812, me), testing::makeAppSource(me, "com.example.mail"));
        runtime.filter->deliverFlow(runtime.flowFrom(testing::tokenOf(1812, me)));
    }
    const Uuid mine = me == NetworkRuntime::alice ? subject : runtime.subjectOf(me, "com.example.mail");
    auto r = testing::makeRequest(runtime.policyView(me), Action::setAppRule, runtime.clock->now());
    r.subjectID = mine;
    r.block = NetworkAppBlock::both;
    const auto reply = send(encodeJson(r));
    // Checked the moment the reply is here: the cut happened before it was sent.
    const std::size_t cut = runtime.filter->flowUpdates().size();
    ASSERT_TRUE(reply && !reply->empty());
    const auto decoded = decodeJson<NetworkPolicyReply>(*reply);
    ASSERT_TRUE(decoded.ok()) << decoded.error();
    EXPECT_TRUE(decoded.value().accepted) << decoded.value().detail;
    EXPECT_EQ(decoded.value().requestID, r.id);
    EXPECT_EQ(cut, me == NetworkRuntime::alice ? 2u : 1u);
}

TEST_F(NetworkServiceSocketTest, ARefusedRequestRunsNoReevaluationAndNoProviderMeansNoneToRun) {
    int runs = 0;
    runtime.service->setFlowUpdater([&runs] { ++runs; });
    auto stale = testing::makeRequest(runtime.policyView(::geteuid()), Action::restoreAll, runtime.clock->now());
    stale.expectedRevision += 7;
    auto reply = decodeJson<NetworkPolicyReply>(*send(encodeJson(stale)));
    ASSERT_TRUE(reply.ok());
    EXPECT_FALSE(reply.value().accepted);
    EXPECT_EQ(reply.value().detail, policyReplyStale);
    EXPECT_EQ(runs, 0);

    if (::geteuid() == administratorUserID) {
        auto accepted = testing::makeRequest(runtime.policyView(0), Action::restoreAll, runtime.clock->now());
        EXPECT_TRUE(decodeJson<NetworkPolicyReply>(*send(encodeJson(accepted))).value().accepted);
        EXPECT_EQ(runs, 1);
    }
    runtime.service->setFlowUpdater(std::nullopt);
    auto accepted = testing::makeRequest(runtime.policyView(::geteuid()), Action::restoreAll, runtime.clock->now());
    const auto answer = send(encodeJson(accepted));
    ASSERT_TRUE(answer && !answer->empty()) << "answered without any provider";
}

TEST_F(NetworkServiceSocketTest, APollCarriesTheCallersPageAndPolicy) {
    runtime.startBoth();
    auto reply = client->call(networkSnapshotSelector, XPCArgument{XPCArgument::Kind::cursor, 0, {}});
    ASSERT_EQ(reply.wait_for(20s), std::future_status::ready);
    const auto page = decodeJson<NetworkObservationSnapshot>(*reply.get());
    ASSERT_TRUE(page.ok()) << page.error();
    ASSERT_TRUE(page.value().policy.has_value());
    EXPECT_TRUE(page.value().policy->dataReady);
    EXPECT_EQ(page.value().policy->sessionID, runtime.service->policy()->sessionID());
}

}  // namespace
}  // namespace lodestar

namespace lodestar {
namespace {

// The console run under another account: what that account's client gets.
std::string pollAs(std::uint32_t userID, const std::string& runtimeDirectory, const std::string& output) {
    const pid_t child = ::fork();
    if (child == 0) {
        const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0 || ::dup2(out, 1) < 0) ::_exit(120);
        if (::setgroups(0, nullptr) != 0 || ::setresgid(userID, userID, userID) != 0 ||
            ::setresuid(userID, userID, userID) != 0) {
            ::_exit(121);
        }
        const std::string runtime = "LODESTAR_RUNTIME_DIR=" + runtimeDirectory;
        const std::string service = "LODESTAR_NETWORK_SERVICE=" + testing::testServiceName;
        char* const environment[] = {const_cast<char*>(runtime.c_str()), const_cast<char*>(service.c_str()), nullptr};
        char* const arguments[] = {const_cast<char*>(LODESTAR_CONSOLE), const_cast<char*>("network"),
                                   const_cast<char*>("--json"), nullptr};
        ::execve(LODESTAR_CONSOLE, arguments, environment);
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "console status " << status;
    std::ifstream file(output);
    std::string line;
    std::getline(file, line);
    return line;
}

TEST_F(NetworkServiceSocketTest, TwoAccountsAtTheSameCursorSeeTheirOwnPagesAndPolicy) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client under two accounts";
    constexpr std::uint32_t nobody = 65534;
    // The other account must reach the socket.
    fs::permissions(directory.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    runtime.startBoth();
    runtime.sources.add(testing::tokenOf(2001, 0), testing::makeAppSource(0, "com.example.rootapp"));
    runtime.sources.add(testing::tokenOf(2002, nobody), testing::makeAppSource(nobody, "com.example.guestapp"));
    runtime.filter->deliverFlow(runtime.flowFrom(testing::tokenOf(2001, 0)));
    runtime.filter->deliverFlow(runtime.flowFrom(testing::tokenOf(2002, nobody)));
    runtime.filter->deliverFlow(runtime.flowFrom(testing::tokenOf(2002, nobody)));
    const Uuid guestSubject = runtime.subjectOf(nobody, "com.example.guestapp");
    ASSERT_TRUE(runtime.change(nobody, Action::setAppRule, guestSubject, NetworkAppBlock::outgoing).accepted);

    const std::string run = (directory.path() / "run").string();
    const auto root = decodeJson<NetworkObservationSnapshot>(pollAs(0, run, (directory.path() / "root.out").string()));
    const auto guest =
        decodeJson<NetworkObservationSnapshot>(pollAs(nobody, run, (directory.path() / "guest.out").string()));
    ASSERT_TRUE(root.ok() && guest.ok());
    ASSERT_EQ(root.value().events.size(), 1u);
    EXPECT_EQ(root.value().events[0].source.signingID, "com.example.rootapp");
    ASSERT_EQ(guest.value().events.size(), 2u);
    for (const auto& event : guest.value().events) EXPECT_EQ(event.source.userID, nobody);
    EXPECT_TRUE(root.value().policy->rules.empty());
    EXPECT_TRUE(root.value().policy->anyRulesActive);
    ASSERT_EQ(guest.value().policy->rules.size(), 1u);
    EXPECT_EQ(guest.value().policy->rules[0].subject.id, guestSubject);
}

}  // namespace
}  // namespace lodestar
