// The typed-provider factories: preset look-up, and a handle built by a
// factory making a real call against a loopback server.
#include "korvel/codecs/provider_factories.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "korvel/codecs/presets.h"
#include "korvel/contract/reader.h"
#include "korvel/runtime/runtime.h"
#include "korvel/transport/endpoints.h"
#include "transport/loopback_server.h"

namespace korvel::codecs {
namespace {

namespace lt = korvel::transport::testing;

TEST(CompatPresetProvider, UnknownNameBuildsNothing) {
  auto got = new_compat_preset_provider(" Nope ", "m", "k", {});
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(transport::format_provider_error(got.error()), "invalid request: unknown catalog provider:  Nope ");
}

TEST(CompatPresetProvider, AliasAndModelBaseUrl) {
  auto kimi = compat_preset_config(" KIMI ", "kimi-k3-preview", "k", {});
  ASSERT_TRUE(kimi.ok());
  EXPECT_EQ(kimi->provider_name, "moonshot");
  EXPECT_EQ(kimi->base_url, compat_preset_base_url(*find_compat_preset("moonshot"), "kimi-k3-preview"));
  EXPECT_NE(kimi->base_url, find_compat_preset("moonshot")->base_url);
  EXPECT_EQ(kimi->preset_request_id_header, "msh-request-id");
  auto other = compat_preset_config("moonshot", "moonshot-v1", "k", {});
  EXPECT_EQ(other->base_url, find_compat_preset("moonshot")->base_url);
  auto handle = new_compat_preset_provider("groqcloud", "m", "k", {});
  ASSERT_TRUE(handle.ok());
  EXPECT_EQ(transport::typed_provider_id(handle.value()), "groq");
  EXPECT_EQ(handle->credential_expiry, std::nullopt);
}

TEST(ChatCompletionsProvider, PresetHeadersFollowTheProviderName) {
  lt::LoopbackServer server([](const lt::Request&, lt::Connection& c) {
    c.write(lt::response(503, "down", {{"msh-request-id", "m-7"}}));
  });
  CommonProviderOptions options;
  options.headers.append("Authorization", "configured");
  options.headers.append("x-team", "t1");
  options.max_retries = 0;
  auto handle = new_chat_completions_provider(" Moonshot ", server.url("/v1/"), "sk", options);
  ASSERT_TRUE(handle.ok());
  EXPECT_EQ(transport::typed_provider_id(handle.value()), " Moonshot ");
  auto request = contract::read_chat_request_json(
                     R"({"model":"m","messages":[{"role":"user","content":"hi"}],"metadata":{"session_id":"s"}})")
                     .value();
  auto got = rt::block_on(handle->backend->complete(std::move(request), {}));
  ASSERT_TRUE(got.ok());
  ASSERT_FALSE(got->ok());
  EXPECT_EQ(got->error(), transport::ProviderError::upstream(503, "down", "m-7"));
  const auto sent = server.received();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, "/v1/chat/completions");
  EXPECT_EQ(sent[0].header("authorization"), "Bearer sk");
  EXPECT_EQ(sent[0].header("x-team"), "t1");
  EXPECT_EQ(sent[0].count("x-dunmere-session-id"), 0u);
}

TEST(NativeProviderConfigs, FactoryTable) {
  CommonProviderOptions options;
  options.max_retries = 2;
  options.timeout_secs = 2.5;
  struct Row {
    transport::ProviderConfig config;
    transport::TransportFamily family;
    std::string provider;
    bool anthropic_bearer, gemini_bearer, codex;
  };
  const std::vector<Row> rows = {
      {responses_provider_config("openai", "b", "t", false, options), transport::TransportFamily::responses, "openai",
       false, false, false},
      {responses_provider_config("codex", "b", "t", true, options), transport::TransportFamily::responses, "codex",
       false, false, true},
      {anthropic_provider_config("b", "k", true, options), transport::TransportFamily::anthropic, "anthropic", true,
       false, false},
      {cohere_provider_config("b", "k", options), transport::TransportFamily::cohere, "cohere", false, false, false},
      {gemini_provider_config("b", "k", true, options), transport::TransportFamily::gemini, "gemini", false, true,
       false},
      {ollama_provider_config("b", "", options), transport::TransportFamily::ollama, "ollama", false, false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.provider);
    EXPECT_EQ(row.config.family, row.family);
    EXPECT_EQ(row.config.provider_name, row.provider);
    EXPECT_EQ(row.config.base_url, "b");
    EXPECT_EQ(row.config.anthropic_bearer, row.anthropic_bearer);
    EXPECT_EQ(row.config.gemini_bearer, row.gemini_bearer);
    EXPECT_EQ(row.config.codex, row.codex);
    EXPECT_EQ(row.config.max_retries, 2u);
    EXPECT_EQ(row.config.timeout_secs, 2.5);
    EXPECT_EQ(row.config.preset_session_header, std::nullopt);
  }
}

CommonProviderOptions no_retries() {
  CommonProviderOptions options;
  options.max_retries = 0;
  return options;
}

// Each native factory builds a handle that answers with its family's id and
// sends one call to its family's path with its credential header.
TEST(NativeProviders, EachFactoryReachesItsFamilysEndpoint) {
  lt::LoopbackServer server([](const lt::Request&, lt::Connection& c) { c.write(lt::response(503, "down")); });
  using Factory = transport::ProviderResult<transport::TypedProviderHandle> (*)(const std::string&);
  struct Row {
    Factory make;
    const char* provider_id;
    const char* target;
    const char* header;
    const char* value;
  };
  static std::string base;
  base = server.url("/api");
  const Row rows[] = {
      {[](const std::string& key) { return new_anthropic_provider(base, key, false, no_retries()); },
       "anthropic", "/api/v1/messages", "x-api-key", "k-1"},
      {[](const std::string& key) { return new_anthropic_provider(base, key, true, no_retries()); },
       "anthropic", "/api/v1/messages", "authorization", "Bearer k-1"},
      {[](const std::string& key) { return new_gemini_provider(base, key, false, no_retries()); }, "gemini",
       "/api/models/m:generateContent", "x-goog-api-key", "k-1"},
      {[](const std::string& key) { return new_gemini_provider(base, key, true, no_retries()); }, "gemini",
       "/api/models/m:generateContent", "authorization", "Bearer k-1"},
      {[](const std::string& key) { return new_cohere_provider(base, key, no_retries()); }, "cohere",
       "/api/v2/chat", "authorization", "Bearer k-1"},
      {[](const std::string& key) { return new_ollama_provider(base, key, no_retries()); }, "ollama",
       "/api/api/chat", "authorization", "Bearer k-1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.provider_id) + " " + row.header);
    auto handle = row.make("k-1");
    ASSERT_TRUE(handle.ok());
    EXPECT_EQ(transport::typed_provider_id(handle.value()), row.provider_id);
    auto request =
        contract::read_chat_request_json(R"({"model":"m","messages":[{"role":"user","content":"hi"}],"max_output_tokens":8})")
            .value();
    auto got = rt::block_on(handle->backend->complete(std::move(request), {}));
    ASSERT_TRUE(got.ok());
    ASSERT_FALSE(got->ok());
    EXPECT_EQ(got->error().kind(), transport::ProviderErrorKind::Upstream);
    const auto sent = server.received();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back().target, row.target);
    EXPECT_EQ(sent.back().header(row.header), row.value);
  }
}

}  // namespace
}  // namespace korvel::codecs
