// Ollama chat calls from the typed backend down to a real HTTP server on
// 127.0.0.1 and back, with and without a credential.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/golden.h"
#include "family_stream.h"
#include "korvel/codecs/family_backend.h"
#include "korvel/codecs/provider_factories.h"
#include "korvel/codecs/ollama.h"
#include "korvel/contract/reader.h"
#include "korvel/runtime/runtime.h"
#include "korvel/transport/endpoints.h"
#include "korvel/transport/resilience.h"
#include "transport/loopback_server.h"

namespace korvel::codecs {
namespace {

namespace lt = korvel::transport::testing;
using namespace test;

// Points an Ollama endpoint at the loopback server's root URL, wraps it with test::resilient(…, 0)
// and puts kOllamaCodec in front. An empty credential means none is sent.
std::shared_ptr<FamilyBackend> backend_for(const lt::LoopbackServer& server, std::string credential) {
  auto endpoint =
      std::make_shared<transport::FamilyEndpoint>(transport::TransportFamily::ollama, "", server.url(""), std::move(credential), test::endpoint_client());
  return std::make_shared<FamilyBackend>(kOllamaCodec, test::resilient(std::move(endpoint), 0));
}

contract::ChatRequestV1 request_from_fixture(const std::string& name) {
  return contract::read_chat_request_json(read_fixture("ollama/encode/" + name + ".request.json")).value();
}

// body_with_stream sets the stream flag in the encode fixture's body. This lets one fixture serve
// as the expected wire body for both buffered and streamed calls.
std::string expected_wire_body(const std::string& name, bool stream) {
  return test::body_with_stream("ollama/encode/" + name + ".body.json", stream);
}

// The decoder's golden events, plus the one usage event (completeness
// unavailable) that the call's cache observation stage adds when the
// transport first records the observation.
void expect_decoder_golden_behind_cache_stage(const std::string& items, std::string_view golden) {
  // Exactly one line may carry the unavailable completeness, namely the cache stage's usage event.
  // With that line removed, the rest must equal the decoder's golden events exactly.
  constexpr std::string_view kUnavailable = "\"completeness\":\"unavailable\"";
  EXPECT_EQ(count_lines_containing(items, kUnavailable), 1u) << items;
  EXPECT_EQ(without_lines_containing(items, kUnavailable), golden_text(golden));
}

// A buffered call: the server answers once with the JSON fixture. The decoded response must match
// the decode golden wrapped by as_call_response(…, 1), and the request must be a single POST to
// /api/chat.
TEST(OllamaEndToEnd, BufferedCallWithoutCredential) {
  const std::string body = read_fixture("ollama/decode/body_tool_calls_handmade.response.json");
  lt::LoopbackServer server([&](const lt::Request&, lt::Connection& c) {
    c.write(lt::response(200, body, {{"content-type", "application/json"}}));
  });
  auto backend = backend_for(server, "");
  EXPECT_EQ(backend->provider_id(), "ollama");
  // The outer result and the inner provider result are checked separately. A provider error is
  // formatted into the failure message so a failing run shows why.
  auto got = rt::block_on(backend->complete(request_from_fixture("request_full"), {}));
  ASSERT_TRUE(got.ok());
  ASSERT_TRUE(got->ok()) << transport::format_provider_error(got->error());

  std::string written;
  contract::write_chat_response_json(written, got->value());
  std::string expected = golden_text("ollama/decode/body_tool_calls_handmade.expected.json");
  expected = test::as_call_response(std::move(expected), 1);
  EXPECT_EQ(written, expected);

  const auto requests = server.received();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/api/chat");
  // With an empty credential the request carries no authorization header at all, not an empty one.
  EXPECT_EQ(requests[0].header("authorization"), std::nullopt);
  // The extension asked for a stream; the endpoint decides.
  EXPECT_EQ(requests[0].body, expected_wire_body("request_full", false));
}

// The body is sent chunked in 53-byte pieces, so chunk edges fall inside NDJSON lines and the
// decoder must rejoin them. Each write is checked, and the handler stops once a write fails.
TEST(OllamaEndToEnd, StreamedCallWithCredential) {
  const std::string ndjson = read_fixture("ollama/stream/stream_doc_chunks.ndjson");
  lt::LoopbackServer server([&](const lt::Request&, lt::Connection& c) {
    if (!c.write(lt::chunked_head(200, {{"content-type", "application/x-ndjson"}}))) return;
    for (std::size_t at = 0; at < ndjson.size(); at += 53) {
      if (!c.write(lt::chunk(std::string_view(ndjson).substr(at, 53)))) return;
    }
    c.write(lt::kLastChunk);
  });
  auto request = request_from_fixture("request_minimal");
  request.include_native_response = false;
  auto opened = rt::block_on(backend_for(server, "olk-secret")->stream(request, {}));
  ASSERT_TRUE(opened.ok());
  ASSERT_TRUE(opened->ok()) << transport::format_provider_error(opened->error());
  const auto items = drain_all(std::move(*opened).value());
  expect_decoder_golden_behind_cache_stage(test::items_text(items), "ollama/stream/stream_doc_chunks.events.jsonl");

  const auto requests = server.received();
  ASSERT_EQ(requests.size(), 1u);
  // The credential is sent as a Bearer token.
  EXPECT_EQ(requests[0].header("authorization"), "Bearer olk-secret");
  EXPECT_EQ(requests[0].body, expected_wire_body("request_minimal", true));
}

// Ollama reports a failure after the 200 status as an {"error": ...} line;
// the stream ends with that error, not as if complete.
TEST(OllamaEndToEnd, MidStreamErrorEndsTheStreamWithAnError) {
  const std::string ndjson = read_fixture("ollama/stream/ollama_midstream_error.ndjson");
  lt::LoopbackServer server([&](const lt::Request&, lt::Connection& c) {
    // The whole erroring body arrives in one plain 200 response. The stream still opens ok at 292;
    // the error shows up among the drained items, which the golden file holds.
    c.write(lt::response(200, ndjson, {{"content-type", "application/x-ndjson"}}));
  });
  auto opened = rt::block_on(backend_for(server, "")->stream(request_from_fixture("request_minimal"), {}));
  ASSERT_TRUE(opened.ok());
  ASSERT_TRUE(opened->ok());
  expect_decoder_golden_behind_cache_stage(test::items_text(drain_all(std::move(*opened).value())),
                                          "ollama/stream/ollama_midstream_error.events.jsonl");
}

// A generate-shaped body with "response" but no "message" fails as a transport error. A second
// request holding a function-role message is refused as an invalid request.
TEST(OllamaEndToEnd, AnswerWithoutMessageAndRefusals) {
  lt::LoopbackServer server([&](const lt::Request&, lt::Connection& c) {
    c.write(lt::response(200, R"({"model":"m","response":"generate-shaped","done":true})"));
  });
  auto backend = backend_for(server, "");
  auto got = rt::block_on(backend->complete(request_from_fixture("request_minimal"), {}));
  ASSERT_TRUE(got.ok());
  ASSERT_FALSE(got->ok());
  EXPECT_EQ(got->error(), transport::ProviderError::transport("Ollama response has no message"));

  auto request = request_from_fixture("request_minimal");
  request.messages.push_back(contract::ChatMessageV1{contract::ChatMessageV1::Function{{std::string("x")}, "f"}});
  auto refused = rt::block_on(backend->complete(request, {}));
  ASSERT_TRUE(refused.ok());
  ASSERT_FALSE(refused->ok());
  EXPECT_EQ(refused->error(), transport::ProviderError::invalid_request(
                                  "Ollama does not support legacy function-role messages; use tool"));
  // Only the first call reached the server; the refused request was rejected before any HTTP
  // request went out.
  EXPECT_EQ(server.received().size(), 1u);
}

// Builds the backend through new_typed_provider rather than directly, once without a credential
// and once with one, against the same server.
TEST(OllamaEndToEnd, FactoryHandles) {
  const std::string body = read_fixture("ollama/decode/doc_chat_body.response.json");
  lt::LoopbackServer server([&](const lt::Request&, lt::Connection& c) {
    c.write(lt::response(200, body, {{"content-type", "application/json"}}));
  });
  for (const std::string credential : {"", "olk-2"}) {
    auto handle = new_typed_provider(
        {.family = transport::TransportFamily::ollama, .provider_name = "ollama", .base_url = server.url(""),
         .credential = credential});
    ASSERT_TRUE(handle.ok());
    EXPECT_EQ(transport::typed_provider_id(*handle), "ollama");
    auto request = request_from_fixture("request_minimal");
    // The native response is asked for only in the pass without a credential. So at 335 extensions
    // must be empty exactly when a credential is set.
    request.include_native_response = credential.empty();
    auto got = rt::block_on(handle->backend->complete(std::move(request), {}));
    ASSERT_TRUE(got.ok());
    ASSERT_TRUE(got->ok()) << transport::format_provider_error(got->error());
    // Both passes decode the same fixture, so the output token count must be the same in each.
    EXPECT_EQ(got->value().usage.tokens_out, 298u);
    // Without the native response the family leaves no extension at all.
    EXPECT_EQ(got->value().extensions.empty(), !credential.empty());
  }
  const auto requests = server.received();
  // Requests come in pass order: the first has no authorization header, the second has Bearer
  // olk-2.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("authorization"), std::nullopt);
  EXPECT_EQ(requests[1].header("authorization"), "Bearer olk-2");
}

}  // namespace
}  // namespace korvel::codecs
