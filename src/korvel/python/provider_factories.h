// The ProviderRuntime factories without Python: which family a provider
// name and protocol select, the checks in their fixed order, and the handle
// codecs::new_typed_provider builds from the resulting configuration. Run on the calling thread; they build the
// handle's HTTP client there and start nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "korvel/base/result.h"
#include "korvel/transport/factories.h"

namespace korvel::python {

// A factory failure: the ValueError text.
using FactoryResult = Result<transport::TypedProviderHandle, std::string>;

struct FactoryOptions {
  std::optional<double> timeout_secs;
  std::optional<double> stream_idle_timeout_secs;
  std::optional<std::uint32_t> max_retries;
  std::optional<std::string_view> headers_json;
};

// openai_compat: Chat Completions at `base_url`, the provider name unchanged.
FactoryResult build_openai_compat_provider(std::string_view provider, std::string_view base_url,
                                           std::string_view api_key, const FactoryOptions& options);

// openai_responses: Responses (not the Codex flavour) at `base_url`.
FactoryResult build_openai_responses_provider(std::string_view provider, std::string_view base_url,
                                              std::string_view bearer_token, const FactoryOptions& options);

// provider: the family chosen from the normalised provider name, the
// protocol and the auth scheme, at `base_url` or the family's default.
FactoryResult build_typed_provider(std::string_view provider, std::string_view model, std::string_view api_key,
                                   std::optional<std::string_view> base_url, const FactoryOptions& options,
                                   std::optional<std::string_view> auth_scheme,
                                   std::optional<std::string_view> protocol);

}  // namespace korvel::python
