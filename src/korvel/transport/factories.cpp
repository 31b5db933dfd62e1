/*
 * Turns a ProviderConfig into the shared transport of a provider handle. build_transport_endpoint
 * builds the HTTP client, strips transport-owned names from the configured headers and constructs
 * the FamilyEndpoint. It installs headers and flags while it alone holds the endpoint. It then
 * wraps it with a fresh circuit breaker and the settings resilience_settings derives from the same
 * config.
 */
#include "korvel/transport/factories.h"

#include <utility>

#include "korvel/transport/headers.h"

namespace korvel::transport {

ResilienceSettings resilience_settings(const ProviderConfig& config) {
  ResilienceSettings settings;
  settings.retry.base_delay = kRetryBaseDelay;
  // An absent max_retries means only the first attempt is made.
  settings.retry.max_retries = config.max_retries.value_or(0);
  settings.request_timeout =
      config.timeout_secs ? seconds_to_duration(*config.timeout_secs) : kDefaultRequestTimeout;
  settings.idle_timeout = config.stream_idle_timeout_secs ? seconds_to_duration(*config.stream_idle_timeout_secs)
                                                          : kDefaultStreamIdleTimeout;
  settings.stream_open_timeout = kStreamOpenTimeout;
  return settings;
}

std::shared_ptr<ResilientEndpoint> wrap_resilient_endpoint(std::shared_ptr<const WireEndpoint> endpoint,
                                                           const ProviderConfig& config) {
  return std::make_shared<ResilientEndpoint>(std::move(endpoint), std::make_shared<CircuitBreaker>(),
                                             resilience_settings(config));
}

ProviderResult<std::shared_ptr<ResilientEndpoint>> build_transport_endpoint(ProviderConfig config) {
  auto client = build_endpoint_client();
  // Nothing else is built when the client fails; the client's message becomes the Transport error.
  if (!client.ok()) return fail(ProviderError::transport(client.error().message()));
  http::HeaderMap headers = strip_transport_owned_headers(std::move(config.headers));
  // Row addresses are compared, so a family byte outside the enum, which family_row maps to the
  // chat_completions row, also counts as Chat Completions and gets the preset's header names.
  const bool chat = &family_row(config.family) == &family_row(TransportFamily::chat_completions);
  auto endpoint = std::make_shared<FamilyEndpoint>(
      config.family, config.provider_name, config.base_url, config.credential, std::move(client).value(),
      chat ? config.preset_request_id_header : std::nullopt, chat ? config.preset_session_header : std::nullopt);
  endpoint->set_headers(std::move(headers));
  endpoint->set_bearer(config.bearer);
  // The Codex flag only holds for Responses; set on any other family it is dropped.
  endpoint->set_codex(config.codex && config.family == TransportFamily::responses);
  return wrap_resilient_endpoint(std::move(endpoint), config);
}

std::string_view typed_provider_id(const TypedProviderHandle& handle) { return handle.backend->provider_id(); }

}  // namespace korvel::transport
