// The network service over the real local socket: what a client sends and
// what it gets back, byte for byte.
#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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

// Runs a NetworkService on a real Unix socket below a temporary directory, with one connected
// client. Requests go through the client, while flows and expected values come straight from the
// runtime, so a test can compare what the socket answered with what the service holds.
class NetworkServiceSocketTest : public ::testing::Test {
protected:
    // Declared first and so destroyed last: the directory with the socket outlives the service,
    // the listener and the client.
    testing::TemporaryDirectory directory;
    NetworkRuntime runtime;
    std::shared_ptr<NSXPCListener> socketListener;
    std::unique_ptr<XPCServiceClient> client;

    // The environment variable is set in the constructor so that it is in place before SetUp, also
    // the one of a derived fixture, creates the listener.
    NetworkServiceSocketTest() {
        ::setenv("LODESTAR_RUNTIME_DIR", (directory.path() / "run").c_str(), 1);
        // The fake admits every peer; admission itself is the IPC layer's test.
        runtime.codeSigning->guest = errSecSuccess;
    }
    void SetUp() override {
        NetworkServiceEnvironment environment;
        environment.clock = runtime.clock;
        environment.codeSigning = runtime.codeSigning;
        // The listener is also kept in the fixture, because TearDown has to invalidate it after
        // the service has taken its own reference.
        environment.makeListener = [this](const std::string& name) {
            socketListener = makeUnixSocketListener(name, runtime.codeSigning);
            return socketListener;
        };
        environment.infoDictionary = [this] { return runtime.info; };
        // Replace the runtime's service with one on the real socket, keeping its providers' wiring.
        runtime.service = std::make_shared<NetworkService>(environment);
        // The service must be listening before the client connects. A failed assertion here keeps
        // the test body from running, so tests can use client without checking it.
        ASSERT_TRUE(runtime.service->start());
        std::string error;
        client = connectToService(testing::testServiceName, &error);
        ASSERT_TRUE(client) << error;
    }
    // The client goes first, then the listener, and the variable is unset last. In a derived
    // fixture that never connects a client the reset does nothing.
    void TearDown() override {
        client.reset();
        socketListener->invalidate();
        ::unsetenv("LODESTAR_RUNTIME_DIR");
    }

    // Sends the bytes as they are, without checking that they form a request, and waits at most 20
    // seconds. A timeout gives a marker text instead of blocking the run. An empty string is an
    // answer without content; nullopt does not compare equal to it, so the tests can tell the two
    // apart.
    std::optional<std::string> send(const std::string& request) {
        auto reply = client->call(changePolicySelector, XPCArgument{XPCArgument::Kind::data, 0, request});
        if (reply.wait_for(20s) != std::future_status::ready) return std::string("<no answer>");
        return reply.get();
    }
    // Builds on alice's current view of the policy, whichever user the test runs as. Callers that
    // need the request accepted for the socket's own user build it from that user's view instead.
    NetworkPolicyRequest request(Action action, std::optional<Uuid> subject = std::nullopt,
                                 std::optional<NetworkAppBlock> block = std::nullopt) {
        auto r = testing::makeRequest(runtime.policyView(NetworkRuntime::alice), action, runtime.clock->now());
        r.subjectID = subject;
        r.block = block;
        return r;
    }
    // The size must not be below the length of the JSON, since the subtraction is unsigned and
    // would wrap. A JSON text of 300 bytes padded to 32768 gets 32468 spaces.
    static std::string paddedTo(std::string json, std::size_t size) {
        json.append(size - json.size(), ' ');  // whitespace after the value is still the same JSON
        return json;
    }
};

// The two requests differ in length by a single byte around maxRequestBytes, and the padding
// leaves the JSON valid, so only the size can explain the empty reply. The first reply just has to
// decode: whether that request is accepted depends on the user running the test.
TEST_F(NetworkServiceSocketTest, RequestsUpTo32768BytesAreReadAndLongerOnesGetAnEmptyReply) {
    runtime.startBoth();
    const std::string json = encodeJson(request(Action::restoreAll));
    const auto atLimit = send(paddedTo(json, maxRequestBytes));
    ASSERT_TRUE(atLimit && !atLimit->empty());
    EXPECT_TRUE(decodeJson<NetworkPolicyReply>(*atLimit).ok());

    // Read after the first request, which may itself have moved the revision; only the oversized
    // one must leave it alone.
    const auto revision = runtime.policyView(NetworkRuntime::alice).revision;
    EXPECT_EQ(send(paddedTo(encodeJson(request(Action::restoreAll)), maxRequestBytes + 1)), std::string());
    EXPECT_EQ(runtime.policyView(NetworkRuntime::alice).revision, revision) << "nothing changed";
    EXPECT_TRUE(client->connected()) << "the connection stays usable";
}

// An unreadable request still gets a reply, an empty one, so the client is not left waiting for
// its timeout.
TEST_F(NetworkServiceSocketTest, UnreadableRequestsGetAnEmptyReplyAndChangeNothing) {
    runtime.startBoth();
    std::string missingKey = encodeJson(request(Action::isolate));
    const auto key = missingKey.find("\"expiresAt\"");
    ASSERT_NE(key, std::string::npos);
    // The 11 characters are the nine letters of the key and its two quotes. The text stays
    // well-formed JSON, so the refusal comes from the absent key and not from a syntax error.
    missingKey.replace(key, 11, "\"expiresAtX\"");
    const auto revision = runtime.policyView(0).revision;
    // One input for each way to fail: a required key is absent, the JSON is cut off, there are no
    // bytes, and the bytes are not valid UTF-8. They share one connection, so each also shows that
    // the one before did not break it.
    for (const std::string& bad : {missingKey, std::string("{"), std::string(), std::string("\xFF\xFE")}) {
        EXPECT_EQ(send(bad), std::string()) << bad;
    }
    EXPECT_EQ(runtime.policyView(0).revision, revision);
}

// Guards the order inside the service: the flows are cut first and the reply is sent second. A
// client that reads "accepted" may then rely on the old flows being gone.
TEST_F(NetworkServiceSocketTest, AnAcceptedBlockCutsRetainedFlowsBeforeTheReplyArrives) {
    runtime.startBoth();
    // The first flow makes the app known, which is what lets subjectOf find its subject; the
    // second gives alice two retained flows.
    runtime.filter->deliverFlow(runtime.flowFrom(runtime.aliceApp));
    const Uuid subject = runtime.subjectOf(NetworkRuntime::alice, "com.example.mail");
    runtime.filter->deliverFlow(runtime.flowFrom(runtime.aliceApp));

    // The session belongs to the socket's user (this test's own).
    const std::uint32_t me = ::geteuid();
    // A rule applies to the account that sends it, and the socket reports the account running this
    // test. Under any other account than alice the app is therefore registered again, with a flow
    // of its own.
    if (me != NetworkRuntime::alice) {
        // Register the same app under this user so that the rule is ours to set.
        runtime.sources.add(testing::tokenOf(1812, me), testing::makeAppSource(me, "com.example.mail"));
        runtime.filter->deliverFlow(runtime.flowFrom(testing::tokenOf(1812, me)));
    }
    const Uuid mine = me == NetworkRuntime::alice ? subject : runtime.subjectOf(me, "com.example.mail");
    // Built from the sender's own view, since a request carries the state it expects to find and
    // is refused when that is stale.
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
    // Run as alice, the rule covers both of her flows. Run as anyone else, it covers the one flow
    // registered for that account, and alice's two must stay uncut although the app has the same
    // signing identifier.
    EXPECT_EQ(cut, me == NetworkRuntime::alice ? 2u : 1u);
}

// Re-evaluation runs only for an accepted change, and the service must answer even when there is
// nothing to run it.
TEST_F(NetworkServiceSocketTest, ARefusedRequestRunsNoReevaluationAndNoProviderMeansNoneToRun) {
    int runs = 0;
    // Takes the place of the updater with a counter. No provider is started in this test, so the
    // count comes from the service alone.
    runtime.service->setFlowUpdater([&runs] { ++runs; });
    auto stale = testing::makeRequest(runtime.policyView(::geteuid()), Action::restoreAll, runtime.clock->now());
    // Any revision other than the current one would do; seven ahead cannot be reached by accident
    // in this test.
    stale.expectedRevision += 7;
    auto reply = decodeJson<NetworkPolicyReply>(*send(encodeJson(stale)));
    ASSERT_TRUE(reply.ok());
    EXPECT_FALSE(reply.value().accepted);
    EXPECT_EQ(reply.value().detail, policyReplyStale);
    EXPECT_EQ(runs, 0);

    // Acceptance of restoreAll is checked only when the test runs as the administrator. Other
    // accounts skip this part, and the last request below just has to be answered.
    if (::geteuid() == administratorUserID) {
        auto accepted = testing::makeRequest(runtime.policyView(0), Action::restoreAll, runtime.clock->now());
        EXPECT_TRUE(decodeJson<NetworkPolicyReply>(*send(encodeJson(accepted))).value().accepted);
        EXPECT_EQ(runs, 1);
    }
    // Stands for a service without a provider. It also drops the lambda that refers to the local
    // counter before that goes out of scope.
    runtime.service->setFlowUpdater(std::nullopt);
    // The view is taken again because the accepted request before may have moved the revision.
    auto accepted = testing::makeRequest(runtime.policyView(::geteuid()), Action::restoreAll, runtime.clock->now());
    const auto answer = send(encodeJson(accepted));
    ASSERT_TRUE(answer && !answer->empty()) << "answered without any provider";
}

TEST_F(NetworkServiceSocketTest, APollCarriesTheCallersPageAndPolicy) {
    runtime.startBoth();
    // A poll passes a cursor instead of data; zero asks from the beginning.
    auto reply = client->call(networkSnapshotSelector, XPCArgument{XPCArgument::Kind::cursor, 0, {}});
    ASSERT_EQ(reply.wait_for(20s), std::future_status::ready);
    const auto page = decodeJson<NetworkObservationSnapshot>(*reply.get());
    ASSERT_TRUE(page.ok()) << page.error();
    // Asserted rather than expected, because the next lines dereference the optional.
    ASSERT_TRUE(page.value().policy.has_value());
    EXPECT_TRUE(page.value().policy->dataReady);
    // The session must be that of the running service, since a client sends it back with its
    // policy requests.
    EXPECT_EQ(page.value().policy->sessionID, runtime.service->policy()->sessionID());
}

}  // namespace
}  // namespace lodestar

namespace lodestar {
namespace {

// The console run under another account: what that account's client gets.
std::string pollAs(std::uint32_t userID, const std::string& runtimeDirectory, const std::string& output) {
    // The account has to change in a child process: the test itself stays root for the rest of the
    // run.
    const pid_t child = ::fork();
    if (child == 0) {
        // Opened while still root. The other account may pass through the directory but not create
        // files in it, and the descriptor stays usable after the switch.
        const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0 || ::dup2(out, 1) < 0) ::_exit(120);
        // Groups go first, then the group id, then the user id, because a process that has given
        // up root may no longer change its groups. Setting the real, effective and saved ids
        // together leaves no way back to root.
        if (::setgroups(0, nullptr) != 0 || ::setresgid(userID, userID, userID) != 0 ||
            ::setresuid(userID, userID, userID) != 0) {
            ::_exit(121);
        }
        // The console gets these two variables and nothing of the test's own environment, so
        // settings of the machine cannot change the outcome.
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
    // Shows the raw wait status, not the exit code: a failed account switch, exit code 121,
    // appears as 121 * 256 = 30976. The check does not end the function, so a failed run goes on
    // to return whatever line there is.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "console status " << status;
    // Only the first line is returned; with --json that is one complete document.
    std::ifstream file(output);
    std::string line;
    std::getline(file, line);
    return line;
}

// Runs the same console command once as root and once as another account, and checks that neither
// sees the other's flows or rules.
TEST_F(NetworkServiceSocketTest, TwoAccountsAtTheSameCursorSeeTheirOwnPagesAndPolicy) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client under two accounts";
    constexpr std::uint32_t nobody = 65534;
    // The other account must reach the socket.
    fs::permissions(directory.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    runtime.startBoth();
    runtime.sources.add(testing::tokenOf(2001, 0), testing::makeAppSource(0, "com.example.rootapp"));
    runtime.sources.add(testing::tokenOf(2002, nobody), testing::makeAppSource(nobody, "com.example.guestapp"));
    // One flow for root and two for the other account: with different counts, swapped or merged
    // pages cannot pass.
    runtime.filter->deliverFlow(runtime.flowFrom(testing::tokenOf(2001, 0)));
    runtime.filter->deliverFlow(runtime.flowFrom(testing::tokenOf(2002, nobody)));
    runtime.filter->deliverFlow(runtime.flowFrom(testing::tokenOf(2002, nobody)));
    const Uuid guestSubject = runtime.subjectOf(nobody, "com.example.guestapp");
    // Set directly on the runtime, not through the socket, so the rule exists before either
    // console polls.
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
    // Root's own list is empty, yet the flag next to it is set: the view tells an account that
    // rules are active somewhere without listing those of others.
    EXPECT_TRUE(root.value().policy->rules.empty());
    EXPECT_TRUE(root.value().policy->anyRulesActive);
    ASSERT_EQ(guest.value().policy->rules.size(), 1u);
    EXPECT_EQ(guest.value().policy->rules[0].subject.id, guestSubject);
}

}  // namespace
}  // namespace lodestar

namespace lodestar {
namespace {

// Sees each call before the service does: the hook may change the policy
// first, or keep the call (it is then never answered).
using CallHook = std::function<bool(const std::string& selector, pid_t client)>;

// Stands in front of the service's exported object and asks the hook about each call before
// passing it on.
class HookedObject final : public NSXPCExportedObject {
public:
    HookedObject(std::shared_ptr<NSXPCExportedObject> inner, pid_t client, const CallHook* hook)
        : inner_(std::move(inner)), client_(client), hook_(hook) {}
    void handleCall(const std::string& selector, XPCArgument argument, XPCReply reply) override {
        // When the hook says no, the reply goes out of scope unused and the service never learns
        // of the call.
        if ((*hook_)(selector, client_)) inner_->handleCall(selector, std::move(argument), std::move(reply));
    }

private:
    const std::shared_ptr<NSXPCExportedObject> inner_;
    const pid_t client_;
    const CallHook* const hook_;
};

// Passes everything through to the real connection except the exported object, which it wraps. The
// service keeps using the connection as usual, and identity questions are still answered from the
// real peer.
class HookedConnection final : public NSXPCConnection {
public:
    HookedConnection(std::shared_ptr<NSXPCConnection> inner, const CallHook* hook)
        : inner_(std::move(inner)), hook_(hook) {}
    void setExportedInterface(NSXPCInterface interface) override { inner_->setExportedInterface(std::move(interface)); }
    void setExportedObject(std::shared_ptr<NSXPCExportedObject> object) override {
        // The process id is read once, when the object is exported, and handed to the hook with
        // each call; that is how a test can signal the very console that is calling.
        inner_->setExportedObject(
            std::make_shared<HookedObject>(std::move(object), audit_token_to_pid(inner_->auditToken()), hook_));
    }
    std::uint32_t effectiveUserIdentifier() const override { return inner_->effectiveUserIdentifier(); }
    audit_token_t auditToken() const override { return inner_->auditToken(); }
    void resume() override { inner_->resume(); }
    void invalidate() override { inner_->invalidate(); }

private:
    const std::shared_ptr<NSXPCConnection> inner_;
    const CallHook* const hook_;
};

// Holds the service weakly, as listeners hold their delegates.
class HookedDelegate final : public NSXPCListenerDelegate {
public:
    HookedDelegate(std::weak_ptr<NSXPCListenerDelegate> inner, const CallHook* hook)
        : inner_(std::move(inner)), hook_(hook) {}
    bool listenerShouldAcceptNewConnection(NSXPCListener& listener,
                                           const std::shared_ptr<NSXPCConnection>& connection) override {
        // Locked for the length of the call so that the service cannot go away in the middle of
        // it. If it is gone already, the connection is refused.
        const auto inner = inner_.lock();
        return inner &&
               inner->listenerShouldAcceptNewConnection(listener, std::make_shared<HookedConnection>(connection, hook_));
    }

private:
    const std::weak_ptr<NSXPCListenerDelegate> inner_;
    const CallHook* const hook_;
};

// The outermost of four wrappers. The service sees this listener, which hands the socket listener
// a wrapped delegate; the delegate wraps each new connection, and the connection wraps the object
// the service exports. A call from a client thus meets the hook just before the service.
class HookedListener final : public NSXPCListener {
public:
    HookedListener(std::shared_ptr<NSXPCListener> inner, const CallHook* hook) : inner_(std::move(inner)), hook_(hook) {}
    bool setConnectionCodeSigningRequirement(const std::string& requirement) override {
        return inner_->setConnectionCodeSigningRequirement(requirement);
    }
    void setDelegate(std::shared_ptr<NSXPCListenerDelegate> delegate) override {
        // The inner listener holds its delegate weakly; this one keeps it.
        delegate_ = std::make_shared<HookedDelegate>(std::move(delegate), hook_);
        inner_->setDelegate(delegate_);
    }
    bool resume() override { return inner_->resume(); }
    std::string failureReason() const override { return inner_->failureReason(); }
    void invalidate() override { inner_->invalidate(); }
    const std::string& serviceName() const override { return inner_->serviceName(); }

private:
    const std::shared_ptr<NSXPCListener> inner_;
    const CallHook* const hook_;
    std::shared_ptr<HookedDelegate> delegate_;
};

// The real console's policy commands against the service on its socket,
// with an app of this test's own account (the console's) as the subject.
class ConsolePolicyTest : public NetworkServiceSocketTest {
protected:
    // The status is the exit code, or -1 when a signal ended the console.
    struct Run {
        int status = -1;
        std::string out;
        std::string err;
    };

    const std::uint32_t me = ::geteuid();
    Uuid subject;
    // Set before a run (setHook), read by the connection threads while it
    // lasts; a connection of the run before may still be reading it.
    void setHook(CallHook replacement) {
        std::lock_guard guard(hookLock);
        hook = std::move(replacement);
    }
    // Counted on the connection threads and read by the test, hence atomic. They cover one run
    // only, since console() resets them.
    std::atomic<int> snapshotCalls{0};
    std::atomic<int> changeCalls{0};

    // Takes the place of the base SetUp without calling it, so client stays empty and the console
    // is the only one talking to the service. The real clock is needed here, where the base
    // fixture uses the runtime's own.
    void SetUp() override {
        NetworkServiceEnvironment environment;
        // The console stamps its requests' expiry with the machine's clock.
        environment.clock = systemClock();
        environment.codeSigning = runtime.codeSigning;
        environment.makeListener = [this](const std::string& name) -> std::shared_ptr<NSXPCListener> {
            // The fixture keeps the bare socket listener for TearDown, while the service receives
            // the wrapped one.
            socketListener = makeUnixSocketListener(name, runtime.codeSigning);
            return std::make_shared<HookedListener>(socketListener, &countingHook);
        };
        environment.infoDictionary = [this] { return runtime.info; };
        runtime.service = std::make_shared<NetworkService>(environment);
        ASSERT_TRUE(runtime.service->start());
        runtime.startBoth();
        // The order matters: the source must be registered before its flow is delivered, and the
        // subject can be looked up only after that flow.
        runtime.sources.add(testing::tokenOf(1812, me), testing::makeAppSource(me, "com.example.console"));
        runtime.filter->deliverFlow(runtime.flowFrom(testing::tokenOf(1812, me)));
        subject = runtime.subjectOf(me, "com.example.console");
    }

    // Moves the policy on without changing what any request asks about.
    void movePolicy() { runtime.service->policy()->setReadiness(true, true); }

    // Runs the real console to its end and returns its exit code and both outputs. The output
    // files have fixed names and are truncated by each run, so runs must follow one another, not
    // overlap.
    Run console(std::vector<std::string> arguments) {
        snapshotCalls = 0;
        changeCalls = 0;
        const std::string out = (directory.path() / "console.out").string();
        const std::string err = (directory.path() / "console.err").string();
        const std::vector<std::string> environment = {"LODESTAR_RUNTIME_DIR=" + (directory.path() / "run").string(),
                                                      "LODESTAR_NETWORK_SERVICE=" + testing::testServiceName};
        // The program itself comes first in the argument list, as execve expects.
        arguments.insert(arguments.begin(), LODESTAR_CONSOLE);
        // Filled only after the insert above, which can move the strings the pointers refer to.
        // The argument and environment lists are both ready before the fork and end in a null
        // pointer.
        std::vector<char*> argv;
        for (auto& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (const auto& variable : environment) envp.push_back(const_cast<char*>(variable.c_str()));
        envp.push_back(nullptr);

        const pid_t child = ::fork();
        if (child == 0) {
            const int outFile = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int errFile = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            // Exit code 120 means the output files could not be set up, and 127 that the console
            // could not be started. Both reach the test as run.status.
            if (outFile < 0 || errFile < 0 || ::dup2(outFile, 1) < 0 || ::dup2(errFile, 2) < 0) ::_exit(120);
            ::execve(LODESTAR_CONSOLE, argv.data(), envp.data());
            ::_exit(127);
        }
        Run run;
        int status = 0;
        // Only against a hung console; no outcome depends on how long a run takes.
        for (int waited = 0; ::waitpid(child, &status, WNOHANG) == 0; ++waited) {
            // 6000 waits of 10 ms are about 60 seconds. After the kill and the blocking wait no
            // child is left, so the next waitpid returns -1 instead of 0 and ends the loop.
            if (waited == 6000) {
                ::kill(child, SIGKILL);
                ::waitpid(child, &status, 0);
                ADD_FAILURE() << "the console did not finish";
            }
            std::this_thread::sleep_for(10ms);
        }
        // A console killed by a signal gives -1 and not 128 plus the signal number, so an expected
        // 130 can only be an exit code the console chose itself.
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        run.out = contents(out);
        run.err = contents(err);
        return run;
    }

private:
    // Guards hook alone; the counters are atomic and need no lock.
    std::mutex hookLock;
    CallHook hook = [](const std::string&, pid_t) { return true; };
    // The one hook the wrappers point to for the whole test. It counts the call first, so a call
    // that is then kept still counts, and passes the decision to whatever setHook put in last.
    const CallHook countingHook = [this](const std::string& selector, pid_t client) {
        // Everything that is not a policy change is counted as a snapshot call.
        ++(selector == changePolicySelector ? changeCalls : snapshotCalls);
        // Copied under the lock and called outside it: a hook may change the policy or take its
        // time without blocking setHook, and the copy stays valid if the hook is replaced
        // meanwhile.
        CallHook current;
        {
            std::lock_guard guard(hookLock);
            current = hook;
        }
        return current(selector, client);
    };

    // A file that cannot be opened reads as an empty text.
    static std::string contents(const std::string& path) {
        std::ifstream file(path);
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }
};

// The search goes on one character after each match, so overlapping matches count too: "aa" occurs
// twice in "aaa".
std::size_t occurrences(const std::string& text, std::string_view part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

TEST_F(ConsolePolicyTest, JsonPrintsTheReplyAsOneLine) {
    const Run run = console({"policy", "block", "com.example.console", "--direction", "outgoing", "--json"});
    ASSERT_EQ(run.status, 0) << run.err;
    // Needed before the next check: with no output, find returns npos and size() - 1 wraps to the
    // same value, so the comparison would hold.
    ASSERT_FALSE(run.out.empty());
    // The first newline must be the last character, which rules out both a second line and a
    // missing line end.
    EXPECT_EQ(run.out.find('\n'), run.out.size() - 1) << run.out;
    const auto reply = decodeJson<NetworkPolicyReply>(run.out);
    ASSERT_TRUE(reply.ok()) << reply.error();
    EXPECT_TRUE(reply.value().accepted);
    EXPECT_EQ(reply.value().detail, policyReplyAccepted);
    ASSERT_EQ(reply.value().policy.rules.size(), 1u);
    EXPECT_EQ(reply.value().policy.rules[0].subject.id, subject);
    EXPECT_EQ(reply.value().policy.rules[0].block, NetworkAppBlock::outgoing);
}

// Arguments name the live state with $revision, $revision+5, $session and
// $subject, filled in just before the run.
TEST_F(ConsolePolicyTest, StaleRequestsAreRetriedOnlyWhenThePolicyMovedAndTheScriptNamedNoState) {
    // The console prints this on its error output before each further attempt, so counting it
    // counts the retries.
    constexpr std::string_view retrying = "retrying with a fresh snapshot";
    const struct {
        const char* name;
        std::vector<std::string> arguments;
        int movesBeforeRequests;  // the policy moves on before each of the first N requests arrive
        int status;
        int requests;
        int snapshots;  // -1: any
    } cases[] = {
        {"moved once: the second attempt is accepted",
         {"policy", "block", "com.example.console", "--direction", "both"}, 1, 0, 2, -1},
        {"moved every time: refused after three attempts",
         {"policy", "unblock", "com.example.console"}, 100, 1, 3, -1},
        {"a wrong revision is refused and not retried",
         {"policy", "unblock", "$subject", "--revision", "$revision+5"}, 0, 1, 1, -1},
        {"a named revision is not retried even when the policy moved",
         {"policy", "unblock", "$subject", "--revision", "$revision"}, 1, 1, 1, -1},
        {"a named session is not retried even when the policy moved",
         {"policy", "unblock", "$subject", "--session", "$session"}, 1, 1, 1, -1},
        {"named revision, session and subject id: sent without a snapshot",
         {"policy", "unblock", "$subject", "--revision", "$revision", "--session", "$session"}, 0, 0, 1, 0},
        {"a lifetime the observer refuses is sent, and refused without a retry since nothing moved",
         {"policy", "unblock", "$subject", "--expires-in", "600"}, 0, 1, 1, -1},
        {"an expiry already past is sent and refused",
         {"policy", "unblock", "$subject", "--expires-in", "-1"}, 0, 1, 1, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Taken anew for each case, because the cases before it have moved the revision.
        const NetworkPolicySnapshot now = runtime.policyView(me);
        std::vector<std::string> arguments;
        for (const std::string& argument : c.arguments) {
            arguments.push_back(argument == "$revision"     ? std::to_string(now.revision)
                                : argument == "$revision+5" ? std::to_string(now.revision + 5)
                                : argument == "$session"    ? now.sessionID.text()
                                : argument == "$subject"    ? subject.text()
                                                            : argument);
        }
        // With 1, the policy moves before the first request and the second finds it at rest: two
        // requests, one retry. With 100 it moves ahead of every attempt, and the console gives up
        // after the third.
        std::atomic<int> moves{c.movesBeforeRequests};
        setHook([this, &moves](const std::string& selector, pid_t) {
            // Only policy requests use up a move; a snapshot call leaves the counter alone. The
            // move happens before the service sees the request, so the revision in it is already
            // out of date.
            if (selector == changePolicySelector && moves-- > 0) movePolicy();
            return true;
        });
        const Run run = console(arguments);
        setHook([](const std::string&, pid_t) { return true; });  // nothing of this iteration outlives it
        EXPECT_EQ(run.status, c.status) << run.out << run.err;
        EXPECT_EQ(changeCalls, c.requests);
        if (c.snapshots >= 0) {
            EXPECT_EQ(snapshotCalls, c.snapshots);
        }
        // The first request is not a retry, so three requests leave two messages and a single one
        // leaves none.
        EXPECT_EQ(occurrences(run.err, retrying), static_cast<std::size_t>(c.requests - 1)) << run.err;
        if (c.requests == 3) {
            EXPECT_NE(run.err.find("(attempt 3 of 3)"), std::string::npos) << run.err;
        }
        // The verdict goes to standard output and the retry messages to the error output, so a
        // script can read the first without filtering.
        EXPECT_NE(run.out.find(c.status == 0 ? "accepted: " : "refused: "), std::string::npos) << run.out;
    }
}

// Two different paths end in status 7: a name the console cannot find in its own snapshot, and a
// well-formed id it sends on for the service to refuse. The number of requests tells them apart.
TEST_F(ConsolePolicyTest, AnUnknownSubjectExitsSeven) {
    const struct {
        std::string subject;
        int requests;
    } cases[] = {
        {"com.example.nowhere", 0},   // not in this account's flows: nothing is sent
        {Uuid::random().text(), 1},  // the observer refuses it as unavailable
    };
    for (const auto& c : cases) {
        const Run run = console({"policy", "unblock", c.subject});
        EXPECT_EQ(run.status, 7) << c.subject << '\n' << run.out << run.err;
        EXPECT_EQ(changeCalls, c.requests) << c.subject;
    }
}

// Values a script may get wrong are refused before anything is sent, and
// the help lists every flag and status a script relies on.
TEST_F(ConsolePolicyTest, BadValuesAreUsageErrorsAndTheHelpListsTheFlags) {
    const std::vector<std::vector<std::string>> bad = {
        {"--revision", "-1"},
        {"--revision", "18446744073709551616"},
        {"--revision", "1.5"},
        {"--revision", "x"},
        {"--session", "not-a-uuid"},
        {"--expires-in", "nan"},
        {"--expires-in", "inf"},
        {"--expires-in", "1e400"},
        {"--expires-in", "5x"},
        {"--expires-in", ""},
    };
    for (const auto& flag : bad) {
        SCOPED_TRACE(flag[0] + " " + flag[1]);
        const Run run = console({"policy", "isolate", flag[0], flag[1]});
        EXPECT_EQ(run.status, 2) << run.err;
        EXPECT_EQ(snapshotCalls + changeCalls, 0);
    }
    const Run main = console({"--help"});
    const Run policy = console({"policy", "block", "--help"});
    EXPECT_EQ(main.status, 0);
    EXPECT_EQ(policy.status, 0);
    for (const char* listed : {"  7 ", "  130 "}) EXPECT_NE(main.out.find(listed), std::string::npos) << listed;
    for (const char* listed : {"--json", "--revision", "--session", "--expires-in", "'lodestar-console policy --help'"}) {
        EXPECT_NE(policy.out.find(listed), std::string::npos) << listed;
    }
    // The whole program's footer is not repeated under each policy command.
    EXPECT_EQ(policy.out.find("Environment:"), std::string::npos) << policy.out;
    const Run policies = console({"policy", "--help"});
    for (const char* listed : {"130", "8 not authorised by polkit", "loosen-rule"}) {
        EXPECT_NE(policies.out.find(listed), std::string::npos) << listed;
    }
    EXPECT_NE(main.out.find("  top "), std::string::npos) << main.out;
    const Run network = console({"network", "--help"});
    EXPECT_EQ(network.status, 0);
    for (const char* listed : {"--by-app", "--sort", "--ascending", "--kind", "--pid", "--user", "--program", "--app",
                               "--host", "--port", "--verdict", "out-1m"}) {
        EXPECT_NE(network.out.find(listed), std::string::npos) << listed;
    }
    const Run top = console({"top", "--help"});
    EXPECT_EQ(top.status, 0);
    for (const char* listed : {"--sort", "block the selected app", "isolate this host", "pause", "quit"}) {
        EXPECT_NE(top.out.find(listed), std::string::npos) << listed;
    }
    // Without a terminal the view refuses to start, and says what to use instead.
    const Run noTerminal = console({"top"});
    EXPECT_EQ(noTerminal.status, 2);
    EXPECT_NE(noTerminal.err.find("network --by-app"), std::string::npos) << noTerminal.err;
}

// The console's filters and its Apps table over the socket: every JSON line
// is one document holding only the flows the filter keeps.
TEST_F(ConsolePolicyTest, FiltersAndTheAppsTableReadTheObserversFlows) {
    NetworkSource fetcher = testing::makeAppSource(me, "com.example.fetcher");
    fetcher.executable = "/usr/bin/fetcher";
    runtime.sources.add(testing::tokenOf(1900, me), fetcher);
    runtime.filter->deliverFlow(runtime.flowFrom(testing::tokenOf(1900, me)));
    runtime.filter->deliverFlow(runtime.flowFrom(testing::tokenOf(1900, me), NETrafficDirection::inbound));

    const struct {
        std::vector<std::string> filter;
        std::vector<std::string> apps;  // the signing identifiers of the flows kept, in order
    } cases[] = {
        {{}, {"com.example.console", "com.example.fetcher", "com.example.fetcher"}},
        {{"--app", "com.example.fetcher"}, {"com.example.fetcher", "com.example.fetcher"}},
        {{"--app", "com.example.fetcher", "--kind", "incoming"}, {"com.example.fetcher"}},
        {{"--program", "/usr/bin/", "--program", "/Applications/"},
         {"com.example.console", "com.example.fetcher", "com.example.fetcher"}},
        {{"--user", std::to_string(me), "--verdict", "blocked"}, {}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> arguments = {"network", "--json"};
        arguments.insert(arguments.end(), c.filter.begin(), c.filter.end());
        const Run run = console(arguments);
        ASSERT_EQ(run.status, 0) << run.err;
        std::vector<std::string> apps;
        std::istringstream lines(run.out);
        std::string line;
        while (std::getline(lines, line)) {
            const auto page = decodeJson<NetworkObservationSnapshot>(line);
            ASSERT_TRUE(page.ok()) << page.error() << ": " << line;
            for (const auto& event : page.value().events) apps.push_back(event.source.signingID.value_or("-"));
        }
        EXPECT_EQ(apps, c.apps) << run.out;
    }

    const Run table = console({"network", "--by-app", "--json"});
    ASSERT_EQ(table.status, 0) << table.err;
    EXPECT_EQ(table.out.find('\n'), table.out.size() - 1) << table.out;
    const JsonValue document = JsonValue::parse(table.out);
    ASSERT_EQ(document["apps"].size(), 2u) << table.out;
    for (const auto& app : document["apps"]) {
        const bool isFetcher = app["signingID"] == "com.example.fetcher";
        EXPECT_EQ(app["flowsOut"], 1) << app;
        EXPECT_EQ(app["flowsIn"], isFetcher ? 1 : 0) << app;
    }

    const Run text = console({"network", "--by-app", "--sort", "app", "--ascending", "--app", "com.example.fetcher"});
    ASSERT_EQ(text.status, 0) << text.err;
    std::istringstream rows(text.out);
    std::string header, row, rest;
    std::getline(rows, header);
    std::getline(rows, row);
    EXPECT_NE(header.find("^APP"), std::string::npos) << text.out;
    EXPECT_TRUE(row.starts_with("fetcher ")) << text.out;
    EXPECT_FALSE(std::getline(rows, rest)) << "the filter keeps one app: " << text.out;

    // Each flow's line names who is behind it, in the words --app takes.
    const Run lines = console({"network", "--app", "com.example.fetcher"});
    ASSERT_EQ(lines.status, 0) << lines.err;
    EXPECT_NE(lines.out.find(" id=com.example.fetcher team="), std::string::npos) << lines.out;
}

// The console has to say whether the request was sent, because after an interrupt a script must
// know if the policy may have changed.
TEST_F(ConsolePolicyTest, AnInterruptedPolicyCommandExits130AndSaysWhetherTheRequestWasSent) {
    const struct {
        const char* keptCall;  // the call the service never answers; the console is interrupted meanwhile
        const char* said;
        int requests;
    } cases[] = {
        {networkSnapshotSelector, "before the policy request was sent", 0},
        {changePolicySelector, "whether it was applied is unknown", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keptCall);
        // The signal is sent when the call has reached the service, so the moment of the interrupt
        // is fixed by the call and not by a delay. Calls other than the kept one pass, which lets
        // the second case get its snapshot first.
        setHook([&c](const std::string& selector, pid_t client) {
            if (selector != c.keptCall) return true;
            ::kill(client, SIGINT);
            // Keeping the call means that no answer can arrive and let the command finish ahead of
            // the signal.
            return false;
        });
        const Run run = console({"policy", "unblock", "com.example.console"});
        setHook([](const std::string&, pid_t) { return true; });
        // 130 is 128 plus 2, the number of SIGINT, as shells report an interrupted command.
        EXPECT_EQ(run.status, 130) << run.out << run.err;
        EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
        // The kept policy request still counts as one, because it is counted before the hook
        // decides.
        EXPECT_EQ(changeCalls, c.requests);
        // Nothing may appear on standard output, where a script could take it for a verdict.
        EXPECT_EQ(run.out, "");
    }
}

}  // namespace
}  // namespace lodestar
