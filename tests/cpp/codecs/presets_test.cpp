/*
 * Checks the table of compatible-endpoint presets and its lookups. One test pins every row's slug,
 * aliases and header names in table order, while others check URL shapes, name rules, option lists
 * and the per-model base URL. find_compat_preset is tested for trimming whitespace, folding ASCII
 * case and resolving aliases, returning a pointer into COMPAT_PRESETS or null.
 * compat_preset_base_url is tested for choosing a model-specific URL by id prefix on one row and
 * returning base_url on every other row.
 */
#include "korvel/codecs/presets.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace korvel::codecs {
namespace {

std::vector<std::string> names(std::span<const std::string_view> views) {
  // Copies the views into strings so an alias list compares with a vector<string> in EXPECT_EQ and
  // prints readably on failure.
  return {views.begin(), views.end()};
}

// The whole table, row by row, so a changed row shows as a plain diff.
TEST(CompatPresets, RowsInTableOrder) {
  struct Row {
    std::string_view slug;
    std::vector<std::string> aliases;
    std::optional<std::string_view> request_id_header;
    std::optional<std::string_view> session_header;
    std::optional<std::string_view> client_request_id_header;
  };
  // Rows must be listed in the table's own order, because expected[i] is compared with
  // COMPAT_PRESETS[i]. Only one row has a request-id header, and only the last row has session and
  // client-request-id headers.
  const std::vector<Row> expected = {
      {"openai", {}, {}, {}, {}},
      {"moonshot", {"kimi"}, "msh-request-id", {}, {}},
      {"together", {}, {}, {}, {}},
      {"groq", {"groqcloud"}, {}, {}, {}},
      {"cerebras", {}, {}, {}, {}},
      {"fireworks", {}, {}, {}, {}},
      {"openrouter", {}, {}, {}, {}},
      {"xai", {"grok"}, {}, {}, {}},
      {"mistral", {}, {}, {}, {}},
      {"deepseek", {}, {}, {}, {}},
      {"zai", {"zhipu", "zhipuai", "zai-coding-plan", "zai-coding", "glm-coding"}, {}, {}, {}},
      {"qwen", {"dashscope", "alibaba"}, {}, {}, {}},
      {"dunmere", {}, {}, "x-dunmere-session-id", "x-dunmere-client-request-id"},
  };
  // Comparing sizes first keeps the loop from indexing past the shorter list.
  ASSERT_EQ(COMPAT_PRESETS.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const CompatPreset& row = COMPAT_PRESETS[i];
    // Every failure in this iteration is tagged with the row's slug.
    SCOPED_TRACE(row.slug);
    EXPECT_EQ(row.slug, expected[i].slug);
    EXPECT_EQ(names(row.aliases), expected[i].aliases);
    EXPECT_EQ(row.request_id_header, expected[i].request_id_header);
    EXPECT_EQ(row.session_header, expected[i].session_header);
    EXPECT_EQ(row.client_request_id_header, expected[i].client_request_id_header);
  }
}

// Scheme, port and path are fixed wire facts; only hosts are configuration.
TEST(CompatPresets, BaseUrlSchemesAndPaths) {
  // The last table row is left out because its base URL is plain http with a port; it is checked
  // separately after the loop.
  struct Case {
    std::string_view slug;
    std::string_view scheme;
    std::string_view path;
  } cases[] = {
      {"openai", "https://", "/v1"},        {"moonshot", "https://", "/v1"},
      {"together", "https://", "/v1"},      {"groq", "https://", "/openai/v1"},
      {"cerebras", "https://", "/v1"},      {"fireworks", "https://", "/inference/v1"},
      {"openrouter", "https://", "/api/v1"}, {"xai", "https://", "/v1"},
      {"mistral", "https://", "/v1"},       {"deepseek", "https://", "/v1"},
      {"zai", "https://", "/api/paas/v4"},  {"qwen", "https://", "/compatible-mode/v1"},
  };
  for (const Case& c : cases) {
    const CompatPreset* row = find_compat_preset(c.slug);
    ASSERT_NE(row, nullptr) << c.slug;
    EXPECT_TRUE(row->base_url.starts_with(c.scheme)) << row->base_url;
    EXPECT_TRUE(row->base_url.ends_with(c.path)) << row->base_url;
    // Exactly the host between scheme and path: no port, no extra segment.
    const std::string_view host =
        row->base_url.substr(c.scheme.size(), row->base_url.size() - c.scheme.size() - c.path.size());
    EXPECT_FALSE(host.empty()) << row->base_url;
    EXPECT_EQ(host.find_first_of(":/"), std::string_view::npos) << row->base_url;
  }
  EXPECT_EQ(find_compat_preset("dunmere")->base_url, "http://127.0.0.1:8080/v1");
}

TEST(CompatPresets, TableInvariants) {
  // One set covers slugs and aliases of all rows, so a name may not repeat any other row's slug or
  // alias.
  std::set<std::string_view> seen;
  // Each name must be non-empty, contain no ASCII upper-case letters, spaces or tabs, and be pure
  // ASCII.
  auto check_name = [&](std::string_view name) {
    EXPECT_FALSE(name.empty());
    for (char ch : name) {
      EXPECT_FALSE(ch >= 'A' && ch <= 'Z') << name;
      EXPECT_FALSE(ch == ' ' || ch == '\t') << name;
      EXPECT_LT(static_cast<unsigned char>(ch), 0x80) << name;
    }
    EXPECT_TRUE(seen.insert(name).second) << "repeated name " << name;
  };
  // No URL may end with a slash, whether it is a base, per-model or endpoint-option URL.
  auto check_url = [](std::string_view url) { EXPECT_FALSE(url.ends_with("/")) << url; };
  for (const CompatPreset& row : COMPAT_PRESETS) {
    check_name(row.slug);
    for (std::string_view alias : row.aliases) check_name(alias);
    check_url(row.base_url);
    for (const StringPair& p : row.model_base_urls) check_url(p.second);
    for (const StringPair& p : row.endpoint_options) check_url(p.second);
  }
}

TEST(CompatPresets, OptionListsKeepTableOrder) {
  // Option lists are vectors of pairs kept in table order, not sorted; sorting happens only when
  // the catalogue turns them into JSON objects.
  const CompatPreset& openrouter = *find_compat_preset("openrouter");
  ASSERT_EQ(openrouter.header_options.size(), 2u);
  EXPECT_EQ(openrouter.header_options[0].first, "site_url");
  EXPECT_EQ(openrouter.header_options[0].second, "HTTP-Referer");
  EXPECT_EQ(openrouter.header_options[1].first, "site_name");
  EXPECT_EQ(openrouter.header_options[1].second, "X-Title");
  EXPECT_TRUE(openrouter.endpoint_options.empty());

  const CompatPreset& zai = *find_compat_preset("zai");
  ASSERT_EQ(zai.endpoint_options.size(), 4u);
  EXPECT_EQ(zai.endpoint_options[0].first, "standard");
  // The first endpoint option repeats the row's own base URL.
  EXPECT_EQ(zai.endpoint_options[0].second, zai.base_url);
  EXPECT_EQ(zai.endpoint_options[1].first, "coding");
  EXPECT_TRUE(zai.endpoint_options[1].second.ends_with("/api/coding/paas/v4"));
  EXPECT_EQ(zai.endpoint_options[2].first, "china");
  EXPECT_TRUE(zai.endpoint_options[2].second.ends_with("/api/paas/v4"));
  EXPECT_NE(zai.endpoint_options[2].second, zai.base_url);
  EXPECT_EQ(zai.endpoint_options[3].first, "china-coding");
  EXPECT_TRUE(zai.endpoint_options[3].second.ends_with("/api/coding/paas/v4"));
  // The coding variants sit on the same hosts as their standard variants.
  auto host = [](std::string_view url) { return url.substr(0, url.find('/', 8)); };
  EXPECT_EQ(host(zai.endpoint_options[1].second), host(zai.base_url));
  EXPECT_EQ(host(zai.endpoint_options[3].second), host(zai.endpoint_options[2].second));
  EXPECT_TRUE(zai.header_options.empty());

  const CompatPreset& qwen = *find_compat_preset("qwen");
  ASSERT_EQ(qwen.endpoint_options.size(), 3u);
  EXPECT_EQ(qwen.endpoint_options[0].first, "standard");
  EXPECT_EQ(qwen.endpoint_options[0].second, qwen.base_url);
  EXPECT_EQ(qwen.endpoint_options[1].first, "portal");
  EXPECT_TRUE(qwen.endpoint_options[1].second.ends_with("/v1"));
  EXPECT_EQ(qwen.endpoint_options[2].first, "coding");
  EXPECT_TRUE(qwen.endpoint_options[2].second.ends_with("/v1"));

  // Only the rows named below may carry each kind of option, so adding options to any other row
  // fails here.
  for (const CompatPreset& row : COMPAT_PRESETS) {
    if (row.slug != "openrouter") {
      EXPECT_TRUE(row.header_options.empty()) << row.slug;
    }
    if (row.slug != "zai" && row.slug != "qwen") {
      EXPECT_TRUE(row.endpoint_options.empty()) << row.slug;
    }
    if (row.slug != "moonshot") {
      EXPECT_TRUE(row.model_base_urls.empty()) << row.slug;
    }
  }
}

// Lookup trims ASCII and Unicode whitespace at both ends and folds ASCII case only. Inner
// whitespace, non-ASCII letters and names outside the table give null.
TEST(FindCompatPreset, NamesFindTheirRows) {
  struct Case {
    std::string_view name;
    std::string_view slug;  // empty: no row
  } cases[] = {
      {"openai", "openai"},
      {"OPENAI", "openai"},
      {"OpenAi", "openai"},
      {"  openai  ", "openai"},
      {"\topenai\n", "openai"},
      {"\xC2\xA0openai\xC2\xA0", "openai"},            // no-break space
      {"\xE3\x80\x80openai\xE2\x80\xA8", "openai"},    // ideographic space, line separator
      {"\xC2\x85openai\xE2\x80\x8A", "openai"},        // NEL, hair space
      {"open ai", ""},
      {"open\xC2\xA0" "ai", ""},
      {"kimi", "moonshot"},
      {"KIMI", "moonshot"},
      {"moonshot", "moonshot"},
      {"zhipu", "zai"},
      {"zhipuai", "zai"},
      {"ZAI-Coding-Plan", "zai"},
      {"zai-coding", "zai"},
      {"glm-coding", "zai"},
      {"groqcloud", "groq"},
      {"grok", "xai"},
      {"Grok", "xai"},
      {"dashscope", "qwen"},
      {"alibaba", "qwen"},
      {"together", "together"},
      {"cerebras", "cerebras"},
      {"fireworks", "fireworks"},
      {"openrouter", "openrouter"},
      {"mistral", "mistral"},
      {"deepseek", "deepseek"},
      {"dunmere", "dunmere"},
      {"", ""},
      {"   ", ""},
      {"\xC2\xA0\t", ""},
      {"anthropic", ""},
      {"gemini", ""},
      {"cohere", ""},
      {"ollama", ""},
      {"claude", ""},
      // Non-ASCII letters are not folded: the Kelvin sign is not "k".
      {"\xE2\x84\xAAimi", ""},
      {"op\xC3\xA9nai", ""},
  };
  // An empty expected slug means the lookup must return null; otherwise the found row must have
  // that slug.
  for (const Case& c : cases) {
    const CompatPreset* row = find_compat_preset(c.name);
    if (c.slug.empty()) {
      EXPECT_EQ(row, nullptr) << "name: " << c.name;
    } else {
      ASSERT_NE(row, nullptr) << "name: " << c.name;
      EXPECT_EQ(row->slug, c.slug) << "name: " << c.name;
    }
  }
}

TEST(FindCompatPreset, ReturnsTheTableRow) {
  // The returned pointer is the row inside COMPAT_PRESETS itself, index 7, whether it was found by
  // slug or by a padded alias.
  EXPECT_EQ(find_compat_preset("xai"), &COMPAT_PRESETS[7]);
  EXPECT_EQ(find_compat_preset(" Grok "), &COMPAT_PRESETS[7]);
}

TEST(FindCompatPreset, AliasDoesNotSelectAVariant) {
  // zai-coding names the row, not its "coding" endpoint option.
  const CompatPreset* row = find_compat_preset("zai-coding");
  ASSERT_NE(row, nullptr);
  // The base URL for a model is the same whichever name found the row.
  EXPECT_EQ(compat_preset_base_url(*row, "glm-4.6"), find_compat_preset("zai")->base_url);
}

TEST(CompatPresetBaseUrl, MoonshotKimiK3GoesInternational) {
  // This row's single model_base_urls entry is the only URL that can differ from base_url; it must
  // be https and end in /v1.
  const CompatPreset& moonshot = *find_compat_preset("moonshot");
  ASSERT_EQ(moonshot.model_base_urls.size(), 1u);
  const std::string_view international = moonshot.model_base_urls[0].second;
  EXPECT_EQ(moonshot.model_base_urls[0].first, "kimi-k3");
  EXPECT_NE(international, moonshot.base_url);
  EXPECT_TRUE(international.starts_with("https://"));
  EXPECT_TRUE(international.ends_with("/v1"));

  // Matching is a case-sensitive prefix test on the raw model id: kimi-k3 with any suffix matches,
  // while a shorter id, changed case, a leading space or an empty id does not.
  struct Case {
    std::string_view model;
    bool international;
  } cases[] = {
      {"kimi-k3", true},         {"kimi-k3-preview", true}, {"kimi-k3-20260101", true},
      {"kimi-k2", false},        {"kimi-k", false},         {"Kimi-k3", false},
      {"kimi-K3", false},        {" kimi-k3", false},       {"", false},
      {"moonshot-v1-8k", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compat_preset_base_url(moonshot, c.model), c.international ? international : moonshot.base_url)
        << c.model;
  }
}

TEST(CompatPresetBaseUrl, OtherRowsIgnoreTheModel) {
  // Rows with no model_base_urls entry ignore the model entirely, including an id that matches
  // another row's prefix.
  for (const CompatPreset& row : COMPAT_PRESETS) {
    if (row.slug == "moonshot") continue;
    for (std::string_view model : {"", "kimi-k3", "gpt-5", "anything"}) {
      EXPECT_EQ(compat_preset_base_url(row, model), row.base_url) << row.slug << " " << model;
    }
  }
}

}  // namespace
}  // namespace korvel::codecs
