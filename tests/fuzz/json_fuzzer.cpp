// Every record the daemons or the console read from JSON: decoding never
// fails in any other way than a value, and what decodes survives a round
// trip through the writer exactly.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json_reader.h"
#include "core/json_writer.h"
#include "core/observation_journal.h"
#include "core/observation_records.h"
#include "network/network_records.h"
#include "network/policy_records.h"
#include "platform/system/precondition.h"

namespace {

using namespace lodestar;

// The input's own text is never compared, since the same record can be spelled in many ways. The
// first encoding is the reference: it must decode to an equal value, and that value must encode to
// the same text.
template <typename T>
void roundTrip(std::string_view bytes) {
    const auto decoded = decodeJson<T>(bytes);
    if (!decoded.ok()) return;
    const std::string encoded = encodeJson(decoded.value());
    const auto again = decodeJson<T>(encoded);
    precondition(again.ok(), "what the writer writes, the reader reads");
    precondition(again.value() == decoded.value(), "a decoded record survives a round trip");
    precondition(encodeJson(again.value()) == encoded, "encoding is stable");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte picks the record type and the rest is the JSON. The empty input has to be
    // gone by now, as size - 1 would wrap around.
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    // Every byte picks a type, with remainder 7 going to the default: 0x7B (123) leaves 3, a
    // NetworkObservationSnapshot. Changing the modulus or the order gives saved inputs another
    // type.
    switch (data[0] % 8) {
        case 0: roundTrip<NetworkPolicyRequest>(bytes); break;
        case 1: roundTrip<NetworkPolicyReply>(bytes); break;
        case 2: roundTrip<NetworkPolicySnapshot>(bytes); break;
        case 3: roundTrip<NetworkObservationSnapshot>(bytes); break;
        case 4: roundTrip<NetworkConnectionEvent>(bytes); break;
        case 5: roundTrip<ObservationSnapshot>(bytes); break;
        case 6: roundTrip<ObservationEvent>(bytes); break;
        default: roundTrip<EndpointDiagnostics>(bytes); break;
    }
    return 0;
}
