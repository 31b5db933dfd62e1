// Anthropic Messages calls from the typed backend down to a real HTTP server
// on 127.0.0.1 and back: backend, resilient endpoint, Anthropic endpoint,
// the runtime's HTTP client, the usage observer and the decoders.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "support/golden.h"
#include "family_stream.h"
#include "korvel/codecs/anthropic.h"
#include "korvel/codecs/family_backend.h"
#include "korvel/codecs/provider_factories.h"
#include "korvel/codecs/stream_frame.h"
#include "korvel/contract/reader.h"
#include "korvel/runtime/runtime.h"
#include "korvel/transport/endpoints.h"
#include "korvel/transport/resilience.h"
#include "transport/loopback_server.h"

namespace korvel::codecs {
namespace {

namespace lt = korvel::transport::testing;
using namespace test;

std::shared_ptr<FamilyBackend> backend_for(const lt::LoopbackServer& server, bool bearer,
                                              std::uint32_t max_retries = 0) {
  auto endpoint =
      std::make_shared<transport::FamilyEndpoint>(transport::TransportFamily::anthropic, "", server.url(""), "sk-ant-test", test::endpoint_client());
  endpoint->set_bearer(bearer);
  return std::make_shared<FamilyBackend>(kAnthropicCodec, test::resilient(std::move(endpoint), max_retries));
}

contract::ChatRequestV1 request_from_fixture(const std::string& name, bool include_native = true) {
  auto request = contract::read_chat_request_json(read_fixture("anthropic/encode/" + name + ".request.json")).value();
  request.include_native_response = include_native;
  return request;
}

std::string expected_wire_body(const std::string& name, bool stream) {
  return test::body_with_stream("anthropic/encode/" + name + ".body.json", stream);
}

TEST(AnthropicEndToEnd, BufferedCallWithApiKey) {
  const std::string body = read_fixture("anthropic/decode/body_tool_use.response.json");
  lt::LoopbackServer server([&](const lt::Request&, lt::Connection& c) {
    c.write(lt::response(200, body, {{"content-type", "application/json"}}));
  });
  http::HeaderMap wire;
  wire.append("x-korvel-step-id", "step-7");
  wire.append("x-api-key", "caller-must-not-win");
  auto got = rt::block_on(backend_for(server, false)->complete(request_from_fixture("request_full"), wire));
  ASSERT_TRUE(got.ok());
  ASSERT_TRUE(got->ok()) << transport::format_provider_error(got->error());

  std::string written;
  contract::write_chat_response_json(written, got->value());
  std::string expected = golden_text("anthropic/decode/body_tool_use.expected.json");
  expected = test::as_call_response(std::move(expected), 1);
  EXPECT_EQ(written, expected);

  const auto requests = server.received();
  ASSERT_EQ(requests.size(), 1u);
  const lt::Request& sent = requests[0];
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.target, "/v1/messages");
  EXPECT_EQ(sent.header("x-api-key"), "sk-ant-test");
  EXPECT_EQ(sent.count("x-api-key"), 1u);
  EXPECT_EQ(sent.header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(sent.header("authorization"), std::nullopt);
  EXPECT_EQ(sent.header("x-korvel-step-id"), "step-7");
  EXPECT_EQ(sent.body, expected_wire_body("request_full", false));
}

TEST(AnthropicEndToEnd, BufferedCallWithoutNativeResponseKeepsReasoning) {
  const std::string body = read_fixture("anthropic/decode/body_thinking_handmade.response.json");
  lt::LoopbackServer server([&](const lt::Request&, lt::Connection& c) {
    c.write(lt::response(200, body, {{"content-type", "application/json"}}));
  });
  auto got = rt::block_on(backend_for(server, true)->complete(request_from_fixture("request_minimal", false), {}));
  ASSERT_TRUE(got.ok());
  ASSERT_TRUE(got->ok()) << transport::format_provider_error(got->error());
  EXPECT_EQ(json::to_json(json::Value(got->value().extensions)), R"({"reasoning":"Two plus two is four."})");
  const auto requests = server.received();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("authorization"), "Bearer sk-ant-test");
  EXPECT_EQ(requests[0].header("x-api-key"), std::nullopt);
  EXPECT_EQ(requests[0].header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(requests[0].body, expected_wire_body("request_minimal", false));
}

// The call that keeps the body in its document writes the same result text
// as the call that copies it into extensions, next to the extension the
// decoder adds ("reasoning").
TEST(AnthropicEndToEnd, BufferedCallKeepingTheBodyWritesTheSameText) {
  const std::string body = read_fixture("anthropic/decode/body_thinking_handmade.response.json");
  lt::LoopbackServer server([&](const lt::Request&, lt::Connection& c) {
    c.write(lt::response(200, body, {{"content-type", "application/json"}}));
  });
  auto backend = backend_for(server, false);
  for (const bool include_native : {true, false}) {
    SCOPED_TRACE(include_native);
    auto copied = rt::block_on(backend->complete(request_from_fixture("request_minimal", include_native), {}));
    auto kept =
        rt::block_on(backend->complete_keeping_body(request_from_fixture("request_minimal", include_native), {}));
    ASSERT_TRUE(copied.ok() && kept.ok());
    ASSERT_TRUE(copied->ok() && kept->ok());
    EXPECT_EQ(static_cast<bool>(kept->value().body.root()), include_native);
    EXPECT_EQ(contract::chat_response_json(kept->value().response, kept->value().native()),
              test::response_json(copied->value()));
  }
}

TEST(AnthropicEndToEnd, StreamedCallAfterARetry) {
  const std::string sse = read_fixture("anthropic/stream/stream_tool_use_sonnet45.sse");
  std::atomic<int> calls{0};
  lt::LoopbackServer server([&](const lt::Request&, lt::Connection& c) {
    if (calls.fetch_add(1) == 0) {
      c.write(lt::response(529, R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})"));
      return;
    }
    if (!c.write(lt::chunked_head(200, {{"content-type", "text/event-stream"}}))) return;
    for (std::size_t at = 0; at < sse.size(); at += 101) {
      if (!c.write(lt::chunk(std::string_view(sse).substr(at, 101)))) return;
    }
    c.write(lt::kLastChunk);
  });
  const rt::Instant start = rt::Clock::now();
  auto opened = rt::block_on(backend_for(server, false, 2)->stream(request_from_fixture("request_minimal"), {}));
  ASSERT_TRUE(opened.ok());
  ASSERT_TRUE(opened->ok()) << transport::format_provider_error(opened->error());
  const auto items = drain_all(box_forwarding_event_stream(std::move(*opened).value(), start));

  // Everything but the usage events is what the decoder golden holds; the
  // last event is the final usage of the second attempt.
  std::string events;
  for (const auto& item : items) {
    ASSERT_TRUE(item.ok());
    if (!std::holds_alternative<contract::ChatStreamEventV1::Usage>(item.value().value)) {
      events += test::item_text(item) + "\n";
    }
  }
  EXPECT_EQ(events, without_lines_containing(golden_text("anthropic/stream/stream_tool_use_sonnet45.events.jsonl"),
                                             "\"event\":\"usage\""));
  const auto& usage = std::get<contract::ChatStreamEventV1::Usage>(items.back().value().value).usage;
  EXPECT_EQ(usage.tokens_in, 656u);
  EXPECT_EQ(usage.tokens_out, 74u);
  EXPECT_EQ(usage.completeness, metering::UsageCompleteness::final);
  EXPECT_EQ(usage.attempts, 2u);
  EXPECT_EQ(usage.outcome, "success");
  EXPECT_EQ(usage.duration_source, metering::LatencySource::boundary);
  EXPECT_LE(*usage.time_to_first_token_ms, *usage.duration_ms);

  const auto requests = server.received();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].body, expected_wire_body("request_minimal", true));
}

// A failure the upstream reports inside the 200 stream ends the call's
// stream with an error item, not with a silent end.
TEST(AnthropicEndToEnd, UpstreamErrorEventEndsTheStreamWithAnError) {
  const std::string sse = read_fixture("anthropic/stream/stream_upstream_error_handmade.sse");
  lt::LoopbackServer server([&](const lt::Request&, lt::Connection& c) {
    c.write(lt::response(200, sse, {{"content-type", "text/event-stream"}}));
  });
  auto opened = rt::block_on(backend_for(server, false)->stream(request_from_fixture("request_minimal"), {}));
  ASSERT_TRUE(opened.ok());
  ASSERT_TRUE(opened->ok());
  const auto items = drain_all(std::move(*opened).value());
  ASSERT_FALSE(items.empty());
  ASSERT_FALSE(items.back().ok());
  EXPECT_EQ(items.back().error(), transport::ProviderError::transport("Overloaded"));
  for (const auto& item : items) {
    if (item.ok()) {
      EXPECT_FALSE(std::holds_alternative<contract::ChatStreamEventV1::Finish>(item.value().value));
    }
  }
}

TEST(AnthropicEndToEnd, RefusalsSendNothingAndQualifiedIsUnsupported) {
  lt::LoopbackServer server([&](const lt::Request&, lt::Connection& c) { c.write(lt::response(200, "{}")); });
  auto backend = backend_for(server, false);
  EXPECT_EQ(backend->provider_id(), "anthropic");
  auto request = request_from_fixture("request_minimal");
  request.max_output_tokens.reset();
  auto refused = rt::block_on(backend->complete(request, {}));
  ASSERT_TRUE(refused.ok());
  ASSERT_FALSE(refused->ok());
  EXPECT_EQ(refused->error(), transport::ProviderError::invalid_request("Anthropic requires max_output_tokens"));
  auto not_opened = rt::block_on(backend->stream(request, {}));
  ASSERT_TRUE(not_opened.ok());
  ASSERT_FALSE(not_opened->ok());
  auto qualified = rt::block_on(backend->complete_qualified(request_from_fixture("request_minimal"), {}));
  ASSERT_TRUE(qualified.ok());
  ASSERT_FALSE(qualified->ok());
  EXPECT_EQ(qualified->error(), transport::ProviderError::invalid_request(
                                    "qualified buffered usage is unsupported by this typed provider"));
  // A 2xx body without a content array fails after the call.
  auto no_content = rt::block_on(backend->complete(request_from_fixture("request_minimal"), {}));
  ASSERT_TRUE(no_content.ok());
  ASSERT_FALSE(no_content->ok());
  EXPECT_EQ(no_content->error(), transport::ProviderError::transport("Anthropic response has no content array"));
  EXPECT_EQ(server.received().size(), 1u);
}

TEST(AnthropicEndToEnd, FactoryHandleSendsConfiguredHeadersButNotOwnedOnes) {
  const std::string body = read_fixture("anthropic/decode/body_text_sonnet45_vercel.response.json");
  lt::LoopbackServer server([&](const lt::Request&, lt::Connection& c) {
    c.write(lt::response(200, body, {{"content-type", "application/json"}}));
  });
  transport::ProviderConfig config{.family = transport::TransportFamily::anthropic,
                                   .provider_name = "anthropic",
                                   .base_url = server.url(""),
                                   .credential = "key-1",
                                   .bearer = true};
  config.headers.append("x-team", "blue");
  config.headers.append("anthropic-version", "1999-01-01");
  auto handle = new_typed_provider(std::move(config));
  ASSERT_TRUE(handle.ok());
  EXPECT_EQ(transport::typed_provider_id(*handle), "anthropic");
  auto got = rt::block_on(handle->backend->complete(request_from_fixture("request_minimal"), {}));
  ASSERT_TRUE(got.ok());
  ASSERT_TRUE(got->ok()) << transport::format_provider_error(got->error());
  EXPECT_EQ(got->value().output.content, contract::MessageContent{std::string(
      "Hello! I'm doing well, thanks for asking. How are you doing today? Is there anything I can help you with?")});
  const auto requests = server.received();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("x-team"), "blue");
  EXPECT_EQ(requests[0].count("anthropic-version"), 1u);
  EXPECT_EQ(requests[0].header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(requests[0].header("authorization"), "Bearer key-1");
}

}  // namespace
}  // namespace korvel::codecs
