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
  transport::ProviderConfig config;
  config.headers = std::move(options.headers);
  config.max_retries = options.max_retries;
  config.timeout_secs = options.timeout_secs;
  config.stream_idle_timeout_secs = options.stream_idle_timeout_secs;
  config.family = transport::TransportFamily::responses;
  config.provider_name = provider;
  config.base_url = std::move(base_url);
  config.credential = std::move(bearer_token);
  config.codex = codex;
  auto endpoint = transport::build_transport_endpoint(std::move(config));
  if (!endpoint.ok()) return fail(std::move(endpoint).error());
  transport::TypedProviderHandle handle;
  handle.backend = std::make_shared<ResponsesBackend>(std::move(provider), std::move(endpoint).value(), codex);
  return handle;
}

}  // namespace

transport::ProviderResult<transport::TypedProviderHandle> new_responses_provider(std::string provider,
                                                                                 std::string base_url,
                                                                                 std::string bearer_token,
                                                                                 CommonProviderOptions options) {
  return responses_provider(std::move(provider), std::move(base_url), std::move(bearer_token), std::move(options),
                            false);
}

transport::ProviderResult<transport::TypedProviderHandle> new_codex_responses_provider(std::string provider,
                                                                                       std::string base_url,
                                                                                       std::string bearer_token,
                                                                                       CommonProviderOptions options) {
  return responses_provider(std::move(provider), std::move(base_url), std::move(bearer_token), std::move(options),
                            true);
}

}  // namespace korvel::codecs
