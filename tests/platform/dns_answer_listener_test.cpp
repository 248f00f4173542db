#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/capability.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/content_filter/linux/dns_answer_listener.h"
#include "tests/support/dns_message_builder.h"

namespace lodestar {
namespace {

using testing::DnsMessageBuilder;
using namespace std::chrono_literals;

// Runs body on a thread of its own in a network namespace made for it, with
// loopback up; the namespace goes away with the thread and its sockets.
// The listener's thread, started from body, inherits it.
void inFreshNetworkNamespace(const std::function<void()>& body) {
    std::thread([&] {
        if (::unshare(CLONE_NEWNET) != 0) {
            ADD_FAILURE() << "unshare(CLONE_NEWNET): " << std::strerror(errno);
            return;
        }
        const int control = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ifreq request{};
        std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
        const bool up = control >= 0 && ::ioctl(control, SIOCGIFFLAGS, &request) == 0 &&
                        (request.ifr_flags |= IFF_UP, ::ioctl(control, SIOCSIFFLAGS, &request) == 0);
        if (control >= 0) ::close(control);
        if (!up) {
            ADD_FAILURE() << "bringing loopback up: " << std::strerror(errno);
            return;
        }
        body();
    }).join();
}

// A UDP socket bound to port 53 of a loopback address, as a local resolver's.
class FakeResolver {
public:
    explicit FakeResolver(int family, std::uint16_t port = 53) : family_(family) {
        fd_ = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_storage address = loopback(port);
        bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~FakeResolver() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool bound() const { return bound_; }
    void answer(const std::vector<std::uint8_t>& message) {
        sockaddr_storage to = loopback(40000);
        ASSERT_EQ(::sendto(fd_, message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
                  static_cast<ssize_t>(message.size()))
            << std::strerror(errno);
    }

private:
    sockaddr_storage loopback(std::uint16_t port) const {
        sockaddr_storage storage{};
        if (family_ == AF_INET) {
            auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
            v4->sin_family = AF_INET;
            v4->sin_port = htons(port);
            v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        } else {
            auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
            v6->sin6_family = AF_INET6;
            v6->sin6_port = htons(port);
            v6->sin6_addr = in6addr_loopback;
        }
        return storage;
    }

    int family_;
    int fd_ = -1;
    bool bound_ = false;
};

// Counts the answers the listener hands on, for a test to wait for.
struct AnswerWaiter {
    std::mutex lock;
    std::condition_variable changed;
    int answers = 0;

    DnsAnswerListener::AnswerObserver observer() {
        return [this](const DnsAnswer&) {
            const std::lock_guard held(lock);
            ++answers;
            changed.notify_all();
        };
    }
    bool waitFor(int count) {
        std::unique_lock held(lock);
        return changed.wait_for(held, 20s, [&] { return answers >= count; });
    }
};

struct ListenerTest : ::testing::Test {
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    }
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<HostNameCache> cache = std::make_shared<HostNameCache>(clock);
    std::shared_ptr<CapturingLogSink> log = std::make_shared<CapturingLogSink>();
    AnswerWaiter waiter;
};

TEST_F(ListenerTest, LearnsNamesFromAnswersOverLoopback) {
    const std::array<std::uint8_t, 4> learnt{198, 51, 100, 10};
    const std::array<std::uint8_t, 4> notFromPort53{198, 51, 100, 11};
    inFreshNetworkNamespace([&] {
        DnsAnswerListener listener(cache, Logger("test", "dns", log), waiter.observer());
        ASSERT_EQ(listener.start(), std::nullopt);
        FakeResolver resolver(AF_INET);
        FakeResolver stranger(AF_INET, 5353);
        ASSERT_TRUE(resolver.bound() && stranger.bound()) << std::strerror(errno);

        // In order: an answer from another port (the kernel filter keeps it
        // out), a query from port 53, bytes that are no DNS message, then
        // the answer.
        stranger.answer(DnsMessageBuilder().question("mdns.example.com").a("mdns.example.com", 60, notFromPort53).bytes());
        resolver.answer(DnsMessageBuilder().flags(0x0100).a("www.example.com", 60, notFromPort53).bytes());
        resolver.answer({0xde, 0xad});
        resolver.answer(DnsMessageBuilder()
                            .question("Mail.Example.com")
                            .cname("mail.example.com", 300, "mx.edge.example.net")
                            .a("mx.edge.example.net", 300, learnt)
                            .bytes());
        ASSERT_TRUE(waiter.waitFor(1));
        listener.stop();

        EXPECT_EQ(cache->nameFor(AF_INET, learnt.data()), "mail.example.com");
        EXPECT_EQ(cache->nameFor(AF_INET, notFromPort53.data()), std::nullopt);
        DnsListenerCounters expected;
        expected.packets = 3;  // each once, though loopback also carries it out
        expected.answers = 1;
        expected.unparsable = 2;
        EXPECT_EQ(listener.counters(), expected);
    });
    EXPECT_EQ(log->entries(), std::vector<CapturingLogSink::Entry>{});
}

TEST_F(ListenerTest, LearnsNamesFromAnswersOverIPv6) {
    const std::array<std::uint8_t, 16> learnt{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10, 0x01};
    inFreshNetworkNamespace([&] {
        DnsAnswerListener listener(cache, Logger("test", "dns", log), waiter.observer());
        ASSERT_EQ(listener.start(), std::nullopt);
        FakeResolver resolver(AF_INET6);
        if (!resolver.bound()) GTEST_SKIP() << "no IPv6 loopback: " << std::strerror(errno);
        resolver.answer(DnsMessageBuilder().question("v6.example.com").aaaa("v6.example.com", 60, learnt).bytes());
        ASSERT_TRUE(waiter.waitFor(1));
        EXPECT_EQ(cache->nameFor(AF_INET6, learnt.data()), "v6.example.com");
    });
}

TEST_F(ListenerTest, WithoutTheRawNetworkCapabilityItSaysWhyAndRunsWithoutNames) {
    std::optional<std::string> reason;
    std::thread([&] {
        // Capabilities belong to the thread: only this one loses it.
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2]{};
        ASSERT_EQ(::syscall(SYS_capget, &header, data), 0);
        data[CAP_NET_RAW / 32].effective &= ~(1u << (CAP_NET_RAW % 32));
        ASSERT_EQ(::syscall(SYS_capset, &header, data), 0);
        DnsAnswerListener listener(cache, Logger("test", "dns", log));
        reason = listener.start();
        listener.stop();
    }).join();
    ASSERT_TRUE(reason.has_value());
    EXPECT_NE(reason->find(std::strerror(EPERM)), std::string::npos) << *reason;
    const auto entries = log->entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].level, LogLevel::error);
    EXPECT_EQ(entries[0].message, *reason);
}

TEST_F(ListenerTest, StopsWhileNothingArrives) {
    inFreshNetworkNamespace([&] {
        DnsAnswerListener listener(cache, Logger("test", "dns", log));
        ASSERT_EQ(listener.start(), std::nullopt);
        listener.stop();
        listener.stop();
        EXPECT_EQ(listener.counters(), DnsListenerCounters{});
    });
}

}  // namespace
}  // namespace lodestar
