// Building the transport of a provider handle: which family endpoint speaks,
// with which URL, credential and configured headers, wrapped in the
// ResilientEndpoint with the configured retries and timeouts; and the handle
// those build (its per-call helpers are in per_call.h).
//
// Everything here runs on the calling thread and builds HTTP clients there
// (no runtime is started). The typed-provider factories that pair an
// endpoint with its family's backend live with the backends (codecs).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "korvel/runtime/http.h"
#include "korvel/transport/endpoints.h"
#include "korvel/transport/per_call.h"
#include "korvel/transport/provider_interfaces.h"
#include "korvel/transport/resilience.h"

namespace korvel::transport {

// Everything a typed provider is built from, whatever its family
// (codecs::new_typed_provider). Every member has an initializer, so a
// designated initializer names only what it sets.
struct ProviderConfig {
  TransportFamily family = TransportFamily::chat_completions;
  std::string provider_name{};
  std::string base_url{};
  std::string credential{};  // possibly empty
  // Anthropic and Gemini: the credential as a bearer token instead of the
  // family's key header.
  bool bearer = false;
  bool codex = false;  // Responses: the ChatGPT Codex flavour
  http::HeaderMap headers{};                         // configured extra headers of every call
  std::optional<std::uint32_t> max_retries{};        // 0 when absent
  std::optional<double> timeout_secs{};              // each attempt of a buffered call; 120 s when absent
  std::optional<double> stream_idle_timeout_secs{};  // 90 s when absent
  // Chat Completions only: the header names of the preset the provider name
  // matches (filled from the preset table by the typed-provider factory;
  // absent for others).
  std::optional<std::string_view> preset_request_id_header{};
  std::optional<std::string_view> preset_session_header{};
};

// The resilience parameters of a configuration: base delay 200 ms, the
// configured retries, request and idle timeouts (seconds raised to at least
// 1 ms, too-large values clamped), open timeout 30 s.
ResilienceSettings resilience_settings(const ProviderConfig& config);

// A new ResilientEndpoint around `endpoint` with a fresh circuit breaker
// (closed, threshold 5, cooldown 30 s) and resilience_settings(config).
std::shared_ptr<ResilientEndpoint> wrap_resilient_endpoint(std::shared_ptr<const WireEndpoint> endpoint,
                                                           const ProviderConfig& config);

// Builds the FamilyEndpoint of the configured family (its own HTTP client:
// 10-second connect timeout, default settings when that fails), gives it the
// configured headers without the transport-owned names, and wraps it. Fails only when not even a
// default HTTP client can be built (Transport with the client's text).
ProviderResult<std::shared_ptr<ResilientEndpoint>> build_transport_endpoint(ProviderConfig config);

// The native state inside a TypedProvider: cloned for every call; clones
// share the backend, and through it the endpoint, HTTP client and breaker.
struct TypedProviderHandle {
  std::optional<std::uint64_t> credential_expiry;  // Unix seconds; no factory sets one
  std::shared_ptr<const TypedBackend> backend;
};

std::string_view typed_provider_id(const TypedProviderHandle& handle);

}  // namespace korvel::transport
