#include "korvel/transport/factories.h"

#include <limits>
#include <utility>

#include "korvel/transport/endpoints.h"
#include "korvel/transport/headers.h"

namespace korvel::transport {

ResilienceSettings resilience_settings(const ProviderConfig& config) {
  ResilienceSettings settings;
  settings.retry.base_delay = kRetryBaseDelay;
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
  if (!client.ok()) return fail(ProviderError::transport(client.error().message()));
  http::HeaderMap headers = strip_transport_owned_headers(std::move(config.headers));
  std::shared_ptr<const WireEndpoint> endpoint;
  switch (config.family) {
    case TransportFamily::responses: {
      auto e = std::make_shared<ResponsesEndpoint>(config.provider_name, config.base_url, config.credential,
                                                   std::move(client).value());
      e->set_chatgpt_codex(config.codex);
      e->set_headers(std::move(headers));
      endpoint = std::move(e);
      break;
    }
    case TransportFamily::anthropic: {
      auto e = std::make_shared<AnthropicEndpoint>(config.base_url, config.credential, std::move(client).value());
      e->set_use_bearer(config.anthropic_bearer);
      e->set_headers(std::move(headers));
      endpoint = std::move(e);
      break;
    }
    case TransportFamily::cohere: {
      auto e = std::make_shared<CohereEndpoint>(config.base_url, config.credential, std::move(client).value());
      e->set_headers(std::move(headers));
      endpoint = std::move(e);
      break;
    }
    case TransportFamily::gemini: {
      auto e = std::make_shared<GeminiEndpoint>(config.base_url, config.credential, std::move(client).value());
      e->set_bearer(config.gemini_bearer);
      e->set_headers(std::move(headers));
      endpoint = std::move(e);
      break;
    }
    case TransportFamily::ollama: {
      auto e = std::make_shared<OllamaEndpoint>(config.base_url, config.credential, std::move(client).value());
      e->set_headers(std::move(headers));
      endpoint = std::move(e);
      break;
    }
    case TransportFamily::chat_completions:
    default: {
      auto e = std::make_shared<ChatCompletionsEndpoint>(config.provider_name, config.base_url, config.credential,
                                                         std::move(client).value(),
                                                         config.preset_request_id_header,
                                                         config.preset_session_header);
      e->set_headers(std::move(headers));
      endpoint = std::move(e);
      break;
    }
  }
  return wrap_resilient_endpoint(std::move(endpoint), config);
}

std::string_view typed_provider_id(const TypedProviderHandle& handle) { return handle.backend->provider_id(); }

Result<void, ProviderError> check_credential_expiry_at(const TypedProviderHandle& handle,
                                                       std::optional<std::uint64_t> now_unix_secs) {
  if (!handle.credential_expiry) return {};
  if (!now_unix_secs) return fail(ProviderError::authentication());
  const std::uint64_t now = *now_unix_secs;
  const std::uint64_t margin = now > std::numeric_limits<std::uint64_t>::max() - 30
                                   ? std::numeric_limits<std::uint64_t>::max()
                                   : now + 30;
  if (margin >= *handle.credential_expiry) return fail(ProviderError::authentication());
  return {};
}

Result<void, ProviderError> check_credential_expiry(const TypedProviderHandle& handle) {
  if (!handle.credential_expiry) return {};
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  std::optional<std::uint64_t> secs;
  if (since_epoch.count() >= 0) {
    secs = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
  }
  return check_credential_expiry_at(handle, secs);
}

std::uint64_t duration_millis(std::chrono::nanoseconds elapsed) noexcept {
  if (elapsed.count() <= 0) return 0;
  // nanoseconds hold at most ~292 years, so whole milliseconds always fit.
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

std::uint64_t elapsed_millis(std::chrono::steady_clock::time_point start) noexcept {
  return duration_millis(std::chrono::steady_clock::now() - start);
}

void record_duration_ms(metering::UsageV2& usage, std::uint64_t millis) noexcept {
  if (!usage.duration_ms) {
    usage.duration_ms = millis;
    usage.duration_source = metering::LatencySource::boundary;
  } else if (!usage.duration_source) {
    usage.duration_source = metering::LatencySource::origin;
  }
}

}  // namespace korvel::transport
