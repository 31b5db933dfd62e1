#include "korvel/python/provider_factories.h"

#include <utility>

#include "korvel/base/debug_quote.h"
#include "korvel/base/strings.h"
#include "korvel/codecs/catalogue.h"
#include "korvel/codecs/presets.h"
#include "korvel/codecs/provider_factories.h"
#include "korvel/python/messages.h"
#include "korvel/transport/headers_json.h"
#include "korvel/transport/provider_error.h"

namespace korvel::python {
namespace {

enum class WireProtocol { chat_completions, responses, chatgpt_responses };

std::string normalise(std::string_view text) { return ascii_lowercase(trim_unicode_whitespace(text)); }

Result<WireProtocol, std::string> choose_protocol(std::optional<std::string_view> protocol) {
  if (!protocol) return WireProtocol::chat_completions;
  const std::string name = normalise(*protocol);
  if (name.empty() || name == "chat_completions" || name == "openai_chat_completions")
    return WireProtocol::chat_completions;
  if (name == "responses" || name == "openai_responses") return WireProtocol::responses;
  if (name == "chatgpt_responses" || name == "codex_responses") return WireProtocol::chatgpt_responses;
  std::string message(msg::kUnsupportedProtocolPrefix);
  append_debug_quoted(message, name);
  message += msg::kUnsupportedProtocolSuffix;
  return fail(std::move(message));
}

// The Anthropic and Gemini choice between the key header (false) and a
// bearer token (true).
Result<bool, std::string> choose_bearer(std::optional<std::string_view> auth_scheme, std::string_view prefix) {
  if (!auth_scheme) return false;
  const std::string scheme = ascii_lowercase(*auth_scheme);
  if (scheme == "api_key") return false;
  if (scheme == "bearer") return true;
  std::string message(prefix);
  append_debug_quoted(message, scheme);
  message += msg::kAuthSchemeExpectedSuffix;
  return fail(std::move(message));
}

codecs::CommonProviderOptions common_options(http::HeaderMap headers, const FactoryOptions& options) {
  codecs::CommonProviderOptions common;
  common.headers = std::move(headers);
  common.max_retries = options.max_retries;
  common.timeout_secs = options.timeout_secs;
  common.stream_idle_timeout_secs = options.stream_idle_timeout_secs;
  return common;
}

FactoryResult from_provider_result(transport::ProviderResult<transport::TypedProviderHandle> built) {
  if (!built.ok()) return fail(transport::format_provider_error(built.error()));
  return std::move(built).value();
}

// What the family constructors of the codecs take.
struct FamilyCall {
  transport::TransportFamily family = transport::TransportFamily::chat_completions;
  std::string provider;
  std::string base_url;
  std::string credential;
  bool bearer = false;
  bool codex = false;
};

FactoryResult construct_family(FamilyCall call, codecs::CommonProviderOptions options) {
  switch (call.family) {
    case transport::TransportFamily::chat_completions:
      return from_provider_result(codecs::new_chat_completions_provider(
          std::move(call.provider), std::move(call.base_url), std::move(call.credential), std::move(options)));
    case transport::TransportFamily::responses:
      return from_provider_result(
          call.codex ? codecs::new_codex_responses_provider(std::move(call.provider), std::move(call.base_url),
                                                            std::move(call.credential), std::move(options))
                     : codecs::new_responses_provider(std::move(call.provider), std::move(call.base_url),
                                                      std::move(call.credential), std::move(options)));
    case transport::TransportFamily::anthropic:
      return from_provider_result(codecs::new_anthropic_provider(std::move(call.base_url), std::move(call.credential),
                                                                 call.bearer, std::move(options)));
    case transport::TransportFamily::gemini:
      return from_provider_result(codecs::new_gemini_provider(std::move(call.base_url), std::move(call.credential),
                                                              call.bearer, std::move(options)));
    case transport::TransportFamily::cohere:
      return from_provider_result(
          codecs::new_cohere_provider(std::move(call.base_url), std::move(call.credential), std::move(options)));
    case transport::TransportFamily::ollama:
      return from_provider_result(
          codecs::new_ollama_provider(std::move(call.base_url), std::move(call.credential), std::move(options)));
  }
  __builtin_unreachable();  // every family is a case above
}

}  // namespace

FactoryResult build_openai_compat_provider(std::string_view provider, std::string_view base_url,
                                           std::string_view api_key, const FactoryOptions& options) {
  auto headers = transport::parse_headers_json(options.headers_json);
  if (!headers.ok()) return fail(std::move(headers).error());
  return construct_family({transport::TransportFamily::chat_completions, std::string(provider), std::string(base_url),
                           std::string(api_key)},
                          common_options(std::move(headers).value(), options));
}

FactoryResult build_openai_responses_provider(std::string_view provider, std::string_view base_url,
                                              std::string_view bearer_token, const FactoryOptions& options) {
  auto headers = transport::parse_headers_json(options.headers_json);
  if (!headers.ok()) return fail(std::move(headers).error());
  return construct_family({transport::TransportFamily::responses, std::string(provider), std::string(base_url),
                           std::string(bearer_token)},
                          common_options(std::move(headers).value(), options));
}

FactoryResult build_typed_provider(std::string_view provider, std::string_view model, std::string_view api_key,
                                   std::optional<std::string_view> base_url, const FactoryOptions& options,
                                   std::optional<std::string_view> auth_scheme,
                                   std::optional<std::string_view> protocol) {
  const std::string key = normalise(provider);
  auto chosen = choose_protocol(protocol);
  if (!chosen.ok()) return fail(std::move(chosen).error());
  const WireProtocol wire = *chosen;

  std::optional<std::string_view> scheme;
  if (auth_scheme) {
    const std::string_view trimmed = trim_unicode_whitespace(*auth_scheme);
    if (!trimmed.empty()) scheme = trimmed;
  }
  const bool anthropic = key == "anthropic" || key == "claude";
  const bool gemini = key == "gemini" || key == "google";
  if (scheme && !anthropic && !gemini && *scheme != "bearer") {
    std::string message(msg::kAuthSchemePrefix);
    append_debug_quoted(message, *scheme);
    message += msg::kAuthSchemeOnlyNativeSuffix;
    return fail(std::move(message));
  }

  FamilyCall call;
  call.credential = std::string(api_key);

  if (wire != WireProtocol::chat_completions) {
    if (base_url) {
      call.base_url = std::string(*base_url);
    } else {
      const codecs::CompatPreset* preset = codecs::find_compat_preset(provider);
      if (!preset) return fail(std::string(msg::kResponsesNeedsBaseUrl));
      call.base_url = std::string(codecs::compat_preset_base_url(*preset, model));
    }
    auto headers = transport::parse_headers_json(options.headers_json);
    if (!headers.ok()) return fail(std::move(headers).error());
    call.family = transport::TransportFamily::responses;
    call.codex = wire == WireProtocol::chatgpt_responses;
    call.provider = std::string(provider);
    return construct_family(std::move(call), common_options(std::move(headers).value(), options));
  }

  std::string_view default_base_url;
  if (anthropic || gemini) {
    auto bearer = choose_bearer(scheme, anthropic ? msg::kUnsupportedAnthropicAuthPrefix
                                                  : msg::kUnsupportedGeminiAuthPrefix);
    if (!bearer.ok()) return fail(std::move(bearer).error());
    call.bearer = *bearer;
    call.family = anthropic ? transport::TransportFamily::anthropic : transport::TransportFamily::gemini;
    call.provider = anthropic ? "anthropic" : "gemini";
    default_base_url = anthropic ? codecs::kAnthropicBaseUrl : codecs::kGeminiBaseUrl;
  } else if (key == "cohere") {
    call.family = transport::TransportFamily::cohere;
    call.provider = "cohere";
    default_base_url = codecs::kCohereBaseUrl;
  } else if (key == "ollama") {
    call.family = transport::TransportFamily::ollama;
    call.provider = "ollama";
    default_base_url = codecs::kOllamaBaseUrl;
  } else {
    auto headers = transport::parse_headers_json(options.headers_json);
    if (!headers.ok()) return fail(std::move(headers).error());
    if (base_url) {
      call.provider = std::string(provider);
      call.base_url = std::string(*base_url);
      return construct_family(std::move(call), common_options(std::move(headers).value(), options));
    }
    return from_provider_result(codecs::new_compat_preset_provider(
        std::string(provider), std::string(model), std::move(call.credential),
        common_options(std::move(headers).value(), options)));
  }
  call.base_url = base_url ? std::string(*base_url) : std::string(default_base_url);
  auto headers = transport::parse_headers_json(options.headers_json);
  if (!headers.ok()) return fail(std::move(headers).error());
  return construct_family(std::move(call), common_options(std::move(headers).value(), options));
}

}  // namespace korvel::python
