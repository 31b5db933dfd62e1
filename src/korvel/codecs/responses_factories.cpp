/*
 * Builds typed provider handles for the Responses family in two flavours, plain and Codex, which
 * differ only in the codex flag passed to one shared helper. Each public function moves its
 * arguments into responses_provider. That helper builds the provider config and gives
 * build_typed_provider a callback that creates the ResponsesBackend once the endpoint exists.
 */
#include "korvel/codecs/responses_factories.h"

#include <memory>
#include <utility>

#include "korvel/codecs/responses_backend.h"

namespace korvel::codecs {
namespace {

transport::ProviderResult<transport::TypedProviderHandle> responses_provider(std::string provider,
                                                                             std::string base_url,
                                                                             std::string bearer_token,
                                                                             CommonProviderOptions options,
                                                                             bool codex) {
  // The codex flag is recorded in the config first, and the backend reads it back from
  // config.codex rather than from this parameter, so the backend's flavour is whatever the config
  // carries.
  return build_typed_provider(
      responses_provider_config(std::move(provider), std::move(base_url), std::move(bearer_token), codex,
                                std::move(options)),
      [](const transport::ProviderConfig& config, std::shared_ptr<transport::ResilientEndpoint> endpoint) {
        // build_typed_provider calls this with the finished config and the endpoint; the shared
        // pointer is moved in, so no extra reference count is taken here.
        return std::make_shared<ResponsesBackend>(config.provider_name, std::move(endpoint), config.codex);
      });
}

}  // namespace

transport::ProviderResult<transport::TypedProviderHandle> new_responses_provider(std::string provider,
                                                                                 std::string base_url,
                                                                                 std::string bearer_token,
                                                                                 CommonProviderOptions options) {
  // false selects the plain Responses flavour.
  return responses_provider(std::move(provider), std::move(base_url), std::move(bearer_token), std::move(options),
                            false);
}

transport::ProviderResult<transport::TypedProviderHandle> new_codex_responses_provider(std::string provider,
                                                                                       std::string base_url,
                                                                                       std::string bearer_token,
                                                                                       CommonProviderOptions options) {
  // true selects the Codex flavour, which the backend completes by streaming.
  return responses_provider(std::move(provider), std::move(base_url), std::move(bearer_token), std::move(options),
                            true);
}

}  // namespace korvel::codecs
