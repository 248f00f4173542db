// The network observer's inputs from outside: the bundle's Info dictionary
// (XML or binary property list), flow endpoints in both forms, audit tokens
// of any length, and the signing identities a policy subject is named by.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "network/network_data_provider.h"
#include "network/source_identity.h"
#include "platform/code_signing/requirement.h"
#include "platform/system/info_dictionary.h"
#include "platform/system/precondition.h"
#include "tests/support/fake_ipc.h"

namespace {

using namespace lodestar;

// The text before the first NUL, and the text after it.
std::pair<std::string, std::optional<std::string>> split(std::string_view bytes) {
    const std::size_t nul = bytes.find('\0');
    if (nul == std::string_view::npos) return {std::string(bytes), std::nullopt};
    return {std::string(bytes.substr(0, nul)), std::string(bytes.substr(nul + 1))};
}

void checkEndpoint(const std::optional<EndpointStrings>& strings) {
    if (!strings) return;
    const std::string& port = strings->second;
    precondition(!port.empty() && port.size() <= 5 && port.find_first_not_of("0123456789") == std::string::npos,
                 "an endpoint's port is written in decimal");
    precondition(std::stoul(port) <= 65535, "an endpoint's port fits 16 bits");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 5) {
        case 0: {
            if (const auto info = parseInfoDictionary(bytes)) {
                precondition(info->kind == InfoValue::Kind::dictionary, "an Info dictionary is a dictionary");
                if (const InfoValue* extension = info->find("NetworkExtension")) (void)extension->find("NEMachServiceName");
            }
            break;
        }
        case 1: {
            const auto [host, port] = split(bytes);
            checkEndpoint(endpointStrings(std::optional<NWHostEndpoint>(NWHostEndpoint{host, port.value_or("")})));
            break;
        }
        case 2: {
            if (bytes.size() < 3) break;
            NWEndpoint endpoint;
            endpoint.type = static_cast<NWEndpoint::Type>(static_cast<unsigned char>(bytes[0]) % 6);
            endpoint.port = static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[1]) << 8 |
                                                       static_cast<unsigned char>(bytes[2]));
            endpoint.host = std::string(bytes.substr(3));
            checkEndpoint(endpointStrings(std::optional<NWEndpoint>(endpoint)));
            break;
        }
        case 3: {
            // A token of any length; the fake signing finds no code, so only
            // the token's own reading is exercised.
            static testing::FakeCodeSigning signing;
            (void)resolveSource(signing, std::string(bytes), nullptr);
            break;
        }
        default: {
            const auto [signingID, teamID] = split(bytes);
            if (const SecRequirementRef requirement = makeSubjectRequirement(signingID, teamID)) {
                precondition(requirement->identifier() == signingID, "a subject's requirement names its identity");
            }
            break;
        }
    }
    return 0;
}
