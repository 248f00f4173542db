#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>

#include <gtest/gtest.h>

#include "platform/content_filter/linux/kernel/cgroup2_mount.h"
#include "platform/content_filter/linux/kernel/ebpf_socket_owners.h"
#include "platform/content_filter/linux/kernel/proc_socket_owners.h"
#include "platform/content_filter/linux/kernel/socket_owners.h"
#include "platform/system/linux/process_info.h"
#include "tests/support/temporary_directory.h"
#include "tests/support/test_cgroup.h"

namespace lodestar {
namespace {

// A descriptor closed with its owner.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        reset(std::exchange(other.fd_, -1));
        return *this;
    }
    ~Descriptor() { reset(); }
    int get() const { return fd_; }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

struct SocketIdentity {
    std::uint64_t cookie = 0;
    std::uint64_t inode = 0;
};

// What sock_diag reports for the socket: its cookie and its sockfs inode.
SocketIdentity identityOf(int fd) {
    SocketIdentity identity;
    socklen_t length = sizeof identity.cookie;
    if (::getsockopt(fd, SOL_SOCKET, SO_COOKIE, &identity.cookie, &length) != 0) ADD_FAILURE() << "SO_COOKIE";
    struct stat status {};
    if (::fstat(fd, &status) != 0) ADD_FAILURE() << "fstat";
    identity.inode = status.st_ino;
    return identity;
}

struct FlowKind {
    const char* name;
    int family;
    int type;
};

const FlowKind flowKinds[] = {
    {"tcp4", AF_INET, SOCK_STREAM},
    {"udp4", AF_INET, SOCK_DGRAM},
    {"tcp6", AF_INET6, SOCK_STREAM},
    {"udp6", AF_INET6, SOCK_DGRAM},
};

// A listening (TCP) or bound (UDP) socket on the loopback address; flows go
// to it only.
class LoopbackPeer {
public:
    // Absent when the family has no loopback address here.
    static std::optional<LoopbackPeer> open(const FlowKind& kind) {
        LoopbackPeer peer;
        peer.socket_.reset(::socket(kind.family, kind.type | SOCK_CLOEXEC, 0));
        if (peer.socket_.get() < 0) return std::nullopt;
        std::memset(&peer.address_, 0, sizeof peer.address_);
        if (kind.family == AF_INET) {
            auto* address = reinterpret_cast<sockaddr_in*>(&peer.address_);
            address->sin_family = AF_INET;
            address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            peer.length_ = sizeof(sockaddr_in);
        } else {
            auto* address = reinterpret_cast<sockaddr_in6*>(&peer.address_);
            address->sin6_family = AF_INET6;
            address->sin6_addr = in6addr_loopback;
            peer.length_ = sizeof(sockaddr_in6);
        }
        if (::bind(peer.socket_.get(), peer.address(), peer.length_) != 0) return std::nullopt;
        if (kind.type == SOCK_STREAM && ::listen(peer.socket_.get(), 8) != 0) return std::nullopt;
        if (::getsockname(peer.socket_.get(), reinterpret_cast<sockaddr*>(&peer.address_), &peer.length_) != 0)
            return std::nullopt;
        peer.type_ = kind.type;
        return peer;
    }

    // Connects (TCP) or sends one datagram to an address (UDP): the calls
    // that start a flow. Only system calls, so a forked child may use it.
    bool startFlow(int fd) const {
        if (type_ == SOCK_STREAM) return ::connect(fd, address(), length_) == 0;
        const char byte = 'x';
        return ::sendto(fd, &byte, 1, 0, address(), length_) == 1;
    }

private:
    const sockaddr* address() const { return reinterpret_cast<const sockaddr*>(&address_); }

    Descriptor socket_;
    sockaddr_storage address_{};
    socklen_t length_ = 0;
    int type_ = SOCK_STREAM;
};

Descriptor newSocket(const FlowKind& kind) { return Descriptor(::socket(kind.family, kind.type | SOCK_CLOEXEC, 0)); }

// A child that runs work, reports whether it succeeded, then waits to be
// released, so the parent can read its /proc entry while it lives. The work
// makes system calls only (it runs after fork).
class HeldChild {
public:
    explicit HeldChild(const std::function<bool(int reportFd)>& work) {
        int ready[2];
        int go[2];
        if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(go, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe2";
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(go[1]);
            const char result = work(ready[1]) ? 1 : 0;
            if (::write(ready[1], &result, 1) != 1) ::_exit(2);
            char release;
            while (::read(go[0], &release, 1) < 0) {
            }
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(go[0]);
        ready_.reset(ready[0]);
        go_.reset(go[1]);
    }
    ~HeldChild() { release(); }

    pid_t pid() const { return pid_; }

    // True once the work has run and succeeded.
    bool waitForWork() {
        char result = 0;
        return ::read(ready_.get(), &result, 1) == 1 && result == 1;
    }

    void release() {
        if (pid_ <= 0) return;
        go_.reset();
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    Descriptor ready_;
    Descriptor go_;
};

bool sendDescriptor(int channel, int fd) {
    char byte = 'f';
    iovec vector{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
    return ::sendmsg(channel, &message, 0) == 1;
}

Descriptor receiveDescriptor(int channel) {
    char byte = 0;
    iovec vector{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    if (::recvmsg(channel, &message, MSG_CMSG_CLOEXEC) != 1) return Descriptor();
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    if (header == nullptr || header->cmsg_type != SCM_RIGHTS) return Descriptor();
    int fd = -1;
    std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
    return Descriptor(fd);
}

// Credentials unlike the test's own, so a field read from the wrong place
// (real for effective, uid for gid) shows. Setting the login uid also starts
// a new audit session; a kernel that refuses it keeps the inherited values,
// which the comparison with /proc covers all the same.
bool takeDistinctCredentials() {
    const int loginuid = ::open("/proc/self/loginuid", O_WRONLY | O_CLOEXEC);
    if (loginuid >= 0) {
        const char value[] = "4242";
        [[maybe_unused]] const ssize_t written = ::write(loginuid, value, sizeof value - 1);
        ::close(loginuid);
    }
    return ::setresgid(2001, 2002, 2002) == 0 && ::setresuid(1001, 1002, 1002) == 0;
}

bool isRoot() { return ::geteuid() == 0; }

// A cgroup of this test program's own, joined once and kept until the
// program ends, so the record's programs see this program's sockets (and
// its children's) and never the rest of the machine.
const lodestar::testing::TestCgroup* ownCgroup() {
    static lodestar::testing::TemporaryDirectory directory;
    static lodestar::testing::TestCgroup cgroup(directory.path());
    return cgroup.ok() ? &cgroup : nullptr;
}

// The eBPF record attached to the test's own cgroup. A machine with kernel
// BTF and root must load it: a verifier rejection is a fault.
std::unique_ptr<EbpfSocketOwners> loadRecord() {
    const auto* cgroup = ownCgroup();
    if (cgroup == nullptr) {
        ADD_FAILURE() << "cannot make a cgroup of the test's own";
        return nullptr;
    }
    auto loaded = EbpfSocketOwners::load(cgroup->path());
    EXPECT_TRUE(loaded.owners) << loaded.error;
    return std::move(loaded.owners);
}

#define SKIP_UNLESS_EBPF_POSSIBLE()                                                                  \
    do {                                                                                             \
        if (!isRoot()) GTEST_SKIP() << "needs root: loads eBPF programs onto a cgroup";              \
        if (!std::filesystem::exists("/sys/kernel/btf/vmlinux")) GTEST_SKIP() << "needs kernel BTF"; \
    } while (false)

enum class Method { ebpf, scan };

class OwnerOfOwnSocket : public ::testing::TestWithParam<std::tuple<Method, FlowKind>> {};

TEST_P(OwnerOfOwnSocket, IsThisProcessWithTheTokenProcReports) {
    const auto [method, kind] = GetParam();
    if (method == Method::ebpf) SKIP_UNLESS_EBPF_POSSIBLE();
    if (!isRoot()) GTEST_SKIP() << "needs root: reads every process's descriptors";
    std::unique_ptr<SocketOwners> owners;
    if (method == Method::ebpf) {
        owners = loadRecord();
        ASSERT_TRUE(owners);
    } else {
        owners = std::make_unique<ProcSocketOwners>();
    }
    auto peer = LoopbackPeer::open(kind);
    if (!peer) GTEST_SKIP() << "no loopback address for " << kind.name;

    Descriptor socket = newSocket(kind);
    ASSERT_GE(socket.get(), 0);
    ASSERT_TRUE(peer->startFlow(socket.get()));
    const SocketIdentity identity = identityOf(socket.get());

    const auto owner = owners->ownerOf(identity.cookie, identity.inode);
    ASSERT_TRUE(owner);
    EXPECT_EQ(*owner, auditTokenForProcess(::getpid()));
    // The record answered, not the scan behind it.
    EXPECT_EQ(owners->counts().fromRecord, method == Method::ebpf ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Flows, OwnerOfOwnSocket,
                         ::testing::Combine(::testing::Values(Method::ebpf, Method::scan), ::testing::ValuesIn(flowKinds)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param) == Method::ebpf ? "ebpf_" : "scan_") +
                                    std::get<1>(info.param).name;
                         });

class EbpfOwner : public ::testing::TestWithParam<FlowKind> {};

// The process that starts the flow owns it, not the one that made the socket.
TEST_P(EbpfOwner, ChildThatStartsTheFlowOnAnInheritedSocketOwnsIt) {
    SKIP_UNLESS_EBPF_POSSIBLE();
    const FlowKind kind = GetParam();
    auto record = loadRecord();
    ASSERT_TRUE(record);
    auto peer = LoopbackPeer::open(kind);
    if (!peer) GTEST_SKIP() << "no loopback address for " << kind.name;
    Descriptor socket = newSocket(kind);
    ASSERT_GE(socket.get(), 0);
    const SocketIdentity identity = identityOf(socket.get());
    ASSERT_EQ(record->recordedOwner(identity.cookie), auditTokenForProcess(::getpid()));

    const int fd = socket.get();
    HeldChild child([&](int) { return takeDistinctCredentials() && peer->startFlow(fd); });
    ASSERT_TRUE(child.waitForWork());
    const auto childToken = auditTokenForProcess(child.pid());
    ASSERT_TRUE(childToken);
    EXPECT_EQ(childToken->val[1], 1002u);

    EXPECT_EQ(record->ownerOf(identity.cookie, identity.inode), childToken);
}

// A socket made and connected by a process that then handed it over and
// exited still names that process: the token is what was recorded.
TEST_P(EbpfOwner, OwnerThatHandedTheSocketOverAndExitedIsStillNamed) {
    SKIP_UNLESS_EBPF_POSSIBLE();
    const FlowKind kind = GetParam();
    auto record = loadRecord();
    ASSERT_TRUE(record);
    auto peer = LoopbackPeer::open(kind);
    if (!peer) GTEST_SKIP() << "no loopback address for " << kind.name;
    int channel[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel), 0);
    Descriptor ours(channel[0]);
    Descriptor theirs(channel[1]);

    HeldChild child([&](int) {
        if (!takeDistinctCredentials()) return false;
        const int fd = ::socket(kind.family, kind.type | SOCK_CLOEXEC, 0);
        return fd >= 0 && peer->startFlow(fd) && sendDescriptor(theirs.get(), fd);
    });
    ASSERT_TRUE(child.waitForWork());
    const auto childToken = auditTokenForProcess(child.pid());
    ASSERT_TRUE(childToken);
    Descriptor socket = receiveDescriptor(ours.get());
    ASSERT_GE(socket.get(), 0);
    child.release();
    ASSERT_NE(auditTokenForProcess(audit_token_to_pid(*childToken)), childToken);

    const SocketIdentity identity = identityOf(socket.get());
    EXPECT_EQ(record->ownerOf(identity.cookie, identity.inode), childToken);
}

INSTANTIATE_TEST_SUITE_P(Flows, EbpfOwner, ::testing::ValuesIn(flowKinds),
                         [](const auto& info) { return std::string(info.param.name); });

// A flow may be judged after its socket is closed: the owner, and the file
// it ran when it acted (identity and path), outlive the socket.
TEST(EbpfRecord, AReleasedSocketKeepsItsOwnerAndTheProgramItRan) {
    SKIP_UNLESS_EBPF_POSSIBLE();
    auto record = loadRecord();
    ASSERT_TRUE(record);
    struct stat self {};
    ASSERT_EQ(::stat("/proc/self/exe", &self), 0);
    const std::string selfPath = std::filesystem::canonical("/proc/self/exe").string();
    for (const FlowKind& kind : {flowKinds[0], flowKinds[1]}) {
        auto peer = LoopbackPeer::open(kind);
        ASSERT_TRUE(peer);
        Descriptor socket = newSocket(kind);
        ASSERT_TRUE(peer->startFlow(socket.get()));
        const SocketIdentity identity = identityOf(socket.get());
        socket.reset();
        const auto owner = record->recordedSocketOwner(identity.cookie);
        ASSERT_TRUE(owner) << kind.name;
        EXPECT_EQ(owner->token, auditTokenForProcess(::getpid())) << kind.name;
        ASSERT_TRUE(owner->program) << kind.name;
        EXPECT_EQ(owner->program->pid, ::getpid());
        EXPECT_EQ(owner->program->device, static_cast<std::uint64_t>(self.st_dev)) << kind.name;
        EXPECT_EQ(owner->program->inode, static_cast<std::uint64_t>(self.st_ino)) << kind.name;
        EXPECT_EQ(owner->program->changeSeconds, self.st_ctim.tv_sec) << kind.name;
        EXPECT_EQ(owner->program->changeNanoseconds, self.st_ctim.tv_nsec) << kind.name;
        EXPECT_EQ(owner->program->path, selfPath) << kind.name;
    }
}

// A block turns the allowed flows of the app's sockets into dropped ones,
// however many the verdicts hold (they are read in batches), and only once.
TEST(EbpfRecord, DropsTheJudgedFlowsOfTheSocketsItIsAskedAbout) {
    SKIP_UNLESS_EBPF_POSSIBLE();
    auto record = loadRecord();
    ASSERT_TRUE(record);
    SocketTuple flow;
    flow.family = AF_INET;
    flow.protocol = IPPROTO_UDP;
    flow.remotePort = 53;
    constexpr std::uint64_t sockets = 3000;
    for (std::uint64_t cookie = 1; cookie <= sockets; ++cookie) record->judgeSocket(cookie, flow, cookie != 7);
    const auto even = [](std::uint64_t cookie) { return cookie % 2 == 0; };
    EXPECT_EQ(record->dropJudgedFlows(even), sockets / 2);
    EXPECT_EQ(record->dropJudgedFlows(even), 0u) << "already dropped";
    EXPECT_EQ(record->dropJudgedFlows([](std::uint64_t) { return true; }), sockets / 2 - 1)
        << "the odd ones, but not socket 7, which was dropped from the start";
}

// A thread's flow belongs to its process: the pid is the thread group's and
// the pid version its leader's start time, not the thread's.
TEST(EbpfRecord, FlowsStartedByAThreadBelongToItsProcess) {
    SKIP_UNLESS_EBPF_POSSIBLE();
    auto record = loadRecord();
    ASSERT_TRUE(record);
    auto peer = LoopbackPeer::open(flowKinds[0]);
    ASSERT_TRUE(peer);
    Descriptor socket;
    std::thread([&] {
        socket = newSocket(flowKinds[0]);
        if (!peer->startFlow(socket.get())) socket.reset();
    }).join();
    ASSERT_GE(socket.get(), 0);
    const SocketIdentity identity = identityOf(socket.get());
    EXPECT_EQ(record->recordedOwner(identity.cookie), auditTokenForProcess(::getpid()));
}

// Sockets from before the programs were attached are found by their inode.
TEST(EbpfRecord, SocketsItNeverSawAreFoundByScanning) {
    SKIP_UNLESS_EBPF_POSSIBLE();
    auto peer = LoopbackPeer::open(flowKinds[0]);
    ASSERT_TRUE(peer);
    Descriptor socket = newSocket(flowKinds[0]);
    ASSERT_TRUE(peer->startFlow(socket.get()));
    const SocketIdentity identity = identityOf(socket.get());
    auto record = loadRecord();
    ASSERT_TRUE(record);

    EXPECT_FALSE(record->recordedOwner(identity.cookie));
    EXPECT_EQ(record->ownerOf(identity.cookie, identity.inode), auditTokenForProcess(::getpid()));
    EXPECT_EQ(record->ownerOf(identity.cookie, 0), std::nullopt);
    EXPECT_EQ(record->counts(), (SocketOwnerCounts{0, 1, 1, 0}));
}

TEST(ProcScan, UnheldSocketsAndExhaustedBoundsGiveNoOwner) {
    Descriptor socket = newSocket(flowKinds[1]);
    const SocketIdentity identity = identityOf(socket.get());
    ProcSocketOwners bounded(ProcScanLimits{std::chrono::milliseconds(250), 0});
    EXPECT_EQ(bounded.ownerOf(identity.cookie, identity.inode), std::nullopt);
    EXPECT_EQ(bounded.counts(), (SocketOwnerCounts{0, 0, 1, 1}));

    ProcSocketOwners owners;
    socket.reset();
    EXPECT_EQ(owners.ownerOf(identity.cookie, identity.inode), std::nullopt);
    EXPECT_EQ(owners.ownerOf(identity.cookie, 0), std::nullopt);
    EXPECT_EQ(owners.counts(), (SocketOwnerCounts{0, 0, 2, 0}));
}

TEST(MakeSocketOwners, UsesTheRecordWhereItLoads) {
    SKIP_UNLESS_EBPF_POSSIBLE();
    auto sink = std::make_shared<CapturingLogSink>();
    Logger log("lodestar.network", "content-filter", sink);
    const auto* cgroup = ownCgroup();
    ASSERT_NE(cgroup, nullptr);
    auto owners = makeSocketOwners(log, SocketOwnersOptions{cgroup->path(), {}});
    ASSERT_TRUE(owners);
    EXPECT_TRUE(owners->usesEbpf());
    EXPECT_STREQ(owners->method(), "ebpf");
    EXPECT_TRUE(sink->entries().empty());
}

// Where the programs cannot attach, the scan takes over after one line that
// says why and that lookups are slower.
TEST(MakeSocketOwners, FallsBackToScanningWithOneLineSayingWhy) {
    const auto notACgroup = std::filesystem::temp_directory_path();
    auto sink = std::make_shared<CapturingLogSink>();
    Logger log("lodestar.network", "content-filter", sink);
    auto owners = makeSocketOwners(log, SocketOwnersOptions{notACgroup.string(), {}});
    ASSERT_TRUE(owners);
    EXPECT_FALSE(owners->usesEbpf());
    EXPECT_STREQ(owners->method(), "proc-scan");
    const auto entries = sink->entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].level, LogLevel::error);
    EXPECT_NE(entries[0].message.find("slower"), std::string::npos) << entries[0].message;
    // The reason names the failing step: loading without privilege, attaching
    // to a directory that is no cgroup with it.
    EXPECT_NE(entries[0].message.find(isRoot() ? "attaching" : "loading"), std::string::npos) << entries[0].message;
}

TEST(Cgroup2Mount, IsReadFromMountInfo) {
    const std::string unified =
        "42 32 0:39 / /sys/fs/cgroup/unified rw,relatime shared:10 - cgroup2 cgroup2 rw\n";
    const std::string hybridV1 = "33 32 0:28 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n";
    const struct {
        const char* name;
        std::string mountInfo;
        std::optional<std::string> expected;
    } cases[] = {
        {"hybrid", hybridV1 + unified, "/sys/fs/cgroup/unified"},
        {"unified, no optional fields", "30 1 0:26 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw", "/sys/fs/cgroup"},
        {"escaped space", "30 1 0:26 / /mnt/c\\040g rw - cgroup2 none rw\n", "/mnt/c g"},
        {"a subtree mount is second choice",
         "30 1 0:26 /system.slice /sub rw - cgroup2 none rw\n31 1 0:26 / /root rw - cgroup2 none rw\n", "/root"},
        {"only a subtree", "30 1 0:26 /system.slice /sub rw - cgroup2 none rw\n", "/sub"},
        {"cgroup v1 only", hybridV1, std::nullopt},
        {"type in the wrong field", "30 1 0:26 / /x rw cgroup2 - tmpfs none rw\n", std::nullopt},
        {"cut escape", "30 1 0:26 / /x\\04 rw - cgroup2 none rw\n", std::nullopt},
        {"NUL escape", "30 1 0:26 / /x\\000 rw - cgroup2 none rw\n", std::nullopt},
        {"relative mount point", "30 1 0:26 / x rw - cgroup2 none rw\n", std::nullopt},
        {"no separator", "30 1 0:26 / /x rw cgroup2 none rw a b\n", std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(cgroup2MountFromMountInfo(c.mountInfo), c.expected) << c.name;
}

}  // namespace
}  // namespace lodestar
