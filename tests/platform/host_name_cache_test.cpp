#include <gtest/gtest.h>

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/content_filter/linux/host_names/host_name_cache.h"
#include "tests/support/dns_message_builder.h"

namespace lodestar {
namespace {

using testing::DnsMessageBuilder;
using V4 = std::array<std::uint8_t, 4>;
using V6 = std::array<std::uint8_t, 16>;

// Both addresses lie in ranges reserved for documentation.
constexpr V4 edgeV4{203, 0, 113, 7};
constexpr V6 edgeV6{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x07};

DnsAnswer answerOf(const DnsMessageBuilder& builder) {
    const DnsParseResult parsed = parseDnsAnswer(builder.bytes());
    // EXPECT is used because ASSERT needs a function returning void. A parse failure is therefore
    // reported, but the answer is still handed on to the cache.
    EXPECT_EQ(parsed.failure, DnsParseFailure::none);
    return parsed.answer;
}

struct CacheTest : ::testing::Test {
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(Date{700'000'000.0}, 5'000'000'000);

    // The two overloads take the address family from the array type, so a test cannot pair a
    // family with an address of the wrong length.
    std::optional<std::string> nameFor(const HostNameCache& cache, const V4& address) {
        return cache.nameFor(AF_INET, address.data());
    }
    std::optional<std::string> nameFor(const HostNameCache& cache, const V6& address) {
        return cache.nameFor(AF_INET6, address.data());
    }
};

TEST_F(CacheTest, AnAddressCarriesTheFirstNameOfItsChain) {
    struct Case {
        const char* what;
        DnsMessageBuilder builder;
        std::optional<std::string> name;
    };
    // Nine CNAME records, n0 to n1 up to n8 to n9, one more than the cache follows.
    DnsMessageBuilder nineLinks = DnsMessageBuilder().question("n0.example.com");
    for (int i = 0; i < 9; ++i) {
        nineLinks.cname("n" + std::to_string(i) + ".example.com", 60, "n" + std::to_string(i + 1) + ".example.com");
    }
    nineLinks.a("n9.example.com", 60, edgeV4);
    // Starts at n1 and so has eight links, n1 to n2 up to n8 to n9. With the chain above it marks
    // the limit from both sides.
    DnsMessageBuilder eightLinks = DnsMessageBuilder().question("n1.example.com");
    for (int i = 1; i < 9; ++i) {
        eightLinks.cname("n" + std::to_string(i) + ".example.com", 60, "n" + std::to_string(i + 1) + ".example.com");
    }
    eightLinks.a("n9.example.com", 60, edgeV4);
    // The expected name is the start of the chain that leads to the address, in lower case even if
    // the question was not. Record order does not matter. A chain that is too long or loops gives
    // no name at all, rather than one from its middle.
    const std::vector<Case> cases = {
        {"no chain", DnsMessageBuilder().a("www.example.com", 60, edgeV4), "www.example.com"},
        {"a chain from the question",
         DnsMessageBuilder()
             .question("Shop.Example.com")
             .cname("shop.example.com", 300, "shop.example.com.cdn.example.net")
             .cname("shop.example.com.cdn.example.net", 60, "e7.a.example.net")
             .a("e7.a.example.net", 20, edgeV4),
         "shop.example.com"},
        {"records out of order",
         DnsMessageBuilder()
             .question("api.example.com")
             .a("e7.a.example.net", 20, edgeV4)
             .cname("lb.example.com", 60, "e7.a.example.net")
             .cname("api.example.com", 300, "lb.example.com"),
         "api.example.com"},
        {"a chain the question does not reach starts where it starts",
         DnsMessageBuilder()
             .question("www.example.com")
             .cname("alias.example.org", 60, "e7.a.example.net")
             .a("e7.a.example.net", 20, edgeV4),
         "alias.example.org"},
        {"eight links", eightLinks, "n1.example.com"},
        {"nine links are too many", nineLinks, std::nullopt},
        {"a loop", DnsMessageBuilder()
                       .question("a.example.com")
                       .cname("a.example.com", 60, "b.example.com")
                       .cname("b.example.com", 60, "a.example.com")
                       .a("a.example.com", 60, edgeV4),
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new cache for each case, since all of them use the same address and a name left over
        // from one would hide a missing name in the next.
        HostNameCache cache(clock);
        cache.add(answerOf(c.builder));
        EXPECT_EQ(nameFor(cache, edgeV4), c.name);
    }
}

TEST_F(CacheTest, BothFamiliesAreKeptApart) {
    HostNameCache cache(clock);
    // An IPv6 address whose first four bytes equal edgeV4 and whose rest is zero. A key that
    // padded IPv4 addresses with zeros and ignored the family would confuse the two.
    V6 mappedLookalike{};
    std::copy(edgeV4.begin(), edgeV4.end(), mappedLookalike.begin());
    // Both address records hang off the same alias, so a single answer names both addresses.
    cache.add(answerOf(DnsMessageBuilder()
                           .question("dual.example.com")
                           .cname("dual.example.com", 60, "edge.example.net")
                           .a("edge.example.net", 60, edgeV4)
                           .aaaa("edge.example.net", 60, edgeV6)));
    cache.add(answerOf(DnsMessageBuilder().question("v6only.example.com").aaaa("v6only.example.com", 60, mappedLookalike)));
    EXPECT_EQ(nameFor(cache, edgeV4), "dual.example.com");
    EXPECT_EQ(nameFor(cache, edgeV6), "dual.example.com");
    EXPECT_EQ(nameFor(cache, mappedLookalike), "v6only.example.com");
    EXPECT_EQ(nameFor(cache, V4{203, 0, 113, 8}), std::nullopt);
    // A family other than the two internet ones, or a null address, yields no name instead of an
    // error.
    EXPECT_EQ(cache.nameFor(AF_UNIX, edgeV6.data()), std::nullopt);
    EXPECT_EQ(cache.nameFor(AF_INET, nullptr), std::nullopt);
}

TEST_F(CacheTest, EntriesLiveForTheirTTLWithinTheLimits) {
    struct Case {
        const char* what;
        std::uint32_t addressTTL;
        std::uint32_t aliasTTL;
        double lifetime;
    };
    // The lifetime is the smallest TTL among the address and its aliases, then held between 60 s
    // and 86,400 s. With 0 and 3600 the smallest is 0, which is raised to 60; 864,000 is cut to
    // 86,400.
    const std::vector<Case> cases = {
        {"the record's TTL", 300, 300, 300},
        {"the shortest TTL of the chain", 300, 120, 120},
        {"a TTL of zero lives for the minimum", 0, 3600, 60},
        {"a short TTL lives for the minimum", 5, 5, 60},
        {"a TTL of ten days lives for one", 864'000, 864'000, 86'400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case has its own clock, so the long advances of one do not shift the starting time
        // of the next.
        auto caseClock = std::make_shared<ManualClock>(Date{700'000'000.0}, 5'000'000'000);
        HostNameCache cache(caseClock);
        cache.add(answerOf(DnsMessageBuilder()
                               .question("www.example.com")
                               .cname("www.example.com", c.aliasTTL, "edge.example.net")
                               .a("edge.example.net", c.addressTTL, edgeV4)));
        // Checked half a second before the end and then exactly at it: an entry is already gone at
        // the instant its lifetime is reached.
        caseClock->advance(c.lifetime - 0.5);
        EXPECT_EQ(nameFor(cache, edgeV4), "www.example.com");
        caseClock->advance(0.5);
        EXPECT_EQ(nameFor(cache, edgeV4), std::nullopt);
    }
}

TEST_F(CacheTest, SettingTheWallClockBackMovesNoExpiry) {
    HostNameCache cache(clock);
    cache.add(answerOf(DnsMessageBuilder().a("www.example.com", 300, edgeV4)));
    // The wall clock goes back 100,000,000 s while uptime moves on 301 s, past the 300 s TTL. An
    // expiry kept in wall time would still lie far ahead, so the missing name shows that uptime
    // decides.
    clock->setNow(Date{600'000'000.0});
    clock->setUptimeNanoseconds(clock->uptimeNanoseconds() + 301'000'000'000ull);
    EXPECT_EQ(nameFor(cache, edgeV4), std::nullopt);
}

TEST_F(CacheTest, ALaterAnswerReplacesTheNameAndItsLifetime) {
    HostNameCache cache(clock);
    cache.add(answerOf(DnsMessageBuilder().question("old.example.com").a("old.example.com", 3600, edgeV4)));
    clock->advance(10);
    // Added at 10 s with a TTL of 100, so it ends at 110 s. The first answer would have lasted
    // until 3600 s; the shorter lifetime wins because it is the later one.
    cache.add(answerOf(DnsMessageBuilder().question("new.example.com").a("new.example.com", 100, edgeV4)));
    EXPECT_EQ(nameFor(cache, edgeV4), "new.example.com");
    EXPECT_EQ(cache.size(), 1u);
    // Reaches 110 s exactly, the end of the second lifetime.
    clock->advance(100);
    EXPECT_EQ(nameFor(cache, edgeV4), std::nullopt);
}

TEST_F(CacheTest, WhenFullTheEntryThatExpiresSoonestGoes) {
    HostNameCacheLimits limits;
    limits.maximumAddresses = 3;
    HostNameCache cache(clock, limits);
    // The last address byte also forms the host name, so a lookup shows which entry it hit.
    const auto add = [&](std::uint8_t last, std::uint32_t ttl) {
        cache.add(answerOf(
            DnsMessageBuilder().question("h" + std::to_string(last) + ".example.com").a("h" + std::to_string(last) + ".example.com", ttl, V4{10, 0, 0, last})));
    };
    // The TTLs are deliberately out of insertion order. The clock stands still during these adds,
    // so the TTL alone decides who goes: h2 is evicted although h1 is older.
    add(1, 500);
    add(2, 100);
    add(3, 900);
    add(4, 700);  // full: h2 (100 s) goes
    EXPECT_EQ(cache.size(), 3u);
    EXPECT_EQ(nameFor(cache, V4{10, 0, 0, 2}), std::nullopt);
    EXPECT_EQ(nameFor(cache, V4{10, 0, 0, 1}), "h1.example.com");
    add(5, 800);  // full: h1 (500 s) goes
    EXPECT_EQ(nameFor(cache, V4{10, 0, 0, 1}), std::nullopt);
    for (std::uint8_t kept : {3, 4, 5}) {
        EXPECT_EQ(nameFor(cache, V4{10, 0, 0, kept}), "h" + std::to_string(kept) + ".example.com");
    }

    // Expired entries are cleared by the next add before anything live is evicted.
    clock->advance(750);
    add(6, 60);
    EXPECT_EQ(cache.size(), 3u);  // h3 (900 s), h5 (800 s), h6
    EXPECT_EQ(nameFor(cache, V4{10, 0, 0, 3}), "h3.example.com");
    EXPECT_EQ(nameFor(cache, V4{10, 0, 0, 5}), "h5.example.com");
    EXPECT_EQ(nameFor(cache, V4{10, 0, 0, 6}), "h6.example.com");
}

TEST_F(CacheTest, TheBoundHoldsUnderManyAnswers) {
    HostNameCacheLimits limits;
    limits.maximumAddresses = 100;
    HostNameCache cache(clock, limits);
    for (std::uint32_t i = 0; i < 1000; ++i) {
        DnsMessageBuilder builder = DnsMessageBuilder().question("bulk.example.com");
        for (std::uint32_t j = 0; j < 8; ++j) {
            const std::uint32_t n = i * 8 + j;
            // TTLs cycle through 60 to 156 s, which mixes the expiry order with the insertion
            // order and makes evictions fall on entries of varying age.
            builder.a("bulk.example.com", 60 + n % 97,
                      V4{10, static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
        }
        cache.add(answerOf(builder));
        // One answer brings eight addresses, so a single add can overshoot by several: after
        // twelve answers there are 96 entries, and the thirteenth has to evict four.
        ASSERT_LE(cache.size(), limits.maximumAddresses);
    }
    // The clock does not move, so nothing expires and the cache ends exactly full.
    EXPECT_EQ(cache.size(), limits.maximumAddresses);
}

}  // namespace
}  // namespace lodestar
