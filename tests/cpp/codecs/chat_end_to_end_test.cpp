// Chat Completions calls from the typed backend down to a real HTTP server
// on 127.0.0.1: backend, resilient endpoint, Chat Completions endpoint, the
// runtime's HTTP client, and back through the decoders.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "support/golden.h"
#include "korvel/codecs/chat_backend.h"
#include "korvel/codecs/presets.h"
#include "korvel/codecs/stream_frame.h"
#include "korvel/contract/reader.h"
#include "korvel/json/reader.h"
#include "korvel/runtime/runtime.h"
#include "korvel/transport/endpoints.h"
#include "korvel/transport/resilience.h"
#include "stream_support.h"
#include "transport/loopback_server.h"

namespace korvel::codecs {
namespace {

namespace lt = korvel::transport::testing;
using contract::ChatStreamEventV1;

// A provider handle as the preset factory builds it, but pointed at the
// loopback server: the dunmere preset's header names, its slug as provider.
std::shared_ptr<ChatCompletionsBackend> dunmere_backend(const lt::LoopbackServer& server, std::uint32_t max_retries) {
  // Dereferences the lookup directly, so a missing "dunmere" preset would crash rather than fail
  // an assertion.
  const CompatPreset& preset = *find_compat_preset("dunmere");
  // The base URL ends in "/v1", so calls reach "/v1/chat/completions". The key "sk-test" comes
  // back as the "Bearer sk-test" authorization header.
  auto endpoint = std::make_shared<transport::FamilyEndpoint>(transport::TransportFamily::chat_completions, std::string(preset.slug), server.url("/v1"), "sk-test", test::endpoint_client(), preset.request_id_header,
      preset.session_header);
  // max_retries sets how many failed attempts are retried. 0 here means the first response stands.
  // The streaming test passes 2 so its 503 is retried.
  auto resilient = test::resilient(std::move(endpoint), max_retries);
  return std::make_shared<ChatCompletionsBackend>(std::string(preset.slug), std::move(resilient));
}

// The metadata session_id "sess-42" never appears in the body. It is sent as the preset's session
// header, x-dunmere-session-id.
contract::ChatRequestV1 request() {
  return contract::read_chat_request_json(
             R"({"model":"local-model","messages":[{"role":"user","content":"Weather?"}],)"
             R"("metadata":{"session_id":"sess-42"}})")
      .value();
}

TEST(ChatEndToEnd, BufferedCallWithSessionHeader) {
  const std::string body = test::read_file(test::fixture_path("openai_chat/decode") / "body_text.response.json");
  lt::LoopbackServer server([&](const lt::Request&, lt::Connection& c) {
    c.write(lt::response(200, body, {{"content-type", "application/json"}}));
  });
  auto backend = dunmere_backend(server, 0);
  http::HeaderMap wire;
  wire.append("x-korvel-step-id", "step-1");
  // block_on returns two layers, the runtime's result and inside it the provider result. Both must
  // be ok.
  auto got = rt::block_on(backend->complete(request(), wire));
  ASSERT_TRUE(got.ok());
  ASSERT_TRUE(got->ok()) << transport::format_provider_error(got->error());
  const contract::ChatResponseV1& response = got->value();

  std::string written;
  contract::write_chat_response_json(written, response);
  // The same neutral response as the decoder golden, but for the call's own usage fields.
  std::string expected = test::read_file(test::fixture_path("openai_chat/decode") / "body_text.expected.json");
  // Drops the file's last character, so the text can match the written JSON, which has no trailing
  // newline. as_call_response then gives it the call's own usage fields.
  expected.pop_back();
  expected = test::as_call_response(std::move(expected), 1);
  EXPECT_EQ(written, expected);

  const auto requests = server.received();
  ASSERT_EQ(requests.size(), 1u);
  const lt::Request& sent = requests[0];
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.target, "/v1/chat/completions");
  EXPECT_EQ(sent.header("x-dunmere-session-id"), "sess-42");
  // A header from the caller's wire map reaches the server unchanged, beside the preset's session
  // header.
  EXPECT_EQ(sent.header("x-korvel-step-id"), "step-1");
  EXPECT_EQ(sent.header("authorization"), "Bearer sk-test");
  // The body has its keys sorted, adds "stream":false, and leaves out metadata.
  EXPECT_EQ(sent.body,
            R"({"messages":[{"content":"Weather?","role":"user"}],"model":"local-model","stream":false})");
}

// The call that keeps the body in its document (the Python bridge's) writes
// the same result text as the call that copies it into extensions.
TEST(ChatEndToEnd, BufferedCallKeepingTheBodyWritesTheSameText) {
  const std::string body = test::read_file(test::fixture_path("openai_chat/decode") / "body_parallel_tool_calls.response.json");
  lt::LoopbackServer server([&](const lt::Request&, lt::Connection& c) {
    c.write(lt::response(200, body, {{"content-type", "application/json"}}));
  });
  auto backend = dunmere_backend(server, 0);
  // Both settings must write the same text. Only whether the kept body has a root should differ.
  for (const bool include_native : {true, false}) {
    SCOPED_TRACE(include_native);
    contract::ChatRequestV1 asked = request();
    asked.include_native_response = include_native;
    auto copied = rt::block_on(backend->complete(asked, {}));
    auto kept = rt::block_on(backend->complete_keeping_body(asked, {}));
    ASSERT_TRUE(copied.ok() && kept.ok());
    ASSERT_TRUE(copied->ok() && kept->ok());
    EXPECT_EQ(static_cast<bool>(kept->value().body.root()), include_native);
    // The kept response carries no extensions. The native body is reattached through native() when
    // writing, which is how it matches the copied call.
    EXPECT_TRUE(kept->value().response.extensions.empty());
    EXPECT_EQ(contract::chat_response_json(kept->value().response, kept->value().native()),
              test::response_json(copied->value()));
  }
}

TEST(ChatEndToEnd, StreamedCallAfterARetry) {
  const std::string sse = test::read_file(test::fixture_path("openai_chat/stream") / "text_gpt4o.sse");
  // Atomic because the handler runs for each connection. Only the first request, where fetch_add
  // returns 0, gets the 503.
  std::atomic<int> calls{0};
  lt::LoopbackServer server([&](const lt::Request&, lt::Connection& c) {
    if (calls.fetch_add(1) == 0) {
      c.write(lt::response(503, "busy"));
      return;
    }
    if (!c.write(lt::chunked_head(200, {{"content-type", "text/event-stream"}}))) return;
    // Pieces that cut lines and payloads apart.
    for (std::size_t at = 0; at < sse.size(); at += 97) {
      if (!c.write(lt::chunk(std::string_view(sse).substr(at, 97)))) return;
    }
    // The terminating zero-length chunk closes the chunked body, so the stream ends cleanly
    // instead of by a dropped connection.
    c.write(lt::kLastChunk);
  });
  auto backend = dunmere_backend(server, 2);
  // Taken before the call opens, so the boundary timings span the failed attempt and the retry.
  const rt::Instant start = rt::Clock::now();
  auto opened = rt::block_on(backend->stream(request(), {}));
  ASSERT_TRUE(opened.ok());
  ASSERT_TRUE(opened->ok()) << transport::format_provider_error(opened->error());
  transport::EventStream events = box_forwarding_event_stream(std::move(*opened).value(), start);

  auto drained = test::drain_on_runtime(std::move(events));
  ASSERT_TRUE(drained.ok());
  const auto& items = drained.value();

  // The decoder golden, with the cache-observation stage's extra usage event
  // (zero counts, completeness unavailable, observation absent) before the
  // first content event; every usage event also carries boundary timing.
  const auto expected_lines =
      test::split_lines(test::read_file(test::fixture_path("openai_chat/stream") / "text_gpt4o.events.jsonl"));
  std::string all;
  for (const auto& item : items) all += test::item_text(item) + "\n";
  ASSERT_EQ(items.size(), expected_lines.size() + 1) << all;
  ASSERT_TRUE(items[1].ok());
  const auto& extra = std::get<ChatStreamEventV1::Usage>(items[1].value().value).usage;
  EXPECT_EQ(extra.completeness, metering::UsageCompleteness::unavailable);
  EXPECT_EQ(extra.tokens_in, 0u);
  // Counts 2 because the 503 attempt is included.
  EXPECT_EQ(extra.attempts, 2u);
  // Stops before the last item. The final usage carries run-dependent boundary timings, so it is
  // checked by fields below instead of against the golden line.
  for (std::size_t i = 2; i + 1 < items.size(); ++i) {
    ASSERT_TRUE(items[i].ok());
    std::string line;
    contract::write_stream_event_json(line, items[i].value());
    EXPECT_EQ(line, expected_lines[i - 1]);
  }
  std::string first;
  contract::write_stream_event_json(first, items[0].value());
  EXPECT_EQ(first, expected_lines[0]);
  ASSERT_TRUE(items.back().ok());
  const auto& usage = std::get<ChatStreamEventV1::Usage>(items.back().value().value).usage;
  EXPECT_EQ(usage.tokens_in, 14u);
  EXPECT_EQ(usage.tokens_out, 30u);
  EXPECT_EQ(usage.attempts, 2u);
  EXPECT_EQ(usage.outcome, "success");
  EXPECT_EQ(usage.duration_source, metering::LatencySource::boundary);
  EXPECT_EQ(usage.time_to_first_token_source, metering::LatencySource::boundary);
  // Only the ordering is checked, since the actual milliseconds vary from run to run.
  EXPECT_LE(*usage.time_to_first_token_ms, *usage.duration_ms);

  const auto requests = server.received();
  // Two requests, the 503 and the retry, sent with the same streaming body that asks for usage
  // through stream_options.
  ASSERT_EQ(requests.size(), 2u);
  for (const lt::Request& sent : requests) {
    EXPECT_EQ(sent.header("x-dunmere-session-id"), "sess-42");
    EXPECT_EQ(sent.body,
              R"({"messages":[{"content":"Weather?","role":"user"}],"model":"local-model","stream":true,)"
              R"("stream_options":{"include_usage":true}})");
  }
}

TEST(ChatEndToEnd, UpstreamStatusIsTheCallsError) {
  lt::LoopbackServer server([](const lt::Request&, lt::Connection& c) {
    c.write(lt::response(400, R"({"error":{"message":"bad max_tokens","type":"invalid_request_error"}})",
                         {{"x-request-id", "req-9"}}));
  });
  // Three retries are allowed, yet the 400 comes back as the error at once.
  auto backend = dunmere_backend(server, 3);
  auto got = rt::block_on(backend->complete(request(), {}));
  ASSERT_TRUE(got.ok());
  ASSERT_FALSE(got->ok());
  // The runtime result is ok; the failure is the provider error, which keeps the upstream status
  // and the x-request-id value.
  EXPECT_EQ(got->error().kind(), transport::ProviderErrorKind::Upstream);
  EXPECT_EQ(got->error().status(), 400);
  EXPECT_EQ(got->error().request_id(), "req-9");
  EXPECT_EQ(server.requests(), 1u);  // a 400 is not retried
}

}  // namespace
}  // namespace korvel::codecs
