// Remote host names: parsing one resolver answer (every DNS answer the host
// receives), and the cache look-up every new flow makes, in a full cache,
// alone and beside a writer. Run with --benchmark_repetitions and read the
// medians.
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "platform/content_filter/linux/host_names/dns_answer_parser.h"
#include "platform/content_filter/linux/host_names/host_name_cache.h"
#include "tests/support/dns_message_builder.h"

namespace lodestar {
namespace {

using testing::DnsMessageBuilder;

// What a resolver answers for a site behind a CDN: the question, a chain of
// two CNAMEs, two A records, compressed.
std::vector<std::uint8_t> typicalAnswer() {
    return DnsMessageBuilder()
        .question("www.example.com")
        .cname("www.example.com", 300, "www.example.com.cdn.example.net")
        .cname("www.example.com.cdn.example.net", 60, "e1234.a.cdn.example.net")
        .a("e1234.a.cdn.example.net", 20, {93, 184, 216, 34})
        .a("e1234.a.cdn.example.net", 20, {93, 184, 216, 35})
        .bytes();
}

std::array<std::uint8_t, 4> addressNumber(std::uint32_t n) {
    return {10, static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
}

// A cache filled to its default bound, one answer per address.
std::shared_ptr<HostNameCache> fullCache() {
    auto cache = std::make_shared<HostNameCache>(std::make_shared<ManualClock>());
    for (std::uint32_t n = 0; n < cache->limits().maximumAddresses; ++n) {
        cache->add(parseDnsAnswer(DnsMessageBuilder()
                                      .question("host" + std::to_string(n) + ".example.com")
                                      .cname("host" + std::to_string(n) + ".example.com", 300, "edge.example.net")
                                      .a("edge.example.net", 300, addressNumber(n))
                                      .bytes())
                       .answer);
    }
    return cache;
}

void BM_ParseTypicalAnswer(benchmark::State& state) {
    const std::vector<std::uint8_t> message = typicalAnswer();
    for (auto _ : state) {
        DnsParseResult result = parseDnsAnswer(message);
        benchmark::DoNotOptimize(result);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * message.size()));
}
BENCHMARK(BM_ParseTypicalAnswer);

void BM_AddTypicalAnswer(benchmark::State& state) {
    const std::shared_ptr<HostNameCache> cache = fullCache();
    const DnsAnswer answer = parseDnsAnswer(typicalAnswer()).answer;
    for (auto _ : state) cache->add(answer);
}
BENCHMARK(BM_AddTypicalAnswer);

void BM_LookupHit(benchmark::State& state) {
    const std::shared_ptr<HostNameCache> cache = fullCache();
    std::uint32_t n = 0;
    for (auto _ : state) {
        const auto address = addressNumber(n++ % cache->limits().maximumAddresses);
        auto name = cache->nameFor(AF_INET, address.data());
        benchmark::DoNotOptimize(name);
    }
}
BENCHMARK(BM_LookupHit);

void BM_LookupMiss(benchmark::State& state) {
    const std::shared_ptr<HostNameCache> cache = fullCache();
    std::uint32_t n = 0;
    for (auto _ : state) {
        const std::array<std::uint8_t, 4> address{192, 0, 2, static_cast<std::uint8_t>(n++)};
        auto name = cache->nameFor(AF_INET, address.data());
        benchmark::DoNotOptimize(name);
    }
}
BENCHMARK(BM_LookupMiss);

// Look-ups while the listener's thread keeps adding answers.
void BM_LookupHitWhileAnswersArrive(benchmark::State& state) {
    const std::shared_ptr<HostNameCache> cache = fullCache();
    const DnsAnswer answer = parseDnsAnswer(typicalAnswer()).answer;
    std::atomic<bool> running{true};
    std::thread writer([&] {
        while (running.load(std::memory_order_relaxed)) cache->add(answer);
    });
    std::uint32_t n = 0;
    for (auto _ : state) {
        const auto address = addressNumber(n++ % cache->limits().maximumAddresses);
        auto name = cache->nameFor(AF_INET, address.data());
        benchmark::DoNotOptimize(name);
    }
    running = false;
    writer.join();
}
BENCHMARK(BM_LookupHitWhileAnswersArrive)->UseRealTime();

}  // namespace
}  // namespace lodestar

BENCHMARK_MAIN();
