#include <poll.h>
#include <sys/prctl.h>
#include <sys/statvfs.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <thread>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/xpc/linux/socket_io.h"
#include "platform/xpc/linux/unix_socket_xpc.h"
#include "platform/xpc/xpc_client.h"
#include "platform/xpc/xpc_frame.h"
#include "tests/support/child_process.h"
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
            {
                std::lock_guard guard(lock);
                echoed.push_back(argument.data);
            }
            reply(argument.data);
        } else if (selector == "count:") {
            ++counted;
            reply(std::to_string(argument.cursor));
        } else {
            std::lock_guard guard(lock);
            held.push_back({argument.cursor, std::move(reply)});
        }
    }
    std::mutex lock;
    std::vector<std::pair<std::uint64_t, XPCReply>> held;
    std::vector<std::string> echoed;
    std::atomic<int> counted{0};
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
    std::shared_ptr<CapturingLogSink> log = std::make_shared<CapturingLogSink>();
    std::shared_ptr<NSXPCListener> listener;

    void SetUp() override {
        ::setenv("LODESTAR_RUNTIME_DIR", (directory.path() / "run").c_str(), 1);
        signing->guest = errSecSuccess;
        listener = openListener(UnixSocketListenerLimits{});
        ASSERT_TRUE(listener->resume()) << listener->failureReason();
    }
    std::shared_ptr<NSXPCListener> openListener(const UnixSocketListenerLimits& limits) {
        auto opened = makeUnixSocketListener(serviceName, signing, limits, log, "com.example.observer");
        EXPECT_TRUE(opened->setConnectionCodeSigningRequirement(
            "anchor apple generic and identifier \"com.lanternworks.lodestar\" and certificate leaf[subject.OU] = "
            "\"ABCDE12345\""));
        opened->setDelegate(delegate);
        return opened;
    }
    // The listener again, with other limits.
    void reopen(const UnixSocketListenerLimits& limits) {
        listener->invalidate();
        listener = openListener(limits);
        ASSERT_TRUE(listener->resume()) << listener->failureReason();
    }
    // Lets peers running as other users reach the runtime directory.
    void openToOtherUsers() {
        std::filesystem::permissions(directory.path(), std::filesystem::perms::all &
                                                           ~std::filesystem::perms::others_write &
                                                           ~std::filesystem::perms::group_write);
    }
    // A plain socket to the service, for peers that misbehave.
    static int rawConnection() {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const UnixSocketAddress address(serviceSocketPath(serviceName));
        if (fd < 0 || ::connect(fd, address.get(), address.size()) != 0) {
            if (fd >= 0) ::close(fd);
            return -1;
        }
        return fd;
    }
    // Whether the service shut the connection within the wait.
    static bool closedByService(int fd, std::chrono::milliseconds wait = 20s) {
        pollfd closed{fd, POLLRDHUP, 0};
        return ::poll(&closed, 1, static_cast<int>(wait.count())) == 1 && (closed.revents & (POLLRDHUP | POLLHUP)) != 0;
    }
    std::vector<std::string> echoed() {
        std::lock_guard guard(delegate->object->lock);
        return delegate->object->echoed;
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

// A refused peer is told it was not admitted, nothing more, and the log
// says who it was and why (one line for the burst: one cause).
TEST_F(UnixSocketXPC, ARefusedPeerNeverReachesTheDelegate) {
    for (const OSStatus refusal : {errSecCSReqFailed, errSecCSUnsigned, errSecCSSignatureFailed}) {
        signing->validity = refusal;
        auto client = connect();
        EXPECT_EQ(await(client->call("echo:", data("hello"))), std::nullopt) << refusal;
        EXPECT_EQ(client->refusal(), XPCRefusal::notAdmitted);
    }
    // (How many lines the burst took depends on how long it took, at most
    // one a second; the first names all.)
    const auto lines = log->entries();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].category, "admission");
    EXPECT_EQ(lines[0].message, "Refused a client (pid " + std::to_string(::getpid()) + ", uid " +
                                    std::to_string(::geteuid()) + ", " +
                                    std::filesystem::read_symlink("/proc/self/exe").string() +
                                    "): its code signature does not satisfy the observer's requirement");
    for (const auto& line : lines) {
        EXPECT_NE(line.message.find("its code signature does not satisfy"), std::string::npos) << line.message;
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

// Admission is bound to the process that connected and to the program it
// ran: another process speaking on the connection, the same process after
// it became another program, (for a user other than root) one that loaded
// foreign code, or what was written before admission, is not heard.
TEST_F(UnixSocketXPC, OnlyTheAdmittedProcessRunningTheAdmittedProgramIsHeard) {
    const bool root = ::geteuid() == 0;
    if (root) openToOtherUsers();
    const struct {
        const char* mode;
        std::vector<std::string> extra;
        int exitStatus;
    } peers[] = {
        {"call", {}, 0},
        {"fork", {}, 0},  // answered, then closed when the child spoke
        {"exec", {}, 0},  // answered, then closed when cat spoke
        {"dlopen", {LODESTAR_PROBE_LIBRARY}, 3},  // never answered
        {"queued", {}, 0},  // a call written before its admission was answered: closed unanswered
    };
    for (const auto& peer : peers) {
        std::vector<std::string> arguments{serviceName, peer.mode};
        // Only root can load code into root's own processes: a root peer
        // that does is still served, so the foreign code is loaded by
        // another user's peer.
        if (root) arguments.insert(arguments.begin(), {"--as-user", "65534"});
        arguments.insert(arguments.end(), peer.extra.begin(), peer.extra.end());
        const auto result = testing::runToCompletion(LODESTAR_IPC_PEER_PROBE, arguments, {}, directory.path().string());
        // Where no unprivileged user may make a user namespace, that way in
        // is closed by the machine already.
        if (std::string_view(peer.mode) == "userns" && result.exitStatus == 7) continue;
        EXPECT_EQ(result.exitStatus, peer.exitStatus) << peer.mode << ": " << result.standardError;
    }
    const auto heard = echoed();
    EXPECT_EQ(std::count(heard.begin(), heard.end(), "first"), 3);
    EXPECT_EQ(std::count(heard.begin(), heard.end(), "second"), 0);
    EXPECT_EQ(std::count(heard.begin(), heard.end(), "queued"), 0);
}

TEST_F(UnixSocketXPC, AnExecutableOverTheSizeLimitIsRefusedBeforeItsCodeIsLookedAt) {
    UnixSocketListenerLimits limits;
    limits.maxAdmissionExecutableBytes = 1;
    reopen(limits);
    const int before = signing->guestLookups;
    EXPECT_EQ(await(connect()->call("echo:", data("hello"))), std::nullopt);
    EXPECT_EQ(signing->guestLookups, before);
}

// A client that sends calls and never reads the replies: reading stops
// once its replies back up, and it is cut off when it takes none of them.
TEST_F(UnixSocketXPC, AClientThatNeverReadsIsHeldBackAndCutOff) {
    UnixSocketListenerLimits limits;
    limits.replyStallTimeout = 200ms;
    reopen(limits);
    const int flooding = rawConnection();
    ASSERT_GE(flooding, 0);
    ASSERT_EQ(echoAdmission(flooding), AdmissionAnswer::admitted);
    const std::string call = encodeXPCFrame(XPCFrame{XPCFrame::Type::call, 1, "count:", cursor(7)});
    constexpr int calls = 20000;
    int sent = 0;
    for (; sent < calls; ++sent) {
        pollfd writable{flooding, POLLOUT, 0};
        if (::poll(&writable, 1, 2000) != 1 || (writable.revents & POLLOUT) == 0) break;
        if (::send(flooding, call.data(), call.size(), MSG_NOSIGNAL | MSG_DONTWAIT) != static_cast<ssize_t>(call.size())) break;
    }
    EXPECT_TRUE(closedByService(flooding));
    EXPECT_LT(delegate->object->counted.load(), calls);
    ::close(flooding);
    // Everyone else is still served.
    EXPECT_EQ(await(connect()->call("echo:", data("still here"))), "still here");
}

// Idle connections of one user hold at most that user's slots, and only
// until the first-call deadline.
TEST_F(UnixSocketXPC, IdleConnectionsLoseTheirSlots) {
    UnixSocketListenerLimits limits;
    limits.firstCallDeadline = 300ms;
    reopen(limits);
    // A client of the library answers its admission at once and then never calls.
    auto silent = connectToService(serviceName, nullptr);
    ASSERT_TRUE(silent);
    std::vector<int> idle;
    for (int i = 0; i < 120; ++i) idle.push_back(rawConnection());
    std::optional<std::string> answer;
    for (int attempt = 0; attempt < 200 && answer != "served"; ++attempt) {
        if (auto client = connectToService(serviceName, nullptr)) answer = await(client->call("echo:", data("served")));
        if (answer != "served") std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(answer, "served");
    for (const int fd : idle) {
        if (fd < 0) continue;
        EXPECT_TRUE(closedByService(fd));
        ::close(fd);
    }
    for (int i = 0; i < 200 && silent->connected(); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(silent->connected()) << "a client that answered its admission but never called kept its slot";
}

// Another account's idle connections never lock this one out.
TEST_F(UnixSocketXPC, OneUserCannotLockOutAnother) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
    UnixSocketListenerLimits limits;
    limits.firstCallDeadline = 60s;
    reopen(limits);
    openToOtherUsers();
    const UnixSocketAddress address(serviceSocketPath(serviceName));
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t other = ::fork();
    if (other == 0) {
        // Only async-signal-safe calls from here on.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
        char connected = 0;
        for (int i = 0; i < 120; ++i) {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            if (fd >= 0 && ::connect(fd, address.get(), address.size()) == 0) ++connected;
        }
        [[maybe_unused]] const ssize_t ignored = ::write(report[1], &connected, 1);
        ::pause();
        ::_exit(0);
    }
    ::close(report[1]);
    char connected = 0;
    ASSERT_EQ(::read(report[0], &connected, 1), 1);
    ::close(report[0]);
    EXPECT_EQ(connected, 120);
    auto client = connect();
    EXPECT_EQ(await(client->call("echo:", data("mine"))), "mine");
    ::kill(other, SIGKILL);
    ::waitpid(other, nullptr, 0);
}

// A daemon that names its installed client admits only that file as the
// kernel starts it (set-group-id, so secure from its first instruction):
// the same program copied elsewhere is refused.
TEST_F(UnixSocketXPC, OnlyTheInstalledClientStartedSecureIsAdmittedWhenOneIsNamed) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to install a set-group-id program";
    if (!std::filesystem::exists("/usr/bin/setpriv")) GTEST_SKIP() << "needs setpriv";
    struct statvfs volume {};
    if (::statvfs(directory.path().c_str(), &volume) != 0 || (volume.f_flag & ST_NOSUID) != 0 ||
        ::prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) != 0) {
        GTEST_SKIP() << "set-group-id programs do not change credentials here (nosuid, or no new privileges)";
    }
    openToOtherUsers();
    const auto installed = directory.path() / "installed-probe";
    const auto copy = directory.path() / "copied-probe";
    std::filesystem::copy_file(LODESTAR_IPC_PEER_PROBE, installed);
    std::filesystem::copy_file(LODESTAR_IPC_PEER_PROBE, copy);
    ASSERT_EQ(::chown(installed.c_str(), 0, 60010), 0);
    ASSERT_EQ(::chmod(installed.c_str(), 02755), 0);
    ASSERT_EQ(::chmod(copy.c_str(), 0755), 0);
    UnixSocketListenerLimits limits;
    limits.onlyInstalledClient = installed.string();
    reopen(limits);
    const auto asNobody = [&](const std::filesystem::path& program, const std::string& group = "65534") {
        return testing::runToCompletion(
                   "/usr/bin/setpriv",
                   {"--reuid=65534", "--regid=" + group, "--clear-groups", program.string(), serviceName, "call"}, {},
                   directory.path().string())
            .exitStatus;
    };
    EXPECT_EQ(asNobody(installed), 0);
    EXPECT_EQ(asNobody(copy), 3);  // never answered
    // Run by a process that has the file's group already, the exec changes
    // nothing, so the kernel does not start it secure: refused too.
    EXPECT_EQ(asNobody(installed, "60010"), 3);
    // A client of this (root's) process, not the installed file either.
    auto own = connect();
    EXPECT_EQ(await(own->call("echo:", data("mine"))), std::nullopt);
    EXPECT_EQ(own->refusal(), XPCRefusal::notAdmitted);
    ASSERT_FALSE(log->entries().empty());
    EXPECT_NE(log->entries()[0].message.find("the peer is not the installed console"), std::string::npos)
        << log->entries()[0].message;
}

// A peer turned away for want of a slot is told so, and the log says so.
TEST_F(UnixSocketXPC, APeerPastItsUsersSlotsIsToldTheServiceIsFull) {
    UnixSocketListenerLimits limits;
    limits.maxConnectionsPerUser = 1;
    reopen(limits);
    auto first = connect();
    ASSERT_EQ(await(first->call("echo:", data("first"))), "first");
    auto second = connect();
    EXPECT_EQ(await(second->call("echo:", data("second"))), std::nullopt);
    EXPECT_EQ(second->refusal(), XPCRefusal::full);
    EXPECT_EQ(first->refusal(), std::nullopt);
    ASSERT_EQ(log->entries().size(), 1u);
    EXPECT_NE(log->entries()[0].message.find("its user has every connection it may have"), std::string::npos)
        << log->entries()[0].message;
}

// A share of the slots is kept for root: other users filling all of theirs
// never keep the administrator out.
TEST_F(UnixSocketXPC, SlotsKeptForRootOutlastEveryOtherUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run peers as other users";
    UnixSocketListenerLimits limits;
    limits.maxConnections = 6;
    limits.connectionsKeptForRoot = 2;
    limits.maxConnectionsPerUser = 2;
    limits.firstCallDeadline = 60s;
    reopen(limits);
    openToOtherUsers();
    const UnixSocketAddress address(serviceSocketPath(serviceName));
    const std::string call = encodeXPCFrame(XPCFrame{XPCFrame::Type::call, 1, "echo:", data("x")});
    std::vector<pid_t> users;
    // Each user opens its connections, calls on each, and reports how many
    // the service closed unanswered (refused) and how many it answered and
    // keeps open.
    const auto connectAs = [&](uid_t user, int connections) -> std::pair<int, int> {
        int report[2];
        if (::pipe(report) != 0) return {-1, -1};
        const pid_t child = ::fork();
        if (child == 0) {
            // Only async-signal-safe calls from here on.
            if (::setgid(user) != 0 || ::setuid(user) != 0 || ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) ::_exit(1);
            char counts[2] = {0, 0};
            for (int i = 0; i < connections; ++i) {
                const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
                if (fd < 0 || ::connect(fd, address.get(), address.size()) != 0) continue;
                if (echoAdmission(fd) != AdmissionAnswer::admitted ||
                    ::send(fd, call.data(), call.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(call.size())) {
                    ++counts[0];
                    continue;
                }
                // A reply's header (length, version, type 2), or a refusal
                // frame and the end of the connection.
                char head[6] = {};
                const bool replied = ::recv(fd, head, sizeof head, MSG_WAITALL) == sizeof head && head[5] == 2;
                ++counts[replied ? 1 : 0];
            }
            [[maybe_unused]] const ssize_t ignored = ::write(report[1], counts, 2);
            ::pause();
            ::_exit(0);
        }
        users.push_back(child);
        ::close(report[1]);
        char counts[2] = {-1, -1};
        const bool read = ::read(report[0], counts, 2) == 2;
        ::close(report[0]);
        return read ? std::pair<int, int>{counts[0], counts[1]} : std::pair<int, int>{-1, -1};
    };
    // Two users fill the four ordinary slots (a third connection of each is
    // over the per-user limit); a third user finds none left.
    EXPECT_EQ(connectAs(60001, 3), std::make_pair(1, 2));
    EXPECT_EQ(connectAs(60002, 3), std::make_pair(1, 2));
    EXPECT_EQ(connectAs(60003, 1), std::make_pair(1, 0));
    auto first = connect();
    auto second = connect();
    EXPECT_EQ(await(first->call("echo:", data("root"))), "root");
    EXPECT_EQ(await(second->call("echo:", data("root again"))), "root again");
    for (const pid_t user : users) {
        ::kill(user, SIGKILL);
        ::waitpid(user, nullptr, 0);
    }
}

// Code injected by a process of the peer's own user, in the ways such a
// process can: a peer that leaves itself dumpable, runs code copied into
// anonymous memory, has its code changed in place, or runs under a
// system-call filter is not heard; and a process of the same user cannot
// write an admitted peer's memory at all.
TEST_F(UnixSocketXPC, CodeInjectedByTheSameUserIsNotHeard) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the peer as another user";
    openToOtherUsers();
    const struct {
        const char* mode;
        std::vector<std::string> extra;
        int exitStatus;
    } peers[] = {
        {"call", {}, 0},
        {"dumpable", {}, 3},                           // never answered
        {"relocated", {LODESTAR_PROBE_LIBRARY}, 3},    // never answered
        {"text-write", {}, 0},                         // answered, then closed once the code changed
        {"seccomp", {}, 0},                            // answered, then closed once filtered
        {"userns", {}, 3},                             // never answered
    };
    for (const auto& peer : peers) {
        std::vector<std::string> arguments{"--as-user", "65534", serviceName, peer.mode};
        arguments.insert(arguments.end(), peer.extra.begin(), peer.extra.end());
        const auto result = testing::runToCompletion(LODESTAR_IPC_PEER_PROBE, arguments, {}, directory.path().string());
        EXPECT_EQ(result.exitStatus, peer.exitStatus) << peer.mode << ": " << result.standardError;
    }
    const auto heard = echoed();
    EXPECT_EQ(std::count(heard.begin(), heard.end(), "first"), 3);
    EXPECT_EQ(std::count(heard.begin(), heard.end(), "second"), 0);
}

// Code hashed to admit one user's peers comes out of that user's budget:
// once it is spent their peers are refused unhashed, and everyone else is
// still admitted.
TEST_F(UnixSocketXPC, AUserPastTheirHashingBudgetIsRefusedAndOthersAreNot) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
    UnixSocketListenerLimits limits;
    limits.admissionHashBytesPerSecond = 0;  // no refill during the test
    limits.admissionHashBurstBytes = 3 << 20;
    reopen(limits);
    signing->hashedBytesPerCheck = 2 << 20;
    openToOtherUsers();
    const auto callAs = [&](const char* user) {
        return testing::runToCompletion(LODESTAR_IPC_PEER_PROBE, {"--as-user", user, serviceName, "call"}, {},
                                        directory.path().string())
            .exitStatus;
    };
    EXPECT_EQ(callAs("65534"), 0);
    EXPECT_EQ(callAs("65534"), 3);  // 2 MiB more do not fit in the 1 MiB left
    EXPECT_EQ(callAs("60001"), 0);
    EXPECT_EQ(await(connect()->call("echo:", data("root"))), "root");
    EXPECT_EQ(signing->hashChecksRefused.load(), 1);
}

TEST_F(UnixSocketXPC, ASecondInstanceLeavesTheFirstServing) {
    auto second = openListener(UnixSocketListenerLimits{});
    EXPECT_FALSE(second->resume());
    EXPECT_NE(second->failureReason().find("another instance (pid " + std::to_string(::getpid()) + ")"),
              std::string::npos)
        << second->failureReason();
    second->invalidate();
    EXPECT_EQ(await(connect()->call("echo:", data("first"))), "first");
}

TEST_F(UnixSocketXPC, ARuntimeDirectoryDeeperThanASocketAddressWorks) {
    listener->invalidate();
    const auto deep = directory.path() / std::string(120, 'r') / "run";
    std::filesystem::create_directories(deep.parent_path());
    ::setenv("LODESTAR_RUNTIME_DIR", deep.c_str(), 1);
    listener = openListener(UnixSocketListenerLimits{});
    ASSERT_TRUE(listener->resume()) << listener->failureReason();
    EXPECT_EQ(await(connect()->call("echo:", data("deep"))), "deep");
}

}  // namespace
}  // namespace lodestar
