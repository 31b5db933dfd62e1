/*
 * Turns the Python factory arguments into typed providers. build_typed_provider picks the wire
 * protocol and checks that any auth_scheme applies to the provider. It then routes to the
 * Responses, native-family or Chat Completions builder, while the two direct builders skip that
 * routing. Each path fills a transport::ProviderConfig through family_config, applies the shared
 * options (configured headers, retries, timeouts) and hands the config to
 * codecs::new_typed_provider. Failures come back as message strings in the Result, many of them
 * built from the msg constants.
 */
#include "korvel/python/provider_factories.h"

#include <utility>

#include "korvel/base/debug_quote.h"
#include "korvel/base/strings.h"
#include "korvel/codecs/presets.h"
#include "korvel/codecs/provider_catalogue.h"
#include "korvel/codecs/provider_factories.h"
#include "korvel/python/messages.h"
#include "korvel/transport/headers_json.h"
#include "korvel/transport/provider_error.h"

namespace korvel::python {
namespace {

enum class WireProtocol { chat_completions, responses, chatgpt_responses };

// Trims Unicode white space, then lower-cases ASCII letters, so ' Responses ' becomes 'responses'.
std::string normalise(std::string_view text) { return ascii_lowercase(trim_unicode_whitespace(text)); }

// An absent or blank protocol means Chat Completions, and each protocol also has one alias:
// 'codex_responses', for example, selects chatgpt_responses. Any other name fails with the
// normalised name quoted between the prefix and the suffix.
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
  // No scheme keeps the family's key header. The text is lower-cased but not trimmed here, since
  // given_auth_scheme has already trimmed it: 'BEARER' gives true, and 'token' fails with the
  // family's prefix.
  if (!auth_scheme) return false;
  const std::string scheme = ascii_lowercase(*auth_scheme);
  if (scheme == "api_key") return false;
  if (scheme == "bearer") return true;
  std::string message(prefix);
  append_debug_quoted(message, scheme);
  message += msg::kAuthSchemeExpectedSuffix;
  return fail(std::move(message));
}

// A native family by the normalised provider name: what it is built as,
// and for the families that choose between key header and bearer token the
// error prefix of an unknown auth_scheme (empty for the others).
struct NativeFamily {
  // Compared with the normalised provider name, so 'Claude ' matches 'claude'.
  std::string_view key;
  transport::TransportFamily family;
  // The provider name stored in the config, so both keys of a family build under one name:
  // 'claude' becomes 'anthropic'.
  std::string_view provider;
  std::string_view default_base_url;
  std::string_view auth_scheme_prefix;
};

constexpr NativeFamily kNativeFamilies[] = {
    {"anthropic", transport::TransportFamily::anthropic, "anthropic", codecs::kAnthropicBaseUrl,
     msg::kUnsupportedAnthropicAuthPrefix},
    {"claude", transport::TransportFamily::anthropic, "anthropic", codecs::kAnthropicBaseUrl,
     msg::kUnsupportedAnthropicAuthPrefix},
    {"gemini", transport::TransportFamily::gemini, "gemini", codecs::kGeminiBaseUrl, msg::kUnsupportedGeminiAuthPrefix},
    {"google", transport::TransportFamily::gemini, "gemini", codecs::kGeminiBaseUrl, msg::kUnsupportedGeminiAuthPrefix},
    {"cohere", transport::TransportFamily::cohere, "cohere", codecs::kCohereBaseUrl, {}},
    {"ollama", transport::TransportFamily::ollama, "ollama", codecs::kOllamaBaseUrl, {}},
};

// Linear search over the table. It returns nullptr for any provider that is not a native family,
// and that provider then takes the Chat Completions or Responses path.
const NativeFamily* find_native_family(std::string_view key) {
  for (const NativeFamily& native : kNativeFamilies) {
    if (native.key == key) return &native;
  }
  return nullptr;
}

// The auth_scheme as given, trimmed; absent when empty.
std::optional<std::string_view> given_auth_scheme(std::optional<std::string_view> auth_scheme) {
  if (!auth_scheme) return std::nullopt;
  const std::string_view trimmed = trim_unicode_whitespace(*auth_scheme);
  // A blank auth_scheme counts as not given, so it never fails the checks below.
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

// Only Anthropic and Gemini choose their auth scheme; the others accept
// "bearer" (which they use anyway) and nothing else.
Result<void, std::string> check_auth_scheme_applies(const NativeFamily* native,
                                                    std::optional<std::string_view> scheme) {
  // A scheme passes when none was given, when the family chooses its scheme, or when it reads
  // 'bearer'; a native family with an empty prefix does not choose.
  const bool chooses = native != nullptr && !native->auth_scheme_prefix.empty();
  if (!scheme || chooses || *scheme == "bearer") return {};
  std::string message(msg::kAuthSchemePrefix);
  append_debug_quoted(message, *scheme);
  message += msg::kAuthSchemeOnlyNativeSuffix;
  return fail(std::move(message));
}

transport::ProviderConfig family_config(transport::TransportFamily family, std::string_view provider,
                                        std::string_view base_url, std::string_view credential) {
  transport::ProviderConfig config;
  config.family = family;
  config.provider_name = std::string(provider);
  config.base_url = std::string(base_url);
  config.credential = std::string(credential);
  return config;
}

// The options every factory takes: the configured headers (the JSON text's
// error when it does not parse), retries and timeouts.
Result<void, std::string> apply_options(transport::ProviderConfig& config, const FactoryOptions& options) {
  // A header text that does not parse fails the whole factory with the parser's message, before
  // retries or timeouts are copied.
  auto headers = transport::parse_headers_json(options.headers_json);
  if (!headers.ok()) return fail(std::move(headers).error());
  config.headers = std::move(headers).value();
  config.max_retries = options.max_retries;
  config.timeout_secs = options.timeout_secs;
  config.stream_idle_timeout_secs = options.stream_idle_timeout_secs;
  return {};
}

FactoryResult construct(transport::ProviderConfig config) {
  auto built = codecs::new_typed_provider(std::move(config));
  // format_provider_error turns the codec layer's provider error into a string, so callers get the
  // same error type as from every other step.
  if (!built.ok()) return fail(transport::format_provider_error(built.error()));
  return std::move(built).value();
}

FactoryResult construct_with_options(transport::ProviderConfig config, const FactoryOptions& options) {
  if (auto applied = apply_options(config, options); !applied.ok()) return fail(std::move(applied).error());
  return construct(std::move(config));
}

// Responses (or its Codex flavour) at `base_url`, else at the base URL of
// the preset the provider name matches.
FactoryResult build_responses(std::string_view provider, std::string_view model, std::string_view credential,
                              std::optional<std::string_view> base_url, bool codex, const FactoryOptions& options) {
  std::string_view url;
  // An explicit base_url wins and no preset is looked up. Otherwise the provider name as given
  // must match a preset, or the call fails with kResponsesNeedsBaseUrl.
  if (base_url) {
    url = *base_url;
  } else {
    const codecs::CompatPreset* preset = codecs::find_compat_preset(provider);
    if (!preset) return fail(std::string(msg::kResponsesNeedsBaseUrl));
    url = codecs::compat_preset_base_url(*preset, model);
  }
  transport::ProviderConfig config = family_config(transport::TransportFamily::responses, provider, url, credential);
  // True only for the chatgpt_responses protocol, as build_typed_provider passes it.
  config.codex = codex;
  return construct_with_options(std::move(config), options);
}

// A native family at `base_url` or its default.
FactoryResult build_native(const NativeFamily& native, std::optional<std::string_view> scheme,
                           std::string_view credential, std::optional<std::string_view> base_url,
                           const FactoryOptions& options) {
  transport::ProviderConfig config =
      family_config(native.family, native.provider, base_url.value_or(native.default_base_url), credential);
  // Only the Anthropic and Gemini rows carry a prefix, so only they read the scheme; Cohere and
  // Ollama leave bearer unset.
  if (!native.auth_scheme_prefix.empty()) {
    auto bearer = choose_bearer(scheme, native.auth_scheme_prefix);
    if (!bearer.ok()) return fail(std::move(bearer).error());
    config.bearer = *bearer;
  }
  return construct_with_options(std::move(config), options);
}

// Chat Completions at `base_url` under the provider name as given, else the
// preset the name matches.
FactoryResult build_chat(std::string_view provider, std::string_view model, std::string_view credential,
                         std::optional<std::string_view> base_url, const FactoryOptions& options) {
  // The options are applied first, so compat_preset_config receives the headers, retries and
  // timeouts along with the rest of the config.
  transport::ProviderConfig config =
      family_config(transport::TransportFamily::chat_completions, provider, base_url.value_or(""), credential);
  if (auto applied = apply_options(config, options); !applied.ok()) return fail(std::move(applied).error());
  // With a base_url, the provider name is kept as given and no preset is consulted. Without one,
  // compat_preset_config builds the config, and its error is formatted the same way as in
  // construct.
  if (!base_url) {
    auto preset = codecs::compat_preset_config(provider, model, std::move(config));
    if (!preset.ok()) return fail(transport::format_provider_error(preset.error()));
    config = std::move(preset).value();
  }
  return construct(std::move(config));
}

}  // namespace

// Chat Completions at the given base_url and provider name, with no preset, protocol or
// auth_scheme handling.
FactoryResult build_openai_compat_provider(std::string_view provider, std::string_view base_url,
                                           std::string_view api_key, const FactoryOptions& options) {
  return construct_with_options(
      family_config(transport::TransportFamily::chat_completions, provider, base_url, api_key), options);
}

// Responses at the given base_url with the bearer token as the credential; codex stays at its
// ProviderConfig default.
FactoryResult build_openai_responses_provider(std::string_view provider, std::string_view base_url,
                                              std::string_view bearer_token, const FactoryOptions& options) {
  return construct_with_options(family_config(transport::TransportFamily::responses, provider, base_url, bearer_token),
                                options);
}

FactoryResult build_typed_provider(std::string_view provider, std::string_view model, std::string_view api_key,
                                   std::optional<std::string_view> base_url, const FactoryOptions& options,
                                   std::optional<std::string_view> auth_scheme,
                                   std::optional<std::string_view> protocol) {
  // The protocol is checked first, so an unknown protocol fails before the auth_scheme is looked
  // at.
  auto wire = choose_protocol(protocol);
  if (!wire.ok()) return fail(std::move(wire).error());
  const std::optional<std::string_view> scheme = given_auth_scheme(auth_scheme);
  const NativeFamily* native = find_native_family(normalise(provider));
  // This check runs whatever the protocol, but only build_native reads the scheme afterwards.
  if (auto applies = check_auth_scheme_applies(native, scheme); !applies.ok()) return fail(std::move(applies).error());
  // Any Responses protocol takes precedence over a native family: provider 'claude' with protocol
  // 'responses' and a base_url builds a Responses provider named 'claude'.
  if (*wire != WireProtocol::chat_completions) {
    return build_responses(provider, model, api_key, base_url, *wire == WireProtocol::chatgpt_responses, options);
  }
  if (native) return build_native(*native, scheme, api_key, base_url, options);
  return build_chat(provider, model, api_key, base_url, options);
}

}  // namespace korvel::python
