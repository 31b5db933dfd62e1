// Transport construction: resilience parameters, the family dispatch with
// configured headers stripped.
#include "korvel/transport/factories.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "korvel/json/reader.h"
#include "korvel/transport/endpoints.h"
#include "loopback_server.h"

namespace korvel::transport {
namespace {

using namespace std::chrono_literals;
namespace lt = korvel::transport::testing;

// Each timeout goes through the same seconds-to-Nanos conversion. Absent gives the 120 s request
// default; zero, negative, NaN and values under a millisecond are raised to 1 ms; 2.5 becomes 2500
// ms; infinity saturates at Nanos::max. The stream-open timeout, the retry base delay and the zero
// retry default do not depend on these fields.
TEST(ResilienceSettingsOfConfig, SecondsAndDefaults) {
  struct Row {
    std::optional<double> timeout;
    Nanos want;
  };
  const std::vector<Row> rows = {
      {std::nullopt, 120s}, {0.0, 1ms}, {-5.0, 1ms}, {std::nan(""), 1ms}, {0.0005, 1ms}, {2.5, 2500ms},
      {std::numeric_limits<double>::infinity(), Nanos::max()},
  };
  for (const auto& row : rows) {
    ProviderConfig c;
    c.timeout_secs = row.timeout;
    c.stream_idle_timeout_secs = row.timeout;
    const auto s = resilience_settings(c);
    EXPECT_EQ(s.request_timeout, row.want);
    // The idle timeout uses the same conversion when set, otherwise its own 90 s default.
    EXPECT_EQ(s.idle_timeout, row.timeout ? row.want : Nanos(90s));
    EXPECT_EQ(s.stream_open_timeout, 30s);
    EXPECT_EQ(s.retry.base_delay, 200ms);
    EXPECT_EQ(s.retry.max_retries, 0u);
  }
  ProviderConfig c;
  c.max_retries = 4;
  EXPECT_EQ(resilience_settings(c).retry.max_retries, 4u);
}

// Each family must reach its own target under the configured base URL with a breaker in its
// default state, including the out-of-range value 9, which goes to the chat completions path.
TEST(BuildTransportEndpoint, EveryFamilyBehindAFreshBreaker) {
  struct Row {
    TransportFamily family;
    std::string provider;
    std::string name;
    std::string target;
  };
  const std::vector<Row> rows = {
      {TransportFamily::chat_completions, "groq", "groq", "/chat/completions"},
      {static_cast<TransportFamily>(9), "mine", "mine", "/chat/completions"},
      {TransportFamily::responses, "openai", "openai", "/responses"},
      {TransportFamily::anthropic, "anthropic", "anthropic", "/v1/messages"},
      {TransportFamily::cohere, "cohere", "cohere", "/v2/chat"},
      {TransportFamily::gemini, "gemini", "gemini", "/models/g:generateContent"},
      {TransportFamily::ollama, "ollama", "ollama", "/api/chat"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh server per row means received() holds exactly this row's one request.
    lt::LoopbackServer server([](const lt::Request&, lt::Connection& c) { c.write(lt::response(200, "{}")); });
    ProviderConfig config;
    config.family = row.family;
    config.provider_name = row.provider;
    config.base_url = server.url("/");
    config.credential = "";
    // Configured Authorization and Host are dropped. Host is sent once with the client's own
    // value, and authorization appears only where the family adds it, while chatgpt-account-id and
    // x-cfg pass through unchanged.
    config.headers.append("Authorization", "configured");
    config.headers.append("Host", "evil");
    config.headers.append("chatgpt-account-id", "acct");
    config.headers.append("x-cfg", "1");
    auto built = build_transport_endpoint(config);
    ASSERT_TRUE(built.ok());
    auto endpoint = built.value();
    EXPECT_EQ(endpoint->name(), row.name);
    EXPECT_EQ(endpoint->breaker()->state(), BreakerState{});
    TransportRequest request;
    request.model = "g";
    // The same minimal body is sent to every family; the Gemini target embeds the model name g.
    request.body = json::parse(R"({"input":[]})").value();
    auto got = rt::block_on(endpoint->complete(std::move(request)));
    ASSERT_TRUE(got.ok());
    // The outer result is the task's own outcome and the inner one is the provider result, whose
    // error is printed on failure.
    ASSERT_TRUE(got.value().ok()) << format_provider_error(got.value().error());
    const auto received = server.received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].target, row.target);
    EXPECT_EQ(received[0].header("chatgpt-account-id"), "acct");
    EXPECT_EQ(received[0].header("x-cfg"), "1");
    EXPECT_EQ(received[0].count("host"), 1u);
    EXPECT_NE(received[0].header("host"), "evil");
    // An empty credential: Cohere still sends its bearer prefix, Anthropic and
    // Gemini their empty key header; the others send no authorization.
    const bool bearer_always = row.family == TransportFamily::cohere;
    EXPECT_EQ(received[0].count("authorization"), bearer_always ? 1u : 0u);
    const char* key_header = row.family == TransportFamily::anthropic ? "x-api-key"
                             : row.family == TransportFamily::gemini  ? "x-goog-api-key"
                                                                      : nullptr;
    if (key_header != nullptr) {
      EXPECT_EQ(received[0].count(key_header), 1u);
      EXPECT_EQ(received[0].header(key_header), "");
    }
  }
}

// config is changed in place between builds, so the later handles also carry bearer and codex;
// each check looks only at the flag just set for that family. The dynamic_cast to a reference
// throws std::bad_cast if the inner endpoint is not a FamilyEndpoint. The credential of a single
// space comes back untrimmed.
TEST(BuildTransportEndpoint, FlagsAndPresetHeadersReachTheEndpoint) {
  ProviderConfig config;
  config.family = TransportFamily::anthropic;
  config.bearer = true;
  auto a = build_transport_endpoint(config).value();
  EXPECT_TRUE(dynamic_cast<const FamilyEndpoint&>(a->inner()).bearer());
  config.family = TransportFamily::gemini;
  auto g = build_transport_endpoint(config).value();
  EXPECT_TRUE(dynamic_cast<const FamilyEndpoint&>(g->inner()).bearer());
  config.family = TransportFamily::responses;
  config.codex = true;
  auto r = build_transport_endpoint(config).value();
  EXPECT_TRUE(dynamic_cast<const FamilyEndpoint&>(r->inner()).codex());
  config.family = TransportFamily::chat_completions;
  config.preset_session_header = "x-dunmere-session-id";
  config.preset_request_id_header = "msh-request-id";
  auto c = build_transport_endpoint(config).value();
  const auto& chat = dynamic_cast<const FamilyEndpoint&>(c->inner());
  EXPECT_EQ(chat.session_header(), "x-dunmere-session-id");
  EXPECT_EQ(chat.request_id_header(), "msh-request-id");
  config.family = TransportFamily::ollama;
  config.credential = " ";
  auto o = build_transport_endpoint(config).value();
  EXPECT_EQ(dynamic_cast<const FamilyEndpoint&>(o->inner()).credential(), " ");
  // Each handle gets its own breaker.
  EXPECT_NE(a->breaker(), g->breaker());
}

}  // namespace
}  // namespace korvel::transport
