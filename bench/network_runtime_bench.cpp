// The network extension's hot paths: a new flow end to end (identity
// stubbed), identity resolution of a live signed process through this
// machine's code signing (warm and cold), re-evaluation of a full retained
// list, the packet handler, and a poll of a full page over the local socket.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "core/json_writer.h"
#include "network/network_data_provider.h"
#include "network/network_packet_provider.h"
#include "network/network_service.h"
#include "network/source_identity.h"
#include "platform/code_signing/acting_program.h"
#include "platform/content_filter/simulated/simulated_content_filter.h"
#include "platform/content_filter/simulated/socket_flow_builder.h"
#include "platform/system/linux/process_info.h"
#include "platform/xpc/linux/unix_socket_xpc.h"
#include "platform/xpc/xpc_client.h"
#include "tests/support/fake_ipc.h"
#include "tests/support/network_builders.h"

namespace lodestar {
namespace {

namespace fs = std::filesystem;

constexpr const char* clientRequirementText =
    "anchor apple generic and identifier \"com.lanternworks.lodestar\" and certificate leaf[subject.OU] = "
    "\"ABCDE12345\"";

// Both kinds of benchmark build their service here and differ only in the code signing and
// listener factory they pass: ProviderBench uses fakes throughout, while the poll benchmark
// listens on a real Unix socket. The info dictionary is built in memory, so no bundle has to exist
// on disk.
std::shared_ptr<NetworkService> makeService(std::shared_ptr<CodeSigning> signing,
                                            std::function<std::shared_ptr<NSXPCListener>(const std::string&)> listen) {
    NetworkServiceEnvironment environment;
    environment.clock = systemClock();
    environment.codeSigning = std::move(signing);
    environment.makeListener = std::move(listen);
    environment.infoDictionary = [] {
        // The poll benchmark connects under this same service name, so the two strings must change
        // together.
        InfoValue extension{InfoValue::Kind::dictionary, {}, {}};
        extension.entries.push_back(
            {"NEMachServiceName",
             InfoValue{InfoValue::Kind::text, "ABCDE12345.com.lanternworks.lodestar.network.observer.1.0", {}}});
        InfoValue info{InfoValue::Kind::dictionary, {}, {}};
        info.entries.push_back({"CFBundleVersion", InfoValue{InfoValue::Kind::text, "1.0", {}}});
        info.entries.push_back({"NetworkExtension", extension});
        return std::optional<InfoValue>(info);
    };
    return std::make_shared<NetworkService>(environment);
}

// A running data provider whose identity resolution answers a fixed source.
struct ProviderBench {
    std::shared_ptr<NetworkService> service =
        makeService(std::make_shared<testing::FakeCodeSigning>(), [](const std::string& name) {
            return std::make_shared<testing::FakeListener>(name);
        });
    std::shared_ptr<SimulatedContentFilter> filter = std::make_shared<SimulatedContentFilter>(15);
    NetworkSource source = testing::makeAppSource(501);
    std::shared_ptr<NetworkDataProvider> provider;

    ProviderBench() {
        // The subject is registered once and its ID stored in the source, so the stubbed resolver
        // hands out a source that already names its subject. No rule is added for it.
        source.policySubjectID =
            service->policy()->registerSubject(source, testing::requirementFor(*source.signingID))->id;
        NEProviderFactories factories;
        // The factories capture this and read service and source later, so a ProviderBench must
        // stay at the address where it was constructed.
        factories.makeDataProvider = [this](std::shared_ptr<ContentFilterHost> host) {
            return std::make_shared<NetworkDataProvider>(
                std::move(host), service,
                [this](const std::optional<std::string>& token, NetworkPolicyEngine*) -> std::optional<NetworkSource> {
                    // A missing token resolves to no source; any other token, whatever it holds,
                    // gets a copy of the same one. That copy is part of the timed work.
                    if (!token) return std::nullopt;
                    return source;
                });
        };
        factories.makePacketProvider = [this](std::shared_ptr<ContentFilterHost> host) {
            return std::make_shared<NetworkPacketProvider>(std::move(host), service);
        };
        filter->run(std::move(factories));
        // The factories are handed over before either provider starts, and the data provider is
        // fetched only after its start.
        filter->startDataProvider();
        filter->startPacketProvider();
        provider = std::dynamic_pointer_cast<NetworkDataProvider>(filter->dataProvider());
    }
};

void BM_HandleNewFlowIdentityStubbed(benchmark::State& state) {
    ProviderBench bench;
    // The flow is built once and passed again in each iteration, which keeps the builder's cost
    // out of the figure.
    const auto flow = SocketFlowBuilder().hostname("mail.example.com").build();
    for (auto _ : state) benchmark::DoNotOptimize(bench.provider->handleNewFlow(flow));
}
BENCHMARK(BM_HandleNewFlowIdentityStubbed);

void BM_ReevaluateRetainedFlows4096(benchmark::State& state) {
    ProviderBench bench;
    // Each flow is built separately, so the list is offered as many distinct flows as it has room
    // for before timing starts.
    for (int i = 0; i < retainedFlowCapacity; ++i) bench.provider->handleNewFlow(SocketFlowBuilder().build());
    // Other subjects' rules exist, none covers these flows: every entry is
    // asked about and kept, the most work one pass can do short of dropping.
    for (auto _ : state) bench.provider->reevaluateRetainedFlows();
    // Read after the last pass: a value below retainedFlowCapacity means the passes did not run
    // over a full list.
    state.counters["entries"] = static_cast<double>(bench.provider->retainedFlowCount());
}
BENCHMARK(BM_ReevaluateRetainedFlows4096)->Unit(benchmark::kMicrosecond);

void BM_PacketHandler(benchmark::State& state) {
    ProviderBench bench;
    // The handler is made straight from the service's policy engine, so the loop measures the
    // handler alone and not the filter's delivery. Nothing has asked this engine to isolate.
    const NEFilterPacketHandler handler = NetworkPacketProvider::makePacketHandler(bench.service->policy());
    const nw_interface wifi{nw_interface_type_t::nw_interface_type_wifi};
    const unsigned char packet[64] = {};
    for (auto _ : state) {
        benchmark::DoNotOptimize(handler(NEFilterPacketContext{}, &wifi, NETrafficDirection::outbound, packet, sizeof packet));
    }
}
BENCHMARK(BM_PacketHandler);

// A signed copy of sleep(1), running.
class SignedProcess {
public:
    SignedProcess() {
        directory_ = fs::temp_directory_path() / ("lodestar-bench-identity-" + std::to_string(::getpid()));
        fs::create_directories(directory_);
        program_ = directory_ / "sleeper";
        fs::copy_file("/bin/sleep", program_, fs::copy_options::overwrite_existing);
        const std::string identity = LODESTAR_IDENTITY_DIR;
        const std::string command = std::string(LODESTAR_SIGN_TOOL) + " sign --identifier com.example.sleeper --key " +
                                    identity + "/team.key --cert " + identity + "/team.pem --chain " + identity +
                                    "/developer-ca.pem " + program_.string() + " >/dev/null";
        if (std::system(command.c_str()) != 0) std::abort();
        ::setenv("LODESTAR_TRUST_ANCHORS", (identity + "/anchors.pem").c_str(), 1);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::execl(program_.c_str(), program_.c_str(), "600", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        token_ = auditTokenBytes(*auditTokenForProcess(pid_));
    }
    ~SignedProcess() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        std::error_code ignored;
        fs::remove_all(directory_, ignored);
    }
    const std::string& token() const { return token_; }
    pid_t pid() const { return pid_; }
    const fs::path& program() const { return program_; }
    // Marks the file as just changed (its content stays), so no remembered
    // verification applies to it.
    void touch() const { ::utimensat(AT_FDCWD, program_.c_str(), nullptr, 0); }

private:
    fs::path directory_;
    fs::path program_;
    pid_t pid_ = -1;
    std::string token_;
};

// The file is at least 2300 ms old when first resolved: 100 ms pass in the SignedProcess
// constructor and 2200 ms here, beyond the two-second limit.
void BM_ResolveSourceWarm(benchmark::State& state) {
    SignedProcess process;
    // Verification outcomes are remembered only for files that have not
    // changed in the last two seconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(2200));
    auto signing = systemCodeSigning();
    NetworkPolicyEngine engine(policySubjectLimit, policyRuleLimit);
    // This untimed call pays for the first verification and the subject's registration, and it
    // stops the benchmark from timing a failure path.
    const auto first = resolveSource(*signing, process.token(), &engine);
    if (!first || !first->signatureVerified || !first->policySubjectID) {
        state.SkipWithError("the signed process did not resolve to a verified subject");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(resolveSource(*signing, process.token(), &engine));
}
BENCHMARK(BM_ResolveSourceWarm)->Unit(benchmark::kMicrosecond);

// The same, as the content filter asks it: the program the kernel named
// when the process acted (device, inode, change time) is bound to the
// thread, as for every flow of the process.
void BM_ResolveSourceNamedWarm(benchmark::State& state) {
    SignedProcess process;
    std::this_thread::sleep_for(std::chrono::milliseconds(2200));
    struct stat info {};
    if (::stat(process.program().c_str(), &info) != 0) {
        state.SkipWithError("the program cannot be stat'ed");
        return;
    }
    audit_token_t token{};
    std::memcpy(token.val, process.token().data(), sizeof token.val);
    ActingProgram acting;
    acting.pid = process.pid();
    acting.pidVersion = audit_token_to_pidversion(token);
    acting.device = info.st_dev;
    acting.inode = info.st_ino;
    acting.changeSeconds = info.st_ctim.tv_sec;
    acting.changeNanoseconds = info.st_ctim.tv_nsec;
    acting.path = process.program().string();
    auto signing = systemCodeSigning();
    NetworkPolicyEngine engine(policySubjectLimit, policyRuleLimit);
    const ActingProgramScope scope(&acting);
    const auto first = resolveSource(*signing, process.token(), &engine);
    if (!first || !first->signatureVerified || !first->policySubjectID) {
        state.SkipWithError("the named program did not resolve to a verified subject");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(resolveSource(*signing, process.token(), &engine));
}
BENCHMARK(BM_ResolveSourceNamedWarm)->Unit(benchmark::kMicrosecond);

void BM_ResolveSourceCold(benchmark::State& state) {
    SignedProcess process;
    auto signing = systemCodeSigning();
    NetworkPolicyEngine engine(policySubjectLimit, policyRuleLimit);
    // Each pass sets the file's times to now and resolves it moments later, well inside the
    // two-second window, so no pass profits from the one before. The touch itself is not timed.
    for (auto _ : state) {
        state.PauseTiming();
        process.touch();
        state.ResumeTiming();
        benchmark::DoNotOptimize(resolveSource(*signing, process.token(), &engine));
    }
}
BENCHMARK(BM_ResolveSourceCold)->Unit(benchmark::kMicrosecond)->Iterations(50);

// A poll of a full 128-flow page with the policy snapshot, over the socket.
void BM_NetworkPollRoundTrip(benchmark::State& state) {
    // The directory is set before the service starts and the client connects, so both run with the
    // same value. The pid keeps parallel runs apart.
    const fs::path runtime = fs::temp_directory_path() / ("lodestar-bench-net-" + std::to_string(::getpid()));
    ::setenv("LODESTAR_RUNTIME_DIR", runtime.c_str(), 1);
    auto signing = std::make_shared<testing::FakeCodeSigning>();
    signing->guest = errSecSuccess;
    std::shared_ptr<NSXPCListener> listener;
    // The factory also stores the listener in the local variable, so that it can be invalidated at
    // the end.
    auto service = makeService(signing, [&](const std::string& name) {
        listener = makeUnixSocketListener(name, signing);
        return listener;
    });
    if (!service->start()) {
        state.SkipWithError("the service did not start");
        return;
    }
    // The client polls from this same process, so the flows are made for its effective user.
    NetworkConnectionEvent event = testing::makeFlow(static_cast<std::uint32_t>(::geteuid()));
    // The socket process is a copy of the source with another pid, so each event carries two
    // distinct processes.
    event.socketProcess = event.source;
    event.socketProcess->pid = 813;
    for (int i = 0; i < networkJournalCapacity; ++i) service->journal()->append(event);
    service->policy()->setReadiness(true, true);

    std::string error;
    auto client = connectToService("ABCDE12345.com.lanternworks.lodestar.network.observer.1.0", &error);
    if (!client) {
        state.SkipWithError(error.c_str());
        return;
    }
    std::size_t bytes = 0;
    for (auto _ : state) {
        // Each call asks from cursor 0 and so requests the page from the same position, instead of
        // moving through the journal. Waiting on get() makes one iteration a complete round trip.
        auto reply = client->call(networkSnapshotSelector, XPCArgument{XPCArgument::Kind::cursor, 0, {}}).get();
        bytes = reply ? reply->size() : 0;
    }
    // This is the size of the last reply only; 0 means that the last call returned none.
    state.counters["replyBytes"] = static_cast<double>(bytes);
    // The client goes first, then the listener, and the runtime directory is removed once neither
    // is in use.
    client.reset();
    listener->invalidate();
    std::error_code ignored;
    fs::remove_all(runtime, ignored);
}
BENCHMARK(BM_NetworkPollRoundTrip)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace lodestar

BENCHMARK_MAIN();
