// OpenAI Responses calls, plain and ChatGPT Codex, from the typed backend
// down to a real HTTP server on 127.0.0.1: backend, resilient endpoint,
// Responses endpoint, the runtime's HTTP client, and back through the
// decoders and the Codex fold.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "support/golden.h"
#include "korvel/codecs/responses_backend.h"
#include "korvel/codecs/provider_factories.h"
#include "korvel/codecs/stream_frame.h"
#include "korvel/contract/reader.h"
#include "korvel/runtime/runtime.h"
#include "korvel/transport/endpoints.h"
#include "korvel/transport/resilience.h"
#include "stream_support.h"
#include "transport/loopback_server.h"
#include "transport/recorded_streams.h"

namespace korvel::codecs {
namespace {

namespace lt = korvel::transport::testing;
using contract::ChatStreamEventV1;

// Builds the whole stack by hand: an HTTP client, a responses-family endpoint with token
// "tok-test", a resilient wrapper with its own breaker and retry settings, and the backend. The
// Codex flag must be set on both the endpoint and the backend.
std::shared_ptr<ResponsesBackend> backend(const lt::LoopbackServer& server, bool codex, std::uint32_t max_retries) {
  auto client = transport::build_endpoint_client();
  EXPECT_TRUE(client.ok());
  auto endpoint = std::make_shared<transport::FamilyEndpoint>(transport::TransportFamily::responses, codex ? "chatgpt-codex" : "openai-responses",
                                                                 server.url("/v1"), "tok-test", std::move(client).value());
  endpoint->set_codex(codex);
  transport::ResilienceSettings settings;
  settings.retry.max_retries = max_retries;
  // A 1 ms base delay keeps the retry test fast.
  settings.retry.base_delay = std::chrono::milliseconds(1);
  auto resilient = std::make_shared<transport::ResilientEndpoint>(
      std::move(endpoint), std::make_shared<transport::CircuitBreaker>(), settings);
  return std::make_shared<ResponsesBackend>(codex ? "chatgpt-codex" : "openai-responses", std::move(resilient), codex);
}

// `extra` is spliced in just before the closing brace, so it must begin with a comma, for example
// `,"max_output_tokens":64`. An empty `extra` gives the bare system plus user request.
contract::ChatRequestV1 request(std::string_view extra = "") {
  return contract::read_chat_request_json(
             std::string(R"({"model":"gpt-5","messages":[{"role":"system","content":"Be exact."},)"
                         R"({"role":"user","content":"Weather?"}],"temperature":0.5)") +
             std::string(extra) + "}")
      .value();
}

// Turns a recorded chunk file from the stream fixtures into the SSE bytes the server sends back.
std::string sse_of(const std::string& recorded) {
  return lt::frame_sse(test::read_file(test::fixture_path("openai_responses/stream") / recorded), true, false);
}

// Writes `sse` in pieces that cut lines and payloads apart.
void stream_back(lt::Connection& c, const std::string& sse) {
  // Returns early if the client has already gone, so writes stop on a dead connection.
  if (!c.write(lt::chunked_head(200, {{"content-type", "text/event-stream"}}))) return;
  // The stream is sent in 97-byte pieces, and substr clamps the last one. A 250-byte stream, for
  // example, goes out as chunks of 97, 97 and 56 bytes.
  for (std::size_t at = 0; at < sse.size(); at += 97) {
    if (!c.write(lt::chunk(std::string_view(sse).substr(at, 97)))) return;
  }
  // The terminating zero-length chunk ends the chunked body.
  c.write(lt::kLastChunk);
}

TEST(ResponsesEndToEnd, PlainBufferedCallAfterARetry) {
  const std::string body =
      test::read_file(test::fixture_path("openai_responses/decode") / "doc_body_function_call.response.json");
  std::atomic<int> calls{0};
  lt::LoopbackServer server([&](const lt::Request&, lt::Connection& c) {
    // Only the first request gets a 503 and every later one gets the document. With max_retries 1,
    // the second attempt succeeds, and attempts counts both.
    if (calls.fetch_add(1) == 0) {
      c.write(lt::response(503, "busy"));
      return;
    }
    c.write(lt::response(200, body, {{"content-type", "application/json"}}));
  });
  // include_native_response false is why the response's extensions are empty below.
  auto got = rt::block_on(backend(server, false, 1)->complete(request(R"(,"include_native_response":false)"), {}));
  ASSERT_TRUE(got.ok());
  ASSERT_TRUE(got->ok()) << transport::format_provider_error(got->error());
  const contract::ChatResponseV1& response = got->value();
  EXPECT_EQ(response.usage.attempts, 2u);
  EXPECT_EQ(response.usage.outcome, "success");
  EXPECT_TRUE(response.extensions.empty());
  ASSERT_EQ(response.output.tool_calls.size(), 1u);
  // The tool call keeps its own native item.
  EXPECT_TRUE(response.output.tool_calls[0].extensions.contains("openai_responses"));
  EXPECT_EQ(response.finish_reason, contract::FinishReasonV1::ToolCalls);

  const auto requests = server.received();
  ASSERT_EQ(requests.size(), 2u);
  // The retry resends an identical body. The plain flavour keeps the system message inside input
  // and sends stream false; the keys are written in alphabetical order.
  for (const lt::Request& sent : requests) {
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.target, "/v1/responses");
    EXPECT_EQ(sent.header("authorization"), "Bearer tok-test");
    EXPECT_EQ(sent.body,
              R"({"input":[{"content":[{"text":"Be exact.","type":"input_text"}],"role":"system","type":"message"},)"
              R"({"content":[{"text":"Weather?","type":"input_text"}],"role":"user","type":"message"}],)"
              R"("model":"gpt-5","stream":false,"temperature":0.5})");
  }
}

// A "failed" status inside a 200 body is not a provider error. It decodes to a response whose
// outcome is "error" and whose finish reason is Unknown, and it keeps the native document in its
// extensions.
TEST(ResponsesEndToEnd, FailedStatusComesBackAsAResponseCarryingTheFailure) {
  const std::string body =
      R"({"id":"resp_f","model":"gpt-5","status":"failed","output":[],"usage":{"input_tokens":3,"output_tokens":0}})";
  lt::LoopbackServer server([&](const lt::Request&, lt::Connection& c) {
    c.write(lt::response(200, body, {{"content-type", "application/json"}}));
  });
  auto got = rt::block_on(backend(server, false, 0)->complete(request(), {}));
  ASSERT_TRUE(got.ok());
  ASSERT_TRUE(got->ok()) << transport::format_provider_error(got->error());
  EXPECT_EQ(got->value().usage.outcome, "error");
  EXPECT_EQ(got->value().usage.attempts, 1u);
  EXPECT_EQ(got->value().finish_reason, contract::FinishReasonV1::Unknown);
  EXPECT_TRUE(got->value().extensions.contains("openai_responses"));
}

// Awaits next() inside one coroutine on the runtime until it yields nothing. If the runtime fails,
// the EXPECT records it and an empty vector comes back.
std::vector<transport::EventStreamItem> drain_on_runtime(transport::EventStream events) {
  auto drained = rt::block_on([](transport::EventStream s) -> rt::Task<std::vector<transport::EventStreamItem>> {
    std::vector<transport::EventStreamItem> items;
    while (auto item = co_await s->next()) items.push_back(std::move(*item));
    co_return items;
  }(std::move(events)));
  EXPECT_TRUE(drained.ok());
  return drained.ok() ? std::move(drained).value() : std::vector<transport::EventStreamItem>{};
}

TEST(ResponsesEndToEnd, PlainStreamedCall) {
  const std::string sse = sse_of("stream_cached_tokens_3072.chunks.jsonl");
  lt::LoopbackServer server([&](const lt::Request&, lt::Connection& c) { stream_back(c, sse); });
  // Captured before the stream opens, so the forwarding stream can time duration and first token
  // from this boundary.
  const rt::Instant start = rt::Clock::now();
  auto opened = rt::block_on(backend(server, false, 0)->stream(request(), {}));
  ASSERT_TRUE(opened.ok());
  ASSERT_TRUE(opened->ok()) << transport::format_provider_error(opened->error());
  const auto items = drain_on_runtime(box_forwarding_event_stream(std::move(*opened).value(), start));

  // The decoder golden, apart from the cache-observation stage's usage
  // events (completeness unavailable) and the boundary timing that the
  // forwarding stream adds to the final usage event.
  const auto expected = test::split_lines(
      test::read_file(test::fixture_path("openai_responses/stream") / "stream_cached_tokens_3072.events.jsonl"));
  std::vector<std::string> got;
  // Points into `items`, which outlives the loop, so it stays valid for the checks after it.
  const metering::UsageV2* final_usage = nullptr;
  for (const auto& item : items) {
    ASSERT_TRUE(item.ok()) << test::item_text(item);
    if (const auto* usage = std::get_if<ChatStreamEventV1::Usage>(&item.value().value)) {
      if (usage->usage.completeness == metering::UsageCompleteness::unavailable) continue;
      final_usage = &usage->usage;
      // A copy with every timing field cleared, so the comparison with the golden does not depend
      // on the wall clock; the original keeps its sources for the checks below.
      metering::UsageV2 untimed = usage->usage;
      untimed.duration_ms.reset();
      untimed.duration_source.reset();
      untimed.time_to_first_token_ms.reset();
      untimed.time_to_first_token_source.reset();
      std::string line;
      contract::write_stream_event_json(line, ChatStreamEventV1{ChatStreamEventV1::Usage{.usage = untimed}});
      got.push_back(line);
      continue;
    }
    got.push_back(test::item_text(item));
  }
  EXPECT_EQ(got, expected);
  ASSERT_NE(final_usage, nullptr);
  // The cached-token count matches the one recorded in the fixture.
  EXPECT_EQ(final_usage->cache_read_tokens, 3072u);
  EXPECT_EQ(final_usage->duration_source, metering::LatencySource::boundary);
  EXPECT_EQ(final_usage->time_to_first_token_source, metering::LatencySource::boundary);

  const auto requests = server.received();
  ASSERT_EQ(requests.size(), 1u);
  // A stream call sends stream true in its body.
  EXPECT_NE(requests[0].body.find(R"("stream":true)"), std::string::npos);
}

// One streamed POST, folded into the response: the same as the fold golden.
TEST(ResponsesEndToEnd, CodexBufferedCallStreamsAndFolds) {
  const std::string sse =
      test::read_file(test::fixture_path("openai_responses/stream") / "tool_calls.sse");
  lt::LoopbackServer server([&](const lt::Request&, lt::Connection& c) { stream_back(c, sse); });
  // The Codex flavour makes even a buffered call a streamed POST and folds the events into one
  // response.
  auto got = rt::block_on(backend(server, true, 0)->complete(
      request(R"(,"max_output_tokens":64,"include_native_response":false)"), {}));
  ASSERT_TRUE(got.ok());
  ASSERT_TRUE(got->ok()) << transport::format_provider_error(got->error());
  std::string written;
  contract::write_chat_response_json(written, got->value());
  // The golden file ends with a newline, which the writer does not add.
  EXPECT_EQ(written + "\n",
            test::read_file(test::fixture_path("openai_responses/stream") / "tool_calls.folded.json"));

  const auto requests = server.received();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/v1/responses");
  // Codex moves the system text into "instructions", asks for encrypted reasoning and sends store
  // false and stream true. Neither temperature nor max_output_tokens appears, even though the
  // request set both.
  EXPECT_EQ(requests[0].body,
            R"({"include":["reasoning.encrypted_content"],)"
            R"("input":[{"content":[{"text":"Weather?","type":"input_text"}],"role":"user","type":"message"}],)"
            R"("instructions":"Be exact.","model":"gpt-5","store":false,"stream":true})");
}

// Both flavours' calls that keep the body (plain: in its document; Codex:
// none, the fold has no body) write the same result text as complete's.
TEST(ResponsesEndToEnd, BufferedCallKeepingTheBodyWritesTheSameText) {
  const std::string body =
      test::read_file(test::fixture_path("openai_responses/decode") / "doc_body_function_call.response.json");
  const std::string sse = test::read_file(test::fixture_path("openai_responses/stream") / "tool_calls.sse");
  for (const bool codex : {false, true}) {
    // One server per flavour: Codex gets the SSE stream and the plain flavour gets the JSON
    // document.
    lt::LoopbackServer server([&](const lt::Request&, lt::Connection& c) {
      if (codex) {
        stream_back(c, sse);
      } else {
        c.write(lt::response(200, body, {{"content-type", "application/json"}}));
      }
    });
    for (const bool include_native : {true, false}) {
      SCOPED_TRACE(::testing::Message() << "codex " << codex << ", native " << include_native);
      contract::ChatRequestV1 asked = request(R"(,"max_output_tokens":64)");
      // Overrides the parsed request's flag so that both settings run against the same request.
      asked.include_native_response = include_native;
      // Two separate backends, so each call makes its own request and neither shares breaker
      // state.
      auto copied = rt::block_on(backend(server, codex, 0)->complete(asked, {}));
      auto kept = rt::block_on(backend(server, codex, 0)->complete_keeping_body(asked, {}));
      ASSERT_TRUE(copied.ok() && kept.ok());
      ASSERT_TRUE(copied->ok() && kept->ok());
      // A kept body exists only for the plain flavour with the native response asked for; a Codex
      // fold has no document to keep.
      EXPECT_EQ(static_cast<bool>(kept->value().body.root()), include_native && !codex);
      // The kept response written with its native view must equal the JSON of the copied result.
      EXPECT_EQ(contract::chat_response_json(kept->value().response, kept->value().native()),
                test::response_json(copied->value()));
    }
  }
}

// An error event inside a 200 stream fails the folded call as a Transport error that carries the
// upstream message.
TEST(ResponsesEndToEnd, CodexStreamErrorFailsTheBufferedCall) {
  const std::string sse = test::read_file(test::fixture_path("openai_responses/stream") / "error_upstream_message.sse");
  lt::LoopbackServer server([&](const lt::Request&, lt::Connection& c) { stream_back(c, sse); });
  auto got = rt::block_on(backend(server, true, 0)->complete(request(), {}));
  ASSERT_TRUE(got.ok());
  ASSERT_FALSE(got->ok());
  EXPECT_EQ(got->error().kind(), transport::ProviderErrorKind::Transport);
  EXPECT_EQ(got->error().message(), "Upstream overloaded");
}

// The handler would answer 500, but zero requests shows that a Codex request without a system or
// developer instruction is refused before anything is sent.
TEST(ResponsesEndToEnd, CodexRefusalSendsNothing) {
  lt::LoopbackServer server([](const lt::Request&, lt::Connection& c) { c.write(lt::response(500, "")); });
  auto got = rt::block_on(backend(server, true, 0)->complete(
      contract::read_chat_request_json(R"({"model":"m","messages":[{"role":"user","content":"hi"}]})").value(), {}));
  ASSERT_TRUE(got.ok());
  ASSERT_FALSE(got->ok());
  EXPECT_EQ(got->error().message(), "ChatGPT Codex Responses requires a non-empty developer or system instruction");
  EXPECT_EQ(server.requests(), 0u);
}

// The 401 maps to Authentication. Despite max_retries 2, only one request is made, so this error
// is not retried.
TEST(ResponsesEndToEnd, UpstreamStatusOfAStreamIsTheCallsError) {
  lt::LoopbackServer server([](const lt::Request&, lt::Connection& c) {
    c.write(lt::response(401, R"({"error":{"message":"bad token"}})", {{"x-request-id", "req-1"}}));
  });
  auto got = rt::block_on(backend(server, true, 2)->complete(request(), {}));
  ASSERT_TRUE(got.ok());
  ASSERT_FALSE(got->ok());
  EXPECT_EQ(got->error().kind(), transport::ProviderErrorKind::Authentication);
  EXPECT_EQ(server.requests(), 1u);
}


// The factories' handles: provider id as given, the flavour on both the
// backend and the endpoint (a Codex handle's buffered call is one streamed
// POST; a plain one's is a buffered POST).
TEST(ResponsesFactories, HandlesOfBothFlavours) {
  const std::string sse = test::read_file(test::fixture_path("openai_responses/stream") / "incomplete_length.sse");
  const std::string body =
      test::read_file(test::fixture_path("openai_responses/decode") / "doc_body_text.response.json");
  // Dispatches on the body's stream flag: streamed requests get the incomplete_length SSE and
  // buffered ones get the text document.
  lt::LoopbackServer server([&](const lt::Request& r, lt::Connection& c) {
    if (r.body.find(R"("stream":true)") != std::string::npos) {
      stream_back(c, sse);
    } else {
      c.write(lt::response(200, body, {{"content-type", "application/json"}}));
    }
  });
  // The shared part is copied into both configs, so both handles send x-team and the same
  // credential.
  transport::ProviderConfig config{.family = transport::TransportFamily::responses, .credential = "tok"};
  config.headers.append("x-team", "blue");
  transport::ProviderConfig plain_config = config;
  plain_config.provider_name = " My-Responses ";
  // The plain base ends in a slash and the Codex base does not; both must still reach
  // /v1/responses.
  plain_config.base_url = server.url("/v1/");
  transport::ProviderConfig codex_config = config;
  codex_config.provider_name = "codex";
  codex_config.base_url = server.url("/v1");
  codex_config.codex = true;
  auto plain = new_typed_provider(std::move(plain_config));
  auto codex = new_typed_provider(std::move(codex_config));
  ASSERT_TRUE(plain.ok());
  ASSERT_TRUE(codex.ok());
  EXPECT_EQ(transport::typed_provider_id(plain.value()), " My-Responses ");
  EXPECT_EQ(transport::typed_provider_id(codex.value()), "codex");

  auto plain_got = rt::block_on(plain->backend->complete(request(), {}));
  ASSERT_TRUE(plain_got.ok() && plain_got->ok());
  EXPECT_EQ(plain_got->value().finish_reason, contract::FinishReasonV1::Stop);
  auto codex_got = rt::block_on(codex->backend->complete(request(), {}));
  ASSERT_TRUE(codex_got.ok());
  ASSERT_TRUE(codex_got->ok()) << transport::format_provider_error(codex_got->error());
  // The folded Codex stream ends with finish reason Length and outcome "incomplete".
  EXPECT_EQ(codex_got->value().finish_reason, contract::FinishReasonV1::Length);
  EXPECT_EQ(codex_got->value().usage.outcome, "incomplete");

  const auto requests = server.received();
  ASSERT_EQ(requests.size(), 2u);
  for (const lt::Request& sent : requests) {
    EXPECT_EQ(sent.target, "/v1/responses");
    EXPECT_EQ(sent.header("x-team"), "blue");
    EXPECT_EQ(sent.header("authorization"), "Bearer tok");
  }
  // The calls run one after another, so the plain buffered POST is recorded first and the Codex
  // streamed POST second.
  EXPECT_NE(requests[0].body.find(R"("stream":false)"), std::string::npos);
  EXPECT_NE(requests[1].body.find(R"("stream":true)"), std::string::npos);
}

}  // namespace
}  // namespace korvel::codecs
