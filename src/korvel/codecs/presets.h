// The OpenAI-compatible presets: thirteen services that speak the Chat
// Completions wire protocol under their own names, as one constant table.
//
// Everything here is constant data of the process: rows and their strings
// live for the whole run and are never freed. The look-ups keep no state and
// may run on any thread at once without a lock.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string_view>

namespace korvel::codecs {

// A (name, value) pair of constant text: a model prefix and its base URL, an
// option name and its header name, a variant name and its base URL.
struct StringPair {
  std::string_view first;
  std::string_view second;
};

// One row. Slugs and aliases are lower-case ASCII without white space and
// unique over the whole table; no base URL ends in "/" (the transport
// appends "/chat/completions"). Every field has a default initializer, so
// rows name only the fields they set.
struct CompatPreset {
  std::string_view slug{};
  std::span<const std::string_view> aliases{};
  std::string_view base_url{};
  // Base URLs that replace base_url for model ids beginning with the prefix.
  std::span<const StringPair> model_base_urls{};
  // Optional request headers keyed by a caller-facing option name, and
  // alternative base URLs keyed by a variant name: published in the
  // catalogue only, never applied by the system itself.
  std::span<const StringPair> header_options{};
  std::span<const StringPair> endpoint_options{};
  // Response header carrying the service's request id.
  std::optional<std::string_view> request_id_header{};
  // Request header for the request's session id.
  std::optional<std::string_view> session_header{};
  // Request header for a client-chosen request id.
  std::optional<std::string_view> client_request_id_header{};
};

// The rows in table order (the order in which names are tried).
extern const std::array<CompatPreset, 13> COMPAT_PRESETS;

// The row whose slug or one of whose aliases equals `name` after trimming
// Unicode white space from both ends and lower-casing ASCII letters only;
// nullptr when none does (also for an empty or blank name). The row belongs
// to the table.
const CompatPreset* find_compat_preset(std::string_view name);

// The base URL of the first model_base_urls entry whose prefix begins
// `model` (byte-wise, `model` neither trimmed nor folded), else the row's
// base_url. The view points into the table.
std::string_view compat_preset_base_url(const CompatPreset& preset, std::string_view model) noexcept;

}  // namespace korvel::codecs
