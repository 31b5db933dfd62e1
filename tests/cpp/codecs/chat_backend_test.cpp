/*
 * Tests for ChatCompletionsBackend run each of its call methods against a ScriptedEndpoint, which
 * records every TransportRequest it receives and replies with a preset body, attempt count or
 * error. Each test builds a Fixture that shares one endpoint with the backend, sets the script,
 * runs the returned task with test::run, and then checks both the neutral result and the requests
 * stored in endpoint->seen. The tests cover request validation before any traffic,
 * provider-specific rewriting of the wire body, errors passed through unchanged, usage verdicts,
 * streaming event order, and which calls carry an attempt sink.
 */
#include "korvel/codecs/chat_backend.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "support/golden.h"
#include "korvel/contract/reader.h"
#include "korvel/json/reader.h"
#include "korvel/json/writer.h"
#include "stream_support.h"

namespace korvel::codecs {
namespace {

using contract::ChatRequestV1;
using transport::ProviderError;
using transport::ProviderResult;
using transport::TransportRequest;

// A WireEndpoint that records what it was handed and answers from a script:
// the call-body logic under test sits above the endpoint, so this stands in
// for the transport (the HTTP path is covered end to end elsewhere).
class ScriptedEndpoint final : public transport::WireEndpoint {
 public:
  std::string_view name() const override { return "scripted"; }
  // The body is unwrapped with value(), so whenever error is unset the scripted body must be valid
  // JSON. Usage is read with the built-in "openai" parser, so out.usage holds what that parser
  // reports for the body.
  transport::Task<ProviderResult<transport::WireResponse>> complete(TransportRequest request) const override {
    // The request is recorded before the error check, so a scripted failure still shows up in
    // seen.
    seen.push_back(std::move(request));
    if (error) co_return fail(*error);
    transport::WireResponse out;
    out.body = json::Document::adopt(body).value();
    out.usage = metering::parse_builtin_usage("openai", out.body.root());
    out.attempts = attempts;
    co_return out;
  }
  transport::Task<ProviderResult<transport::ByteStream>> stream(TransportRequest request) const override {
    seen.push_back(std::move(request));
    if (error) co_return fail(*error);
    // The scripted body and attempts are passed through test::observe_chat and served as a byte
    // stream, so the scripted attempt count appears in the stream's usage events.
    co_return transport::vector_stream(test::observe_chat(body, {}, attempts));
  }

  std::string body;
  std::uint32_t attempts = 1;
  std::optional<ProviderError> error;
  // It is mutable because complete and stream are const overrides, yet each must record its
  // request.
  mutable std::vector<TransportRequest> seen;
};

// endpoint is declared before backend, so it exists when the constructor hands the same shared
// pointer to the backend. Tests can then script and inspect the endpoint after construction.
struct Fixture {
  std::shared_ptr<ScriptedEndpoint> endpoint = std::make_shared<ScriptedEndpoint>();
  ChatCompletionsBackend backend;
  explicit Fixture(std::string provider = "openai") : backend(std::move(provider), endpoint) {}
};

ChatRequestV1 request(std::string_view json) { return contract::read_chat_request_json(json).value(); }

// The cached_tokens value of 20 exceeds prompt_tokens of 10. The qualified-call test relies on
// this to get an Inconsistent verdict.
constexpr std::string_view kBody =
    R"({"id":"r1","model":"served","choices":[{"message":{"content":"hi"},"finish_reason":"stop"}],)"
    R"("usage":{"prompt_tokens":10,"completion_tokens":2,"prompt_tokens_details":{"cached_tokens":20}}})";

TEST(ChatBackend, ProviderIdIsTheConfiguredName) {
  Fixture f("my-gateway");
  EXPECT_EQ(f.backend.provider_id(), "my-gateway");
}

// The request asks for "gpt-5" and the body answers "served". The response model comes from the
// body, while the wire request keeps the asked model and takes session_id from
// metadata.session_id.
TEST(ChatBackend, CompleteSetsAttemptsOutcomeAndKeepsNativeBody) {
  Fixture f;
  f.endpoint->body = std::string(kBody);
  f.endpoint->attempts = 3;
  http::HeaderMap headers;
  headers.append("x-korvel-step-id", "s1");
  auto out = test::run(f.backend.complete(
      request(R"({"model":"gpt-5","messages":[],"metadata":{"session_id":"sess","run_id":"run"}})"), headers));
  ASSERT_TRUE(out.ok()) << transport::format_provider_error(out.error());
  EXPECT_EQ(out->usage.attempts, 3u);
  EXPECT_EQ(out->usage.outcome, "success");
  EXPECT_EQ(out->model, "served");
  ASSERT_TRUE(out->extensions.contains("openai"));
  // The whole native body is kept under the "openai" extension key and compared after parsing.
  EXPECT_EQ(*out->extensions.find("openai"), json::parse(kBody).value());

  ASSERT_EQ(f.endpoint->seen.size(), 1u);
  const TransportRequest& sent = f.endpoint->seen[0];
  EXPECT_EQ(sent.model, "gpt-5");
  EXPECT_EQ(sent.session_id, "sess");
  // Only messages and model reach the wire body, with keys sorted; metadata stays out of it.
  EXPECT_EQ(json::to_json(sent.body), R"({"messages":[],"model":"gpt-5"})");
  EXPECT_EQ(sent.wire_headers.entries(), headers.entries());
  // Plain complete forwards the caller's headers unchanged and sends no attempt sink.
  EXPECT_FALSE(sent.attempt_sink.has_value());
}

TEST(ChatBackend, NativeResponseDroppedOnRequest) {
  Fixture f;
  f.endpoint->body = std::string(kBody);
  auto out = test::run(
      f.backend.complete(request(R"({"model":"gpt-5","messages":[],"include_native_response":false})"), {}));
  ASSERT_TRUE(out.ok());
  EXPECT_TRUE(out->extensions.empty());
}

// Each case uses a fresh Fixture and runs through complete, stream and complete_keeping_body. All
// three must give the identical invalid_request error while seen stays empty, so validation
// happens before the endpoint is called. A whitespace-only model counts as empty, and under the
// moonshot provider a kimi-k3 model checks reasoning_effort inside the openai extension.
TEST(ChatBackend, RefusalsComeBeforeAnyTraffic) {
  struct Case {
    std::string provider;
    std::string request;
    std::string message;
  } cases[] = {
      {"openai", R"({"model":"  ","messages":[]})", "model must not be empty"},
      {"openai", R"({"schema_version":"9","model":"m","messages":[]})", "unsupported chat schema version: 9"},
      {"moonshot", R"({"model":"kimi-k3","messages":[],"extensions":{"openai":{"reasoning_effort":"medium"}}})",
       "Kimi K3 reasoning_effort must be low, high, or max; got medium"},
  };
  for (const Case& c : cases) {
    Fixture f(c.provider);
    auto out = test::run(f.backend.complete(request(c.request), {}));
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error(), ProviderError::invalid_request(c.message));
    auto streamed = test::run(f.backend.stream(request(c.request), {}));
    ASSERT_FALSE(streamed.ok());
    EXPECT_EQ(streamed.error(), ProviderError::invalid_request(c.message));
    auto kept = test::run(f.backend.complete_keeping_body(request(c.request), {}));
    ASSERT_FALSE(kept.ok());
    EXPECT_EQ(kept.error(), ProviderError::invalid_request(c.message));
    EXPECT_TRUE(f.endpoint->seen.empty());
  }
}

// With the moonshot provider and a kimi-k3-prefixed model, the caller's temperature of 0.2 goes
// out on the wire as 1.0.
TEST(ChatBackend, KimiK3TemperatureReachesTheWire) {
  Fixture f("moonshot");
  f.endpoint->body = std::string(kBody);
  auto out = test::run(f.backend.complete(request(R"({"model":"kimi-k3-preview","messages":[],"temperature":0.2})"), {}));
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(json::to_json(*f.endpoint->seen[0].body.get("temperature")), "1.0");

  // The buffered call that keeps the body reads the caller's request and
  // leaves it as it was.
  const ChatRequestV1 asked = request(R"({"model":"kimi-k3-preview","messages":[],"temperature":0.2})");
  auto kept = test::run(f.backend.complete_keeping_body(asked, {}));
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(json::to_json(*f.endpoint->seen[1].body.get("temperature")), "1.0");
  // The model name is sent as asked; only the temperature is rewritten.
  EXPECT_EQ(f.endpoint->seen[1].model, "kimi-k3-preview");
  EXPECT_EQ(asked.temperature, 0.2);
}

// The caller's request is destroyed after complete_keeping_body returns its task but before the
// task runs, so the task must hold everything it later reads. Both providers are run because only
// moonshot rewrites a kimi-k3 request. In common standard libraries the long model name is too
// long to sit inside the string object itself.
TEST(ChatBackend, CompletionKeepingTheBodyLetsTheRequestGoBeforeItRuns) {
  for (const std::string provider : {"openai", "moonshot"}) {
    Fixture f(provider);
    f.endpoint->body = std::string(kBody);
    auto asked =
        std::make_unique<ChatRequestV1>(request(R"({"model":"kimi-k3-a-model-name-longer-than-short","messages":[]})"));
    auto task = f.backend.complete_keeping_body(*asked, {});
    asked.reset();
    auto kept = test::run(std::move(task));
    ASSERT_TRUE(kept.ok()) << provider;
    EXPECT_EQ(f.endpoint->seen[0].model, "kimi-k3-a-model-name-longer-than-short");
  }
}

// Errors are compared whole. A rate_limited endpoint error comes back as it was, and an empty
// choices array gives the decoder's transport error.
TEST(ChatBackend, EndpointAndDecoderErrorsPassUnchanged) {
  Fixture f;
  f.endpoint->error = ProviderError::rate_limited();
  EXPECT_EQ(test::run(f.backend.complete(request(R"({"model":"m","messages":[]})"), {})).error(),
            ProviderError::rate_limited());
  f.endpoint->error.reset();
  f.endpoint->body = R"({"choices":[]})";
  EXPECT_EQ(test::run(f.backend.complete(request(R"({"model":"m","messages":[]})"), {})).error(),
            ProviderError::transport("OpenAI response has no choices[0].message"));
}

// complete_qualified stays ok even when usage does not add up. usage_check holds either a
// ChatUsageVerdict or, when usage is acceptable, a UsageV2.
TEST(ChatBackend, QualifiedReportsTheVerdictWithoutFailing) {
  Fixture f;
  f.endpoint->body = std::string(kBody);  // 20 cached of 10 prompt tokens
  auto out = test::run(f.backend.complete_qualified(request(R"({"model":"m","messages":[]})"), {}));
  ASSERT_TRUE(out.ok());
  ASSERT_TRUE(std::holds_alternative<metering::ChatUsageVerdict>(out->usage_check));
  EXPECT_EQ(std::get<metering::ChatUsageVerdict>(out->usage_check).kind, metering::ChatUsageVerdictKind::Inconsistent);
  EXPECT_EQ(out->response.usage.outcome, "success");

  f.endpoint->body = R"({"choices":[{"message":{}}]})";
  out = test::run(f.backend.complete_qualified(request(R"({"model":"m","messages":[]})"), {}));
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(std::get<metering::ChatUsageVerdict>(out->usage_check).kind, metering::ChatUsageVerdictKind::MissingUsage);
  // With no usage object the verdict is MissingUsage and the token counts stay at 0.
  EXPECT_EQ(out->response.usage.tokens_in, 0u);

  // Here 10 prompt plus 2 completion tokens match total_tokens 12. usage_check therefore holds the
  // response's own usage, including the scripted 2 attempts.
  f.endpoint->body = R"({"choices":[{"message":{}}],"usage":{"prompt_tokens":10,"completion_tokens":2,"total_tokens":12}})";
  f.endpoint->attempts = 2;
  out = test::run(f.backend.complete_qualified(request(R"({"model":"m","messages":[]})"), {}));
  ASSERT_TRUE(out.ok());
  ASSERT_TRUE(std::holds_alternative<metering::UsageV2>(out->usage_check));
  EXPECT_EQ(std::get<metering::UsageV2>(out->usage_check), out->response.usage);
  EXPECT_EQ(std::get<metering::UsageV2>(out->usage_check).attempts, 2u);
}

// The stream has one content chunk, one usage-only chunk with empty choices, and then [DONE]. No
// chunk names a model, so response_start carries the request's "gpt-5". The first usage event is
// all zeros with completeness unavailable. The last has 3 in and 1 out, completeness final and
// outcome success, and both carry attempts 2.
TEST(ChatBackend, StreamDecodesWithTheRequestModel) {
  Fixture f;
  f.endpoint->body = "data: {\"id\":\"s\",\"choices\":[{\"delta\":{\"content\":\"x\"},\"finish_reason\":\"stop\"}]}\n\n"
                     "data: {\"id\":\"s\",\"choices\":[],\"usage\":{\"prompt_tokens\":3,\"completion_tokens\":1}}\n\n"
                     "data: [DONE]\n\n";
  f.endpoint->attempts = 2;
  auto stream = test::run(f.backend.stream(request(R"({"model":"gpt-5","messages":[]})"), {}));
  ASSERT_TRUE(stream.ok());
  const std::string text = test::items_text(test::drain(std::move(stream).value()));
  EXPECT_EQ(text,
            "{\"event\":\"response_start\",\"id\":\"s\",\"model\":\"gpt-5\"}\n"
            // The cache-observation stage: the observation was recorded with
            // the (single) chunk, before the first content event went out.
            "{\"event\":\"usage\",\"usage\":{\"tokens_in\":0,\"tokens_out\":0,\"cache_creation_tokens\":0,"
            "\"cache_read_tokens\":0,\"cache_read_observation\":{\"status\":\"absent\",\"source\":\"origin_usage\"},"
            "\"completeness\":\"unavailable\",\"basis\":\"provider_reported\",\"attempts\":2}}\n"
            "{\"event\":\"text_delta\",\"delta\":\"x\"}\n"
            "{\"event\":\"finish\",\"reason\":\"stop\"}\n"
            "{\"event\":\"usage\",\"usage\":{\"tokens_in\":3,\"tokens_out\":1,\"cache_creation_tokens\":0,"
            "\"cache_read_tokens\":0,\"cache_read_observation\":{\"status\":\"absent\",\"source\":\"origin_usage\"},"
            "\"reasoning_included\":true,\"completeness\":\"final\",\"basis\":\"provider_reported\",\"attempts\":2,"
            "\"outcome\":\"success\"}}\n");
}

}  // namespace
}  // namespace korvel::codecs

namespace korvel::codecs {
namespace {

// The five calls run in a fixed order, so seen[0] through seen[4] map to sink complete, complete,
// qualified, sink stream and stream. Only the two sink variants carry an attempt sink. The body
// changes to a bare [DONE] before the stream calls.
TEST(ChatBackend, AttemptSinkTravelsOnlyWithTheSinkOperations) {
  Fixture f;
  f.endpoint->body = std::string(kBody);
  transport::AttemptSink sink;  // handles are only passed on, never used here
  ASSERT_TRUE(test::run(f.backend.complete_with_attempt_sink(request(R"({"model":"m","messages":[]})"), {}, sink)).ok());
  ASSERT_TRUE(test::run(f.backend.complete(request(R"({"model":"m","messages":[]})"), {})).ok());
  ASSERT_TRUE(test::run(f.backend.complete_qualified(request(R"({"model":"m","messages":[]})"), {})).ok());
  f.endpoint->body = "data: [DONE]\n\n";
  ASSERT_TRUE(test::run(f.backend.stream_with_attempt_sink(request(R"({"model":"m","messages":[]})"), {}, sink)).ok());
  ASSERT_TRUE(test::run(f.backend.stream(request(R"({"model":"m","messages":[]})"), {})).ok());
  ASSERT_EQ(f.endpoint->seen.size(), 5u);
  EXPECT_TRUE(f.endpoint->seen[0].attempt_sink.has_value());
  EXPECT_FALSE(f.endpoint->seen[1].attempt_sink.has_value());
  EXPECT_FALSE(f.endpoint->seen[2].attempt_sink.has_value());
  EXPECT_TRUE(f.endpoint->seen[3].attempt_sink.has_value());
  EXPECT_FALSE(f.endpoint->seen[4].attempt_sink.has_value());
}

}  // namespace
}  // namespace korvel::codecs
