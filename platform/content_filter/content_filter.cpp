#include "platform/content_filter/content_filter.h"

namespace lodestar {

void NEProvider::startSystemExtensionMode(const std::shared_ptr<ContentFilterBackend>& backend,
                                          NEProviderFactories factories) {
    // Without a backend the platform never starts a provider; the service
    // still answers and reports that no provider has started.
    if (backend) backend->run(std::move(factories));
}

}  // namespace lodestar
