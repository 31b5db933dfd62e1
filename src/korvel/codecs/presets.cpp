#include "korvel/codecs/presets.h"

#include <string>

#include "korvel/base/strings.h"

namespace korvel::codecs {
namespace {

// Host names are configuration data of the table; scheme, port and path are
// the services' published wire facts.
constexpr std::string_view kMoonshotInternational = "https://api.moonshot.ai/v1";
constexpr std::string_view kZaiInternational = "https://api.z.ai/api/paas/v4";
constexpr std::string_view kQwenStandard = "https://dashscope-intl.aliyuncs.com/compatible-mode/v1";

// Accepted alternative names, matched after the same trimming and folding as slugs. They must not
// clash with any slug or alias in the table.
constexpr std::string_view kMoonshotAliases[] = {"kimi"};
constexpr std::string_view kGroqAliases[] = {"groqcloud"};
constexpr std::string_view kXaiAliases[] = {"grok"};
constexpr std::string_view kZaiAliases[] = {"zhipu", "zhipuai", "zai-coding-plan", "zai-coding", "glm-coding"};
constexpr std::string_view kQwenAliases[] = {"dashscope", "alibaba"};

// Model-id prefix and base URL pairs. A model starting with "kimi-k3" on the moonshot row uses the
// international host instead of the row's base_url.
constexpr StringPair kMoonshotModelBaseUrls[] = {{"kimi-k3", kMoonshotInternational}};

// Option name to request header name. These are published in the catalogue's extensions as
// header_options.
constexpr StringPair kOpenRouterHeaderOptions[] = {
    {"site_url", "HTTP-Referer"},
    {"site_name", "X-Title"},
};

// Variant name to alternative base URL. The "standard" entry repeats the row's own base_url.
constexpr StringPair kZaiEndpointOptions[] = {
    {"standard", kZaiInternational},
    {"coding", "https://api.z.ai/api/coding/paas/v4"},
    {"china", "https://open.bigmodel.cn/api/paas/v4"},
    {"china-coding", "https://open.bigmodel.cn/api/coding/paas/v4"},
};

constexpr StringPair kQwenEndpointOptions[] = {
    {"standard", kQwenStandard},
    {"portal", "https://portal.qwen.ai/v1"},
    {"coding", "https://coding-intl.dashscope.aliyuncs.com/v1"},
};

}  // namespace

// The array size fixes the row count at 13, and a row added or removed must change it. Unset
// fields keep the defaults of CompatPreset.
constinit const std::array<CompatPreset, 13> COMPAT_PRESETS = {{
    {.slug = "openai", .base_url = "https://api.openai.com/v1"},
    {.slug = "moonshot",
     .aliases = kMoonshotAliases,
     .base_url = "https://api.moonshot.cn/v1",
     .model_base_urls = kMoonshotModelBaseUrls,
     .request_id_header = "msh-request-id"},
    {.slug = "together", .base_url = "https://api.together.xyz/v1"},
    {.slug = "groq", .aliases = kGroqAliases, .base_url = "https://api.groq.com/openai/v1"},
    {.slug = "cerebras", .base_url = "https://api.cerebras.ai/v1"},
    {.slug = "fireworks", .base_url = "https://api.fireworks.ai/inference/v1"},
    {.slug = "openrouter", .base_url = "https://openrouter.ai/api/v1", .header_options = kOpenRouterHeaderOptions},
    {.slug = "xai", .aliases = kXaiAliases, .base_url = "https://api.x.ai/v1"},
    {.slug = "mistral", .base_url = "https://api.mistral.ai/v1"},
    {.slug = "deepseek", .base_url = "https://api.deepseek.com/v1"},
    {.slug = "zai", .aliases = kZaiAliases, .base_url = kZaiInternational, .endpoint_options = kZaiEndpointOptions},
    {.slug = "qwen", .aliases = kQwenAliases, .base_url = kQwenStandard, .endpoint_options = kQwenEndpointOptions},
    {.slug = "dunmere",
     .base_url = "http://127.0.0.1:8080/v1",
     .session_header = "x-dunmere-session-id",
     .client_request_id_header = "x-dunmere-client-request-id"},
}};

const CompatPreset* find_compat_preset(std::string_view name) {
  // Blank input becomes empty after trimming and returns nullptr, so no row can match it.
  const std::string_view trimmed = trim_unicode_whitespace(name);
  if (trimmed.empty()) return nullptr;
  // Only ASCII letters are folded, so a name with non-ASCII capitals matches nothing.
  const std::string folded = ascii_lowercase(trimmed);
  // Rows are scanned in table order, with the slug checked before the aliases. The first equal
  // text wins, and uniqueness of slugs and aliases keeps that unambiguous.
  for (const CompatPreset& preset : COMPAT_PRESETS) {
    if (preset.slug == folded) return &preset;
    for (std::string_view alias : preset.aliases) {
      if (alias == folded) return &preset;
    }
  }
  return nullptr;
}

std::string_view compat_preset_base_url(const CompatPreset& preset, std::string_view model) noexcept {
  for (const StringPair& entry : preset.model_base_urls) {
    // Plain byte prefix test with no folding. For "kimi-k3-preview" on the moonshot row this
    // returns the international URL, and for "kimi-k2" it falls through to base_url.
    if (model.starts_with(entry.first)) return entry.second;
  }
  return preset.base_url;
}

}  // namespace korvel::codecs
