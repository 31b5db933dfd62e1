// The six family endpoints against a real loopback server: the exact
// request on the wire, answers, error mapping, closed ports, cancellation.
#include "korvel/transport/endpoints.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "korvel/json/reader.h"
#include "korvel/json/writer.h"
#include "korvel/transport/messages.h"
#include "loopback_server.h"

namespace korvel::transport {
namespace {

using namespace std::chrono_literals;
namespace lt = korvel::transport::testing;

// Builds the client the endpoints use; a failed build is reported as a test failure before value()
// is taken.
http::HttpClient client() {
  auto c = build_endpoint_client();
  EXPECT_TRUE(c.ok());
  return c.value();
}

// A body that fails to parse is reported with its text.
json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return std::move(v).value();
}

// Appends the pairs in the given order. The wire tests rely on that order, since headers are
// compared as an ordered list.
http::HeaderMap header_map(std::vector<std::pair<std::string, std::string>> fields) {
  http::HeaderMap m;
  for (auto& [k, v] : fields) m.append(k, v);
  return m;
}

// Builds a request with the given model, parsed body and per-call wire headers; with_session adds
// a session id.
TransportRequest request_of(std::string_view body, std::string model = "m",
                            std::vector<std::pair<std::string, std::string>> wire = {}) {
  TransportRequest r;
  r.model = std::move(model);
  r.body = parse(body);
  r.wire_headers = header_map(std::move(wire));
  return r;
}

// The outer result only says the task ran to completion; the provider result inside is what each
// test checks.
ProviderResult<WireResponse> complete_now(const WireEndpoint& e, TransportRequest r) {
  auto got = rt::block_on(e.complete(std::move(r)));
  EXPECT_TRUE(got.ok());
  return std::move(got).value();
}

// Opens and drains a stream; the chunks concatenated, or the error's text.
std::string stream_now(const WireEndpoint& e, TransportRequest r) {
  // An open failure comes back as "error: " plus its text. An error item ends the read and is
  // appended after "|error: " to the chunks already gathered.
  auto task = [](const WireEndpoint& ep, TransportRequest req) -> Task<std::string> {
    auto opened = co_await ep.stream(std::move(req));
    if (!opened.ok()) co_return "error: " + format_provider_error(opened.error());
    std::string out;
    while (auto item = co_await opened.value()->next()) {
      if (!item->ok()) co_return out + "|error: " + format_provider_error(item->error());
      out.append(item->value().bytes.view());
    }
    co_return out;
  };
  auto got = rt::block_on(task(e, std::move(r)));
  EXPECT_TRUE(got.ok());
  return std::move(got).value();
}

// Captures status, body and headers by copy, so the handler does not depend on the caller's
// arguments staying alive.
lt::Handler answer(int status, std::string body, lt::Headers headers = {}) {
  return [=](const lt::Request&, lt::Connection& c) { c.write(lt::response(status, body, headers)); };
}

using Fields = std::vector<std::pair<std::string, std::string>>;
using MakeEndpoint = std::function<std::shared_ptr<WireEndpoint>(const std::string& base)>;

// Builds a chat_completions endpoint with optional preset names for the request-id header and the
// session header. Configured headers are applied through set_headers.
std::shared_ptr<WireEndpoint> chat(const std::string& base, std::string key, Fields configured = {},
                                   std::optional<std::string_view> request_id = std::nullopt,
                                   std::optional<std::string_view> session = std::nullopt,
                                   std::string provider = "openai") {
  auto e = std::make_shared<FamilyEndpoint>(TransportFamily::chat_completions, provider, base, key, client(), request_id, session);
  e->set_headers(header_map(std::move(configured)));
  return e;
}

// One expected exchange: how to build the endpoint, whether to stream, the request, and the
// target, headers and body that must reach the server. headers is compared as an ordered list.
struct WireRow {
  std::string name;
  std::string base_path;  // appended to the server origin
  MakeEndpoint make;
  bool stream;
  TransportRequest request;
  std::string target;
  Fields headers;  // between host/accept and content-length
  std::string body;
};

TransportRequest with_session(TransportRequest r, std::string session) {
  r.session_id = std::move(session);
  return r;
}

// Each row gets its own server, which answers non-stream calls with a small JSON object and
// streams with an SSE body. The single received request is then compared on method, target, every
// header in order and the exact body.
TEST(FamilyEndpoints, ExactRequestOnTheWire) {
  const std::string sse = "data: {\"x\":1}\n\ndata: [DONE]\n\n";
  std::vector<WireRow> rows;
  // The trailing slashes of /v1/// are trimmed before /chat/completions. Per-call Authorization,
  // X-Api-Key and chatgpt-account-id are dropped, and the configured account id stays and comes
  // first. The per-call x-cfg value 2 replaces the configured 1, names are sent lowercased, and
  // stream true becomes false for a complete call.
  rows.push_back({"chat complete: slashes trimmed, owned per-call headers dropped, stream false", "/v1///",
                  [](const std::string& b) { return chat(b, "k", {{"x-cfg", "1"}, {"chatgpt-account-id", "acct"}}); },
                  false,
                  request_of(R"({"model":"m","messages":[],"stream":true})", "m",
                             {{"x-korvel-step-id", "s1"}, {"Authorization", "evil"}, {"chatgpt-account-id", "b"},
                              {"X-Api-Key", "evil"}, {"x-cfg", "2"}}),
                  "/v1/chat/completions",
                  {{"chatgpt-account-id", "acct"}, {"x-korvel-step-id", "s1"}, {"x-cfg", "2"},
                   {"authorization", "Bearer k"}, {"content-type", "application/json"}},
                  R"({"messages":[],"model":"m","stream":false})"});
  // A stream call sets stream true and adds include_usage true to stream_options while keeping its
  // other member x.
  rows.push_back({"chat stream: stream_options keeps its members", "/v1",
                  [](const std::string& b) { return chat(b, "k"); }, true,
                  request_of(R"({"messages":[],"model":"m","stream_options":{"x":1}})"), "/v1/chat/completions",
                  {{"authorization", "Bearer k"}, {"content-type", "application/json"}},
                  R"({"messages":[],"model":"m","stream":true,"stream_options":{"include_usage":true,"x":1}})"});
  // An empty key sends no authorization header. A body that is not an object goes out unchanged,
  // with no stream member set.
  rows.push_back({"chat: empty key sends no authorization; array body unchanged", "/v1",
                  [](const std::string& b) { return chat(b, ""); }, false, request_of(R"([{"stream":true}])"),
                  "/v1/chat/completions", {{"content-type", "application/json"}}, R"([{"stream":true}])"});
  // With a preset session header, the per-call header of that name is dropped and the request's
  // session id is sent instead. The id is trimmed of its outer spaces and its control character
  // becomes '-', giving "s- 1". The body also shows that the chat family does not add the model.
  rows.push_back({"chat: the preset session header replaces a per-call value", "/v1",
                  [](const std::string& b) { return chat(b, "k", {}, std::nullopt, "x-dunmere-session-id", "dunmere"); },
                  false,
                  with_session(request_of(R"({"messages":[]})", "m", {{"X-Dunmere-Session-Id", "call"}}),
                               " s\x07 1 "),
                  "/v1/chat/completions",
                  {{"x-dunmere-session-id", "s- 1"}, {"authorization", "Bearer k"}, {"content-type", "application/json"}},
                  R"({"messages":[],"stream":false})"});
  // Without a preset header name, the request's session id is not sent at all.
  rows.push_back({"chat: no session header without a preset", "/v1", [](const std::string& b) { return chat(b, "k"); },
                  false, with_session(request_of(R"({"messages":[]})"), "s"), "/v1/chat/completions",
                  {{"authorization", "Bearer k"}, {"content-type", "application/json"}},
                  R"({"messages":[],"stream":false})"});
  // Builds responses endpoints with a configured account id and the codex flag set as given.
  auto responses = [](std::string key, bool codex) {
    return [key, codex](const std::string& b) {
      auto e = std::make_shared<FamilyEndpoint>(TransportFamily::responses, "openai", b, key, client());
      e->set_headers(header_map({{"chatgpt-account-id", "acct"}}));
      e->set_codex(codex);
      return std::shared_ptr<WireEndpoint>(e);
    };
  };
  // The per-call account id loses to the configured one. stream becomes false, and stream_options
  // passes untouched, with no include_usage added.
  rows.push_back({"responses complete", "/v1///", responses("t", false), false,
                  request_of(R"({"input":"hi","stream":true,"stream_options":{"a":1}})", "m",
                             {{"chatgpt-account-id", "other"}, {"x-step", "1"}}),
                  "/v1/responses",
                  {{"chatgpt-account-id", "acct"}, {"x-step", "1"}, {"authorization", "Bearer t"},
                   {"content-type", "application/json"}},
                  R"({"input":"hi","stream":false,"stream_options":{"a":1}})"});
  // A codex stream replaces a non-boolean stream with true and adds no stream_options; an empty
  // token sends no authorization.
  rows.push_back({"codex stream: stream true only, no token", "/v1", responses("", true), true,
                  request_of(R"({"input":[],"stream":"x"})"), "/v1/responses",
                  {{"chatgpt-account-id", "acct"}, {"content-type", "application/json"}},
                  R"({"input":[],"stream":true})"});
  auto gemini = [](std::string key, bool bearer) {
    return [key, bearer](const std::string& b) {
      auto e = std::make_shared<FamilyEndpoint>(TransportFamily::gemini, "", b, key, client());
      e->set_headers(header_map({{"x-cfg", "1"}}));
      e->set_bearer(bearer);
      return std::shared_ptr<WireEndpoint>(e);
    };
  };
  // Gemini leaves the body as sent, stream member included. The model goes into the path and the
  // key goes last in x-goog-api-key; per-call x-goog-api-key and authorization are dropped.
  rows.push_back({"gemini complete: body unchanged, key header", "/v1beta/", gemini("gk", false), false,
                  request_of(R"({"contents":[],"stream":true})", "gemini-3-flash",
                             {{"x-goog-api-key", "evil"}, {"authorization", "evil"}}),
                  "/v1beta/models/gemini-3-flash:generateContent",
                  {{"x-cfg", "1"}, {"content-type", "application/json"}, {"x-goog-api-key", "gk"}},
                  R"({"contents":[],"stream":true})"});
  // With bearer set, the key travels as authorization instead. A model already starting with
  // models/ is not stripped, giving models/models/g, and streaming uses
  // streamGenerateContent?alt=sse.
  rows.push_back({"gemini stream with a bearer", "/v1beta", gemini("k", true), true,
                  request_of(R"({"contents":[]})", "models/g"), "/v1beta/models/models/g:streamGenerateContent?alt=sse",
                  {{"x-cfg", "1"}, {"content-type", "application/json"}, {"authorization", "Bearer k"}},
                  R"({"contents":[]})"});
  // The base's query tenant=t is kept after the path with alt=sse appended behind it, and the
  // fragment #f is not sent.
  rows.push_back({"gemini stream: the base's query comes after the path, then alt=sse", "/v1beta/?tenant=t#f",
                  gemini("k", true), true, request_of(R"({"contents":[]})", "g"),
                  "/v1beta/models/g:streamGenerateContent?tenant=t&alt=sse",
                  {{"x-cfg", "1"}, {"content-type", "application/json"}, {"authorization", "Bearer k"}},
                  R"({"contents":[]})"});
  // Model text is escaped as path content: each .. becomes %2E%2E, and ?, = and # become %3F, %3D
  // and %23, while its slashes stay. So ../../x?key=1#f ends up entirely inside the path before
  // :generateContent.
  rows.push_back({"gemini: a model cannot add a query, fragment or climbing segment", "/v1beta", gemini("k", false),
                  false, request_of(R"({})", "../../x?key=1#f"),
                  "/v1beta/models/%2E%2E/%2E%2E/x%3Fkey%3D1%23f:generateContent",
                  {{"x-cfg", "1"}, {"content-type", "application/json"}, {"x-goog-api-key", "k"}}, R"({})"});
  auto anthropic = [](std::string key, bool bearer) {
    return [key, bearer](const std::string& b) {
      auto e = std::make_shared<FamilyEndpoint>(TransportFamily::anthropic, "", b, key, client());
      e->set_headers(header_map({{"x-cfg", "1"}}));
      e->set_bearer(bearer);
      return std::shared_ptr<WireEndpoint>(e);
    };
  };
  // The anthropic base / gives /v1/messages. The endpoint's own anthropic-version value replaces
  // the per-call one and leads the headers, and the api key goes last as x-api-key.
  rows.push_back({"anthropic complete with an api key", "/", anthropic("ak", false), false,
                  request_of(R"({"messages":[],"stream":true})", "m", {{"anthropic-version", "1999"}}),
                  "/v1/messages",
                  {{"anthropic-version", "2023-06-01"}, {"x-cfg", "1"}, {"content-type", "application/json"},
                   {"x-api-key", "ak"}},
                  R"({"messages":[],"stream":false})"});
  // The family appends its own /v1, so a base already ending in /v1/ gives /v1/v1/messages. With
  // bearer, the key goes out as authorization.
  rows.push_back({"anthropic stream with a bearer; version segment doubled", "/v1/", anthropic("bk", true), true,
                  request_of(R"({"messages":[]})"), "/v1/v1/messages",
                  {{"anthropic-version", "2023-06-01"}, {"x-cfg", "1"}, {"content-type", "application/json"},
                   {"authorization", "Bearer bk"}},
                  R"({"messages":[],"stream":true})"});
  // Cohere's empty base gives /v2/chat. Its bearer header comes first, before the configured ones,
  // and the per-call authorization is dropped.
  rows.push_back({"cohere: bearer first, per-call authorization dropped", "", [](const std::string& b) {
                    auto e = std::make_shared<FamilyEndpoint>(TransportFamily::cohere, "", b, "ck", client());
                    e->set_headers(header_map({{"x-cfg", "1"}}));
                    return std::shared_ptr<WireEndpoint>(e);
                  },
                  false, request_of(R"({"messages":[]})", "m", {{"authorization", "evil"}}), "/v2/chat",
                  {{"authorization", "Bearer ck"}, {"x-cfg", "1"}, {"content-type", "application/json"}},
                  R"({"messages":[],"stream":false})"});
  auto ollama = [](std::string key) {
    return [key](const std::string& b) {
      auto e = std::make_shared<FamilyEndpoint>(TransportFamily::ollama, "", b, key, client());
      e->set_headers(header_map({{"x-cfg", "1"}}));
      return std::shared_ptr<WireEndpoint>(e);
    };
  };
  // A base of only slashes trims to the origin, giving /api/chat. With no key no authorization is
  // sent, and the per-call one is dropped.
  rows.push_back({"ollama without a credential", "//", ollama(""), true,
                  request_of(R"({"messages":[]})", "m", {{"authorization", "evil"}}), "/api/chat",
                  {{"x-cfg", "1"}, {"content-type", "application/json"}}, R"({"messages":[],"stream":true})"});
  // With a key, ollama sends it as a bearer after the content type.
  rows.push_back({"ollama with a credential", "", ollama("ok"), false, request_of(R"({"messages":[]})"), "/api/chat",
                  {{"x-cfg", "1"}, {"content-type", "application/json"}, {"authorization", "Bearer ok"}},
                  R"({"messages":[],"stream":false})"});

  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The handler captures row by reference; it runs only while this iteration's server is alive.
    lt::LoopbackServer server([&](const lt::Request&, lt::Connection& c) {
      c.write(row.stream ? lt::response(200, sse, {{"content-type", "text/event-stream"}})
                         : lt::response(200, R"({"ok":true})"));
    });
    auto endpoint = row.make(server.url(row.base_path));
    if (row.stream) {
      EXPECT_EQ(stream_now(*endpoint, std::move(row.request)), sse);
    } else {
      auto got = complete_now(*endpoint, std::move(row.request));
      ASSERT_TRUE(got.ok()) << format_provider_error(got.error());
      EXPECT_EQ(json::to_json(got.value().body.root()), R"({"ok":true})");
    }
    const auto received = server.received();
    ASSERT_EQ(received.size(), 1u);
    const auto& req = received[0];
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, row.target);
    // Every request starts with host and accept and ends with the content length of the expected
    // body.
    Fields want = {{"host", "127.0.0.1:" + std::to_string(server.port())}, {"accept", "*/*"}};
    want.insert(want.end(), row.headers.begin(), row.headers.end());
    want.push_back({"content-length", std::to_string(row.body.size())});
    EXPECT_EQ(req.headers, want);
    EXPECT_EQ(req.body, row.body);
  }
}

// Every row answers a chat endpoint whose preset request-id header is msh-request-id and whose
// provider name has a trailing space.
TEST(FamilyEndpoints, ErrorMapping) {
  using E = ProviderError;
  struct Row {
    int status;
    std::string body;
    lt::Headers headers;
    std::optional<E> want;  // nullopt: success
  };
  const std::string policy = R"({"error":{"code":"policy_quarantined","message":"no"}})";
  // 401 and the other 403s shown here become authentication errors and drop the request id, while
  // a 403 with code policy_quarantined stays an upstream error. 429 is rate limited, and a
  // whitespace-only body gives no message. request-id beats the preset header when both are
  // present. A 200 that does not decode is a transport error.
  const std::vector<Row> rows = {
      {400, "bad request", {}, E::upstream(400, "bad request", std::nullopt)},
      {401, "who", {{"x-request-id", "r"}}, E::authentication()},
      {403, policy, {{"x-request-id", "r"}}, E::upstream(403, policy, "r")},
      {403, R"({"error":{"code":"POLICY_BLOCKED"}})", {}, E::authentication()},
      {403, "forbidden", {}, E::authentication()},
      {404, "nf", {{"request-id", "q"}}, E::upstream(404, "nf", "q")},
      {429, "slow down", {{"x-request-id", "r"}}, E::rate_limited()},
      {499, "closed", {}, E::upstream(499, "closed", std::nullopt)},
      {500, " \n ", {}, E::upstream(500, std::nullopt, std::nullopt)},
      {503, "busy", {{"msh-request-id", "m1"}}, E::upstream(503, "busy", "m1")},
      {503, "busy", {{"msh-request-id", "m1"}, {"request-id", "r"}}, E::upstream(503, "busy", "r")},
      {200, "not json", {}, E::transport("error decoding response body")},
      {200, "", {}, E::transport("error decoding response body")},
      {200, R"({"id":"x"})", {}, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::to_string(row.status) + " " + row.body);
    lt::LoopbackServer server(answer(row.status, row.body, row.headers));
    auto endpoint = chat(server.url("/v1"), "k", {}, "msh-request-id", std::nullopt, "Moonshot ");
    auto got = complete_now(*endpoint, request_of(R"({"messages":[]})"));
    if (row.want) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error(), *row.want) << format_provider_error(got.error());
    } else {
      ASSERT_TRUE(got.ok());
      // The success body carries no usage, so usage must equal an empty ParsedUsage except for
      // cache_read_observation, which is copied across and then checked to be present.
      metering::ParsedUsage zero;
      zero.cache_read_observation = got.value().usage.cache_read_observation;
      EXPECT_EQ(got.value().usage, zero);
      EXPECT_TRUE(zero.cache_read_observation.has_value());
      EXPECT_EQ(got.value().attempts, 1u);
      EXPECT_EQ(got.value().http_status, 200);
    }
  }
}

TEST(FamilyEndpoints, FamilyRequestIdHeaders) {
  // One server sends both anthropic-request-id and msh-request-id; only the anthropic endpoint
  // reports an id.
  lt::LoopbackServer server(answer(500, "x", {{"anthropic-request-id", "a1"}, {"msh-request-id", "m1"}}));
  auto a = std::make_shared<FamilyEndpoint>(TransportFamily::anthropic, "", server.origin(), "k", client());
  EXPECT_EQ(complete_now(*a, request_of("{}")).error(), ProviderError::upstream(500, "x", "a1"));
  // Families without their own header see neither.
  auto c = std::make_shared<FamilyEndpoint>(TransportFamily::cohere, "", server.origin(), "k", client());
  EXPECT_EQ(complete_now(*c, request_of("{}")).error(), ProviderError::upstream(500, "x", std::nullopt));
  auto g = std::make_shared<FamilyEndpoint>(TransportFamily::gemini, "", server.origin(), "k", client());
  EXPECT_EQ(complete_now(*g, request_of("{}")).error(), ProviderError::upstream(500, "x", std::nullopt));
  // The stream path maps errors the same way.
  EXPECT_EQ(stream_now(*a, request_of("{}")), "error: upstream status 500: x [request-id: a1]");
}

// Usage is read with each family's own keys: input_tokens and output_tokens for anthropic,
// prompt_eval_count and eval_count for ollama.
TEST(FamilyEndpoints, BufferedUsageInTheFamilyDialect) {
  lt::LoopbackServer server(answer(200, R"({"usage":{"input_tokens":7,"output_tokens":2}})"));
  auto a = std::make_shared<FamilyEndpoint>(TransportFamily::anthropic, "", server.origin(), "k", client());
  auto got = complete_now(*a, request_of("{}"));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value().usage.tokens_in, 7u);
  EXPECT_EQ(got.value().usage.tokens_out, 2u);
  lt::LoopbackServer ollama(answer(200, R"({"prompt_eval_count":5,"eval_count":6})"));
  auto o = std::make_shared<FamilyEndpoint>(TransportFamily::ollama, "", ollama.origin(), "", client());
  got = complete_now(*o, request_of("{}"));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value().usage.tokens_in, 5u);
  EXPECT_EQ(got.value().usage.tokens_out, 6u);
}

TEST(FamilyEndpoints, ClosedPortIsATransportError) {
  // The error text names the full URL the client tried: the base plus /chat/completions.
  const auto port = lt::closed_port();
  const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/v1";
  auto e = chat(base, "k");
  EXPECT_EQ(complete_now(*e, request_of("{}")).error(),
            ProviderError::transport("error sending request for url (" + base + "/chat/completions)"));
  // A base of slashes only gives a URL the client cannot build.
  auto bad = chat("///", "k");
  const auto err = complete_now(*bad, request_of("{}")).error();
  EXPECT_EQ(err.kind(), ProviderErrorKind::Transport);
  EXPECT_EQ(err.message().rfind("builder error", 0), 0u) << err.message();
}

// Every refusal below happens before sending, which the request count of zero further down shows.
TEST(FamilyEndpoints, RefusalsSendNothing) {
  lt::LoopbackServer server(answer(200, "{}"));
  auto c = chat(server.url("/v1"), "k");
  EXPECT_EQ(complete_now(*c, request_of(R"({"messages":{}})")).error(),
            ProviderError::invalid_request("messages must be a JSON array"));
  EXPECT_EQ(stream_now(*c, request_of(R"({"messages":[{"role":"tool"}]})")),
            "error: invalid request: messages[0] with role=tool requires tool_call_id");
  // A codex endpoint refuses a complete call with kCodexStreamingOnly.
  auto codex = std::make_shared<FamilyEndpoint>(TransportFamily::responses, "codex", server.url("/v1"), "t", client());
  codex->set_codex(true);
  EXPECT_EQ(complete_now(*codex, request_of("[1]")).error(),
            ProviderError::invalid_request(std::string(msg::kCodexStreamingOnly)));
  auto plain = std::make_shared<FamilyEndpoint>(TransportFamily::responses, "openai", server.url("/v1"), "t", client());
  struct Row {
    std::string body;
    std::string_view want;
  };
  // A plain responses endpoint needs an object body. null, a number, an object or a missing input
  // give kResponsesInput, while the empty string and empty array further down are accepted.
  for (const Row& row : std::vector<Row>{{"[1]", msg::kResponsesNotObject},
                                         {R"("s")", msg::kResponsesNotObject},
                                         {R"({"input":null})", msg::kResponsesInput},
                                         {R"({"input":5})", msg::kResponsesInput},
                                         {R"({"input":{}})", msg::kResponsesInput},
                                         {R"({})", msg::kResponsesInput}}) {
    EXPECT_EQ(complete_now(*plain, request_of(row.body)).error(), ProviderError::invalid_request(std::string(row.want)));
  }
  EXPECT_EQ(server.requests(), 0u);
  // These two are sent, after the zero count was already taken.
  EXPECT_TRUE(complete_now(*plain, request_of(R"({"input":""})")).ok());
  EXPECT_TRUE(complete_now(*plain, request_of(R"({"input":[]})")).ok());
}

// Redirects stay within the origin: a same-origin one is followed, one to
// another port is handed back as the answer and the credential never leaves.
TEST(FamilyEndpoints, RedirectsOnlyWithinTheOrigin) {
  lt::LoopbackServer other(answer(200, "{}"));
  // /a redirects within the server to /b, which answers; any other target redirects to the other
  // server's port.
  lt::LoopbackServer server([&](const lt::Request& r, lt::Connection& c) {
    if (r.target == "/a/chat/completions") {
      c.write(lt::response(307, "", {{"location", "/b/chat/completions"}}));
    } else if (r.target == "/b/chat/completions") {
      c.write(lt::response(200, R"({"followed":true})"));
    } else {
      c.write(lt::response(307, "", {{"location", other.url("/chat/completions")}}));
    }
  });
  auto same = chat(server.url("/a"), "secret");
  auto got = complete_now(*same, request_of("{}"));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(json::to_json(got.value().body.root()), R"({"followed":true})");
  auto cross = chat(server.url("/c"), "secret");
  // The cross-origin 307 is returned as an upstream error, with no message because its body is
  // empty. other receiving nothing shows the secret key never went there.
  EXPECT_EQ(complete_now(*cross, request_of("{}")).error(), ProviderError::upstream(307, std::nullopt, std::nullopt));
  EXPECT_EQ(other.requests(), 0u);
}

TEST(FamilyEndpoints, CancelledCallLeavesNoTransfer) {
  lt::LoopbackServer server([](const lt::Request&, lt::Connection& c) {
    while (!c.stopping() && !c.peer_closed()) std::this_thread::sleep_for(1ms);
  });
  auto http = client();
  auto e = std::make_shared<FamilyEndpoint>(TransportFamily::chat_completions, "openai", server.url("/v1"), "k", http);
  std::promise<void> done;
  // Whatever the abandoned task hands back, nothing of the exchange stays.
  auto handle = rt::spawn(e->complete(request_of("{}")),
                          [&](rt::TaskResult<ProviderResult<WireResponse>>) { done.set_value(); });
  ASSERT_TRUE(server.wait_for_requests(1));
  // While the server holds the request, the client counts one transfer in flight.
  EXPECT_EQ(http.active_transfers(), 1u);
  handle.cancel();
  EXPECT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
  // The transfer count is polled with eventually, since it may reach zero only after the callback
  // has run.
  EXPECT_TRUE(lt::eventually([&] { return http.active_transfers() == 0; }));
  EXPECT_TRUE(server.wait_for_disconnects(5s));
}

TEST(FamilyEndpoints, DroppedStreamLeavesNoTransfer) {
  lt::LoopbackServer server([](const lt::Request&, lt::Connection& c) {
    if (!c.write(lt::chunked_head(200)) || !c.write(lt::chunk("data: 1\n\n"))) return;
    while (!c.stopping() && !c.peer_closed()) std::this_thread::sleep_for(1ms);
  });
  auto http = client();
  auto e = std::make_shared<FamilyEndpoint>(TransportFamily::ollama, "", server.origin(), "", http);
  // The coroutine returns after the first chunk, so the open stream is dropped with its body
  // unread.
  auto task = [](std::shared_ptr<FamilyEndpoint> ep) -> Task<std::string> {
    auto opened = co_await ep->stream(request_of("{}"));
    if (!opened.ok()) co_return "open failed";
    auto first = co_await opened.value()->next();
    co_return first && first->ok() ? std::string(first->value().bytes.view()) : "no chunk";
  };
  auto got = rt::block_on(task(e));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value(), "data: 1\n\n");
  // Dropping it releases the transfer and closes the connection the server kept open.
  EXPECT_TRUE(lt::eventually([&] { return http.active_transfers() == 0; }));
  EXPECT_TRUE(server.wait_for_disconnects(5s));
}

// Totals across a whole stream: the bytes of every chunk, the last final_usage seen and every
// error item's text.
struct Drained {
  std::size_t bytes = 0;
  std::optional<metering::ParsedUsage> final_usage;
  std::vector<std::string> errors;
};

// Unlike stream_now, keeps reading after an error item, so the test can count how many errors a
// stream yields.
Drained drain_stream(const WireEndpoint& e, TransportRequest r) {
  auto task = [](const WireEndpoint& ep, TransportRequest req) -> Task<Drained> {
    Drained out;
    auto opened = co_await ep.stream(std::move(req));
    if (!opened.ok()) {
      out.errors.push_back(format_provider_error(opened.error()));
      co_return out;
    }
    while (auto item = co_await opened.value()->next()) {
      if (!item->ok()) {
        out.errors.push_back(format_provider_error(item->error()));
        continue;
      }
      out.bytes += item->value().bytes.size();
      if (item->value().final_usage) out.final_usage = item->value().final_usage;
    }
    co_return out;
  };
  auto got = rt::block_on(task(e, std::move(r)));
  EXPECT_TRUE(got.ok());
  return std::move(got).value();
}

// A line longer than the observation limit passes through whole; usage on a
// later line is still observed.
TEST(FamilyEndpoints, StreamPassesAnOverlongLineAndObservesLaterUsage) {
  // The 9 MiB line is written in 256 KiB chunks, 36 of them, followed by the usage event and
  // [DONE] in one chunk.
  const std::string long_line = "data: " + std::string(9 * 1024 * 1024, 'x') + "\n\n";
  const std::string usage = "data: {\"usage\":{\"prompt_tokens\":11,\"completion_tokens\":3}}\n\ndata: [DONE]\n\n";
  lt::LoopbackServer server([&](const lt::Request&, lt::Connection& c) {
    if (!c.write(lt::chunked_head(200))) return;
    for (std::size_t at = 0; at < long_line.size(); at += 256 * 1024) {
      if (!c.write(lt::chunk(std::string_view(long_line).substr(at, 256 * 1024)))) return;
    }
    if (!c.write(lt::chunk(usage))) return;
    // kLastChunk ends the chunked body, so the stream closes normally.
    c.write(lt::kLastChunk);
  });
  auto e = chat(server.url("/v1"), "k");
  const auto got = drain_stream(*e, request_of(R"({"messages":[]})"));
  EXPECT_TRUE(got.errors.empty());
  // Every byte reaches the caller, the overlong line included.
  EXPECT_EQ(got.bytes, long_line.size() + usage.size());
  ASSERT_TRUE(got.final_usage);
  EXPECT_EQ(got.final_usage->tokens_in, 11u);
  EXPECT_EQ(got.final_usage->tokens_out, 3u);
}

TEST(FamilyEndpoints, BrokenStreamBodyEndsWithOneTransportItem) {
  lt::LoopbackServer server([](const lt::Request&, lt::Connection& c) {
    // content-length promises 100 bytes, but only a fragment follows before the connection closes,
    // so the body breaks mid-read.
    c.write("HTTP/1.1 200 OK\r\ncontent-length: 100\r\n\r\n{\"message\":");
    c.close_after();
  });
  auto e = std::make_shared<FamilyEndpoint>(TransportFamily::cohere, "", server.origin(), "k", client());
  const auto got = drain_stream(*e, request_of("{}"));
  ASSERT_EQ(got.errors.size(), 1u);
  // Only the start of the message is fixed; the text after it is not compared.
  EXPECT_EQ(got.errors[0].rfind("transport error: request or response body error", 0), 0u) << got.errors[0];
}

}  // namespace
}  // namespace korvel::transport
