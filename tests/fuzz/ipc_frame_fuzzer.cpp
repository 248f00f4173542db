// IPC frames in both directions, split at arbitrary points, and every call
// that decodes handed to the endpoint and network services' sessions as a
// client's would be.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <string_view>

#include "core/observation_journal.h"
#include "endpoint/endpoint_sensor.h"
#include "endpoint/endpoint_service.h"
#include "network/network_service.h"
#include "platform/dispatch/simulated/manual_main_queue.h"
#include "platform/endpoint_security/simulated/simulated_endpoint_security.h"
#include "platform/system/precondition.h"
#include "platform/xpc/xpc_frame.h"
#include "tests/support/fake_ipc.h"

namespace {

using namespace lodestar;

// Members are initialised in the order they are declared, and later ones take earlier ones: the
// journal needs the clock, the sensor needs journal, queue and clock, and the session needs sensor
// and queue. Moving one up would hand a not yet constructed pointer to its user.
struct Endpoint {
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<ObservationJournal> journal = std::make_shared<ObservationJournal>(64, clock);
    std::shared_ptr<ManualMainQueue> queue = std::make_shared<ManualMainQueue>();
    std::shared_ptr<EndpointSensor> sensor = EndpointSensor::create(
        journal, std::make_shared<SimulatedEndpointSecurity>(), queue, std::make_shared<CapturingLogSink>(), clock);
    std::shared_ptr<EndpointService::Session> session =
        std::make_shared<EndpointService::Session>(sensor, queue, 501);
};

// Built at the first call and then shared by every input, so session state carries over from one
// input to the next. It is never deleted, so no destructor runs at process exit.
Endpoint& endpoint() {
    static Endpoint* instance = new Endpoint();
    return *instance;
}

struct Network {
    // The lambda runs while the member is initialised, so the service is complete before the
    // session below takes it.
    std::shared_ptr<NetworkService> service = [] {
        NetworkServiceEnvironment environment;
        environment.clock = std::make_shared<ManualClock>();
        environment.codeSigning = std::make_shared<testing::FakeCodeSigning>();
        environment.makeListener = [](const std::string& name) { return std::make_shared<testing::FakeListener>(name); };
        environment.infoDictionary = [] { return std::optional<InfoValue>(); };
        return std::make_shared<NetworkService>(environment);
    }();
    std::shared_ptr<NetworkService::Session> session = std::make_shared<NetworkService::Session>(service, 501);
};

Network& network() {
    static Network* instance = new Network();
    return *instance;
}

// Hands a call to a session the way a connection does and waits for its one answer.
void callNetwork(const XPCFrame& frame) {
    const auto interface = lodestarNetworkObserverServiceInterface();
    const auto method = interface.selectors.find(frame.selector);
    // A call goes on only if its selector is listed and its argument is of the listed kind. Any
    // other is dropped here without an answer being expected.
    if (method == interface.selectors.end() || method->second != frame.argument.kind) return;
    // The promise is held by shared_ptr because it cannot be copied while the callback may be, and
    // so that it lives as long as the callback does. A second answer would make set_value throw,
    // so answering twice does not go unnoticed.
    auto answer = std::make_shared<std::promise<void>>();
    auto answered = answer->get_future();
    network().session->handleCall(frame.selector, frame.argument, [answer](std::string) { answer->set_value(); });
    // The wait allows the answer to come from another thread; a call that gets none within ten
    // seconds stops the run.
    precondition(answered.wait_for(std::chrono::seconds(10)) == std::future_status::ready, "every call is answered");
}

// Reads frames from the bytes cut into pieces at the points the first bytes choose.
void readAll(std::string_view bytes, std::size_t limit, bool dispatchCalls) {
    XPCFrameReader reader(limit);
    // The step is 1 to 64: a first byte of 0x41 (65) gives 2, and 0xFF gives 64. Without the
    // unsigned cast, a signed 0xFF would be -1 and give a step of 0, and the loop would never
    // advance. The byte is not taken off, so it is also the first byte of the first frame.
    std::size_t step = bytes.empty() ? 1 : static_cast<unsigned char>(bytes.front()) % 64 + 1;
    for (std::size_t offset = 0; offset < bytes.size(); offset += step) {
        reader.append(bytes.substr(offset, step));
        // One piece can complete several frames, so the reader is emptied before the next piece
        // goes in.
        while (auto frame = reader.next()) {
            // What decodes encodes back to the same frame.
            XPCFrameReader again(SIZE_MAX);
            // The second reader has no practical size limit, so only the encoding is on trial and
            // not the limit of this pass.
            again.append(encodeXPCFrame(*frame));
            const auto reread = again.next();
            precondition(reread && *reread == *frame, "a decoded frame must survive its own encoding");
            if (!dispatchCalls || frame->type != XPCFrame::Type::call) continue;
            // The same call is offered to both services. Each checks it against its own interface,
            // so one that the network service does not list still reaches the endpoint session
            // below.
            callNetwork(*frame);
            const auto interface = lodestarObserverServiceInterface();
            const auto method = interface.selectors.find(frame->selector);
            // The connection layer refuses what the interface does not list.
            if (method == interface.selectors.end() || method->second != frame->argument.kind) continue;
            bool answered = false;
            endpoint().session->handleCall(frame->selector, frame->argument, [&answered](std::string) { answered = true; });
            // The endpoint session works on the manual queue, which moves only when run here. It
            // is run until empty because a task may add another, and before answered, which the
            // callback holds by reference, goes out of scope.
            while (endpoint().queue->runOne()) {
            }
            precondition(answered, "every call is answered");
        }
        if (reader.failed()) return;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    // The same bytes are read twice, under the call limit and under the reply limit. Calls are
    // handed on in the first pass only.
    readAll(bytes, maxCallFrameBytes, true);
    readAll(bytes, maxReplyFrameBytes, false);
    return 0;
}
