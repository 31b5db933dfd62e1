// The typed-provider factory: preset look-up, every family from one
// configuration, and handles making real calls against a loopback server.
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

// The error message repeats the requested name exactly as given, untrimmed, so the text ends with
// the separator space followed by the name's own leading space.
TEST(CompatPresetProvider, UnknownNameBuildsNothing) {
  auto got = compat_preset_config(" Nope ", "m", {});
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(transport::format_provider_error(got.error()), "invalid request: unknown catalog provider:  Nope ");
}

TEST(CompatPresetProvider, AliasAndModelBaseUrl) {
  // The surrounding spaces and upper case still resolve to the moonshot preset, so alias look-up
  // ignores both; this model also selects a model-specific base URL in place of the preset's
  // default.
  auto kimi = compat_preset_config(" KIMI ", "kimi-k3-preview", {});
  ASSERT_TRUE(kimi.ok());
  EXPECT_EQ(kimi->provider_name, "moonshot");
  EXPECT_EQ(kimi->base_url, compat_preset_base_url(*find_compat_preset("moonshot"), "kimi-k3-preview"));
  // Confirms that the model really changed the URL here; otherwise the equality check above would
  // pass even if the model were ignored.
  EXPECT_NE(kimi->base_url, find_compat_preset("moonshot")->base_url);
  EXPECT_EQ(kimi->preset_request_id_header, "msh-request-id");
  // A model outside that case keeps the preset's default base URL.
  auto other = compat_preset_config("moonshot", "moonshot-v1", {});
  EXPECT_EQ(other->base_url, find_compat_preset("moonshot")->base_url);
  // The handle's id is the canonical name carried in the preset config ("groq"), not the alias
  // "groqcloud" that was looked up.
  auto handle = new_typed_provider(compat_preset_config("groqcloud", "m", {}).value());
  ASSERT_TRUE(handle.ok());
  EXPECT_EQ(transport::typed_provider_id(handle.value()), "groq");
  // A plain key credential has no expiry.
  EXPECT_EQ(handle->credential_expiry, std::nullopt);
}

TEST(ChatCompletionsProvider, PresetHeadersFollowTheProviderName) {
  // Every request gets a 503 that carries a msh-request-id header, so the error can be checked for
  // the request id that the moonshot preset reads.
  lt::LoopbackServer server([](const lt::Request&, lt::Connection& c) {
    c.write(lt::response(503, "down", {{"msh-request-id", "m-7"}}));
  });
  // The name is left untrimmed and capitalised, and the base URL ends in a slash.
  transport::ProviderConfig config{.provider_name = " Moonshot ", .base_url = server.url("/v1/"), .credential = "sk"};
  // The credential takes precedence over a configured Authorization header: the request below
  // carries "Bearer sk", not "configured", while other configured headers such as x-team pass
  // through.
  config.headers.append("Authorization", "configured");
  config.headers.append("x-team", "t1");
  config.max_retries = 0;
  auto handle = new_typed_provider(std::move(config));
  ASSERT_TRUE(handle.ok());
  // The id keeps the configured name untouched, spaces and case included. The preset's request-id
  // header is still read from the 503, so header matching normalises the name while the id does
  // not.
  EXPECT_EQ(transport::typed_provider_id(handle.value()), " Moonshot ");
  auto request = contract::read_chat_request_json(
                     R"({"model":"m","messages":[{"role":"user","content":"hi"}],"metadata":{"session_id":"s"}})")
                     .value();
  // The outer result reports the runtime's own outcome and the inner one reports the provider
  // call. Here the outer succeeds and the inner carries the upstream failure.
  auto got = rt::block_on(handle->backend->complete(std::move(request), {}));
  ASSERT_TRUE(got.ok());
  ASSERT_FALSE(got->ok());
  // The error holds the status, the response body and the request id "m-7" read from the preset's
  // header.
  EXPECT_EQ(got->error(), transport::ProviderError::upstream(503, "down", "m-7"));
  const auto sent = server.received();
  ASSERT_EQ(sent.size(), 1u);
  // The base "/v1/" joined with the family path gives a single slash, so the join does not double
  // it.
  EXPECT_EQ(sent[0].target, "/v1/chat/completions");
  EXPECT_EQ(sent[0].header("authorization"), "Bearer sk");
  EXPECT_EQ(sent[0].header("x-team"), "t1");
  // The request's metadata session_id is not forwarded as a session header by this provider.
  EXPECT_EQ(sent[0].count("x-dunmere-session-id"), 0u);
}

// The one factory builds every family from the same configuration; the
// handle's provider id is the configured name for Chat Completions and
// Responses, the family's own name for the native families.
TEST(NewTypedProvider, EveryFamilyFromOneConfig) {
  // bearer selects the Authorization Bearer style for the families that have their own key header;
  // codex is set only on the second responses row.
  struct Row {
    transport::TransportFamily family;
    bool bearer, codex;
    std::string provider;
  };
  const std::vector<Row> rows = {
      {transport::TransportFamily::chat_completions, false, false, "configured"},
      {transport::TransportFamily::responses, false, false, "configured"},
      {transport::TransportFamily::responses, false, true, "configured"},
      {transport::TransportFamily::anthropic, true, false, "anthropic"},
      {transport::TransportFamily::cohere, false, false, "cohere"},
      {transport::TransportFamily::gemini, true, false, "gemini"},
      {transport::TransportFamily::ollama, false, false, "ollama"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.provider);
    // All rows share the same name, base URL and credential, so any difference in the id comes
    // from family and flavour alone.
    transport::ProviderConfig config{.family = row.family,
                                     .provider_name = "configured",
                                     .base_url = "b",
                                     .credential = "k",
                                     .bearer = row.bearer,
                                     .codex = row.codex};
    // Non-default retry and timeout values, which every family's factory must accept.
    config.max_retries = 2;
    config.timeout_secs = 2.5;
    auto handle = new_typed_provider(std::move(config));
    ASSERT_TRUE(handle.ok());
    EXPECT_EQ(transport::typed_provider_id(handle.value()), row.provider);
    EXPECT_EQ(handle->credential_expiry, std::nullopt);
  }
}

// With retries off, each call makes exactly one request and returns the 503 at once; provider_name
// keeps its default.
transport::ProviderConfig native_config(transport::TransportFamily family, const std::string& base,
                                        const std::string& key, bool bearer = false) {
  transport::ProviderConfig config{.family = family, .base_url = base, .credential = key, .bearer = bearer};
  config.max_retries = 0;
  return config;
}

// Each native family builds a handle that answers with its family's id and
// sends one call to its family's path with its credential header.
TEST(NativeProviders, EachFactoryReachesItsFamilysEndpoint) {
  // Every request fails with 503, so each call ends in an upstream error after its request has
  // been recorded.
  lt::LoopbackServer server([](const lt::Request&, lt::Connection& c) { c.write(lt::response(503, "down")); });
  struct Row {
    transport::TransportFamily family;
    bool bearer;
    const char* provider_id;
    const char* target;
    const char* header;
    const char* value;
  };
  // Each family appends its own path to "/api"; the ollama row gives "/api/api/chat" because that
  // family's path itself starts with /api.
  const std::string base = server.url("/api");
  const Row rows[] = {
      {transport::TransportFamily::anthropic, false, "anthropic", "/api/v1/messages", "x-api-key", "k-1"},
      {transport::TransportFamily::anthropic, true, "anthropic", "/api/v1/messages", "authorization", "Bearer k-1"},
      {transport::TransportFamily::gemini, false, "gemini", "/api/models/m:generateContent", "x-goog-api-key", "k-1"},
      {transport::TransportFamily::gemini, true, "gemini", "/api/models/m:generateContent", "authorization",
       "Bearer k-1"},
      {transport::TransportFamily::cohere, false, "cohere", "/api/v2/chat", "authorization", "Bearer k-1"},
      {transport::TransportFamily::ollama, false, "ollama", "/api/api/chat", "authorization", "Bearer k-1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.provider_id) + " " + row.header);
    // Each row builds a fresh handle against the one shared server, so the checks read the last
    // recorded request rather than a count.
    auto handle = new_typed_provider(native_config(row.family, base, "k-1", row.bearer));
    ASSERT_TRUE(handle.ok());
    EXPECT_EQ(transport::typed_provider_id(handle.value()), row.provider_id);
    auto request =
        contract::read_chat_request_json(R"({"model":"m","messages":[{"role":"user","content":"hi"}],"max_output_tokens":8})")
            .value();
    auto got = rt::block_on(handle->backend->complete(std::move(request), {}));
    ASSERT_TRUE(got.ok());
    ASSERT_FALSE(got->ok());
    // Only the kind is compared, because the full error is not the subject here.
    EXPECT_EQ(got->error().kind(), transport::ProviderErrorKind::Upstream);
    const auto sent = server.received();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back().target, row.target);
    EXPECT_EQ(sent.back().header(row.header), row.value);
  }
}

}  // namespace
}  // namespace korvel::codecs
