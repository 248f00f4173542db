#include "tools/console/observer_connection.h"

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "platform/code_signing/code_signing.h"
#include "signing/signing_identity.h"
#include "tools/app_row_order.h"

namespace lodestar {

std::string networkServiceName() {
    if (const char* configured = std::getenv("LODESTAR_NETWORK_SERVICE"); configured != nullptr && *configured != '\0') {
        return configured;
    }
    const std::optional<std::string> team = ownTeamIdentifier(*systemCodeSigning());
    std::vector<std::string> candidates;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(runtimeDirectory(), error)) {
        // Only sockets: the service's lock file sits beside it.
        if (!entry.is_socket(error)) continue;
        const std::string name = entry.path().filename().string();
        const auto suffix = name.find(networkServiceSuffix);
        if (suffix == std::string::npos || (team && name.compare(0, suffix, *team) != 0)) continue;
        candidates.push_back(name);
    }
    if (auto newest = newestByVersion(candidates, networkServiceSuffix)) return *std::move(newest);
    // Not there: connecting to the expected name says "not running".
    return (team ? *team : std::string("<unsigned>")) + networkServiceSuffix + "*";
}

}  // namespace lodestar
