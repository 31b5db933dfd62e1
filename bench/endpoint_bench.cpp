// One buffered Chat Completions call through the resilient endpoint (the
// layer a provider handle uses: breaker, deadline race, header merge, body
// edits and checks, JSON and usage reading) side by side with the bare HTTP
// client sending the same request and reading the answer, against a local
// keep-alive server started here. Target: the endpoint layer adds at most
// 10% to the bare client's time per call. Also shown: the bare client plus a
// JSON parse of the answer, and the layer's CPU work without I/O.
//
// A plain main that prints its figures. Both loops run in one task, in
// alternating rounds on one worker thread; the ratio is the median of the
// rounds, so other load on the machine hits both alike.
// Options: --requests N   calls per loop per round (default 5000)
//          --rounds N     rounds (default 7)

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "korvel/json/reader.h"
#include "bench_server.h"
#include "korvel/runtime/http.h"
#include "korvel/runtime/runtime.h"
#include "korvel/json/writer.h"
#include "korvel/metering/usage.h"
#include "korvel/transport/body_edits.h"
#include "korvel/transport/chat_messages.h"
#include "korvel/transport/endpoints.h"
#include "korvel/transport/headers.h"
#include "korvel/transport/resilience.h"

namespace {

using Clock = std::chrono::steady_clock;
using korvel::rt::Task;
namespace http = korvel::http;
namespace tr = korvel::transport;

constexpr std::string_view kBody =
    R"({"messages":[{"content":"What is the weather in Paris today?","role":"user"}],"model":"bench-model"})";
// The bytes the endpoint sends for kBody: "stream": false added in order.
constexpr std::string_view kSentBody =
    R"({"messages":[{"content":"What is the weather in Paris today?","role":"user"}],"model":"bench-model","stream":false})";
constexpr std::string_view kAnswer =
    R"({"id":"chatcmpl-1","object":"chat.completion","created":1700000000,"model":"bench-model",)"
    R"("choices":[{"index":0,"message":{"role":"assistant","content":"Sunny, 21 degrees."},"finish_reason":"stop"}],)"
    R"("usage":{"prompt_tokens":18,"completion_tokens":6,"total_tokens":24,)"
    R"("prompt_tokens_details":{"cached_tokens":0}}})";

std::string reply() {
  return "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: " + std::to_string(kAnswer.size()) +
         "\r\n\r\n" + std::string(kAnswer);
}
const std::string kReply = reply();

using korvel::bench::BenchServer;

// ---------------------------------------------------------------------------
// The two loops

Task<int> bare_once(http::HttpClient client, std::string url) {
  http::HttpRequest request("POST", url);
  request.bearer_auth("bench").json(std::string(kSentBody));
  auto response = co_await client.send(std::move(request));
  if (!response.ok() || response.value().status() != 200) co_return 1;
  auto body = co_await response.value().bytes();
  co_return (!body.ok() || body.value().size() != kAnswer.size()) ? 1 : 0;
}

// The bare client plus parsing the answer as JSON, which any caller of a
// buffered call does.
Task<int> bare_parsed_once(http::HttpClient client, std::string url) {
  http::HttpRequest request("POST", url);
  request.bearer_auth("bench").json(std::string(kSentBody));
  auto response = co_await client.send(std::move(request));
  if (!response.ok() || response.value().status() != 200) co_return 1;
  auto body = co_await response.value().bytes();
  if (!body.ok()) co_return 1;
  co_return korvel::json::parse(body.value()).ok() ? 0 : 1;
}

Task<int> endpoint_once(const tr::ResilientEndpoint& endpoint, const korvel::json::Value& body) {
  tr::TransportRequest request;
  request.model = "bench-model";
  request.body = body;
  auto got = co_await endpoint.complete(std::move(request));
  co_return (!got.ok() || got.value().usage.tokens_in != 18) ? 1 : 0;
}

struct Round {
  double bare_us = 0;
  double parsed_us = 0;
  double endpoint_us = 0;
};

struct Run {
  int errors = 0;
  std::vector<Round> rounds;
};

Task<Run> compare(http::HttpClient client, std::shared_ptr<tr::ResilientEndpoint> endpoint, std::string base,
                  int rounds, int per_round) {
  Run run;
  const std::string url = base + "/chat/completions";
  const korvel::json::Value body = korvel::json::parse(kBody).value();
  for (int i = 0; i < 500; ++i) {
    run.errors += co_await bare_once(client, url);
    run.errors += co_await endpoint_once(*endpoint, body);
  }
  for (int r = 0; r < rounds; ++r) {
    Round round;
    auto begin = Clock::now();
    for (int i = 0; i < per_round; ++i) run.errors += co_await bare_once(client, url);
    round.bare_us = std::chrono::duration<double, std::micro>(Clock::now() - begin).count() / per_round;
    begin = Clock::now();
    for (int i = 0; i < per_round; ++i) run.errors += co_await bare_parsed_once(client, url);
    round.parsed_us = std::chrono::duration<double, std::micro>(Clock::now() - begin).count() / per_round;
    begin = Clock::now();
    for (int i = 0; i < per_round; ++i) run.errors += co_await endpoint_once(*endpoint, body);
    round.endpoint_us = std::chrono::duration<double, std::micro>(Clock::now() - begin).count() / per_round;
    run.rounds.push_back(round);
  }
  co_return run;
}

// The CPU work of the endpoint layer alone, without I/O: the request copy,
// header merge, message check, body edit and serialisation, and reading the
// answer's JSON and usage.
double layer_cpu_us(int n) {
  const korvel::json::Value body = korvel::json::parse(kBody).value();
  http::HeaderMap none;
  std::size_t sink = 0;
  const auto begin = Clock::now();
  for (int i = 0; i < n; ++i) {
    tr::TransportRequest request;
    request.model = "bench-model";
    request.body = body;
    tr::TransportRequest copy = request;
    auto headers = tr::merge_wire_headers(none, copy.wire_headers);
    if (!tr::validate_chat_messages_json(copy.body).ok()) return -1;
    tr::set_stream_member(copy.body, false);
    std::string text = korvel::json::to_json(copy.body);
    http::HttpRequest out("POST", "http://127.0.0.1:1/v1/chat/completions");
    out.headers(headers);
    out.bearer_auth("bench");
    out.json(std::move(text));
    auto answer = korvel::json::Document::parse(kAnswer);
    auto usage = korvel::metering::parse_usage_for_dialect(korvel::metering::UsageDialect::chat_completions,
                                                           answer->root());
    sink += usage.usage ? usage.usage->tokens_in : 0;
  }
  const double us = std::chrono::duration<double, std::micro>(Clock::now() - begin).count() / n;
  return sink == 0 ? -1 : us;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int per_round = 5000;
  int rounds = 7;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--requests") == 0) per_round = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
  }
  BenchServer server(2, kReply);
  std::string base = server.url();
  base.resize(base.size() - std::string_view("/chat/completions").size());
  auto bare_client = http::HttpClient::build().value();
  auto endpoint_client = tr::build_endpoint_client().value();
  auto inner = std::make_shared<tr::FamilyEndpoint>(tr::TransportFamily::chat_completions, "openai", base, "bench", endpoint_client);
  auto endpoint = std::make_shared<tr::ResilientEndpoint>(inner, std::make_shared<tr::CircuitBreaker>(),
                                                          tr::ResilienceSettings{});
  auto result = korvel::rt::block_on(compare(bare_client, endpoint, base, rounds, per_round));
  if (!result.ok()) {
    std::fprintf(stderr, "benchmark task failed\n");
    return 1;
  }
  const Run& run = result.value();
  std::vector<double> bare, parsed, through, ratio, parsed_ratio;
  for (const auto& r : run.rounds) {
    bare.push_back(r.bare_us);
    parsed.push_back(r.parsed_us);
    through.push_back(r.endpoint_us);
    ratio.push_back(r.endpoint_us / r.bare_us);
    parsed_ratio.push_back(r.endpoint_us / r.parsed_us);
  }
  std::printf("buffered Chat Completions call, %d rounds x %d calls, keep-alive local server\n", rounds, per_round);
  std::printf("  bare HTTP client     median %.1f us/call (min %.1f, max %.1f)\n", median(bare),
              *std::min_element(bare.begin(), bare.end()), *std::max_element(bare.begin(), bare.end()));
  std::printf("  bare + JSON parse     median %.1f us/call\n", median(parsed));
  std::printf("  resilient endpoint   median %.1f us/call (min %.1f, max %.1f)\n", median(through),
              *std::min_element(through.begin(), through.end()), *std::max_element(through.begin(), through.end()));
  std::printf("  endpoint / bare      median %.3f (min %.3f, max %.3f); target <= 1.10\n", median(ratio),
              *std::min_element(ratio.begin(), ratio.end()), *std::max_element(ratio.begin(), ratio.end()));
  std::printf("  endpoint / (bare + parse) median %.3f\n", median(parsed_ratio));
  std::printf("  endpoint layer CPU work without I/O: %.2f us/call\n", layer_cpu_us(20000));
  std::printf("  errors %d, server connections %zu\n", run.errors, server.connections());
  return run.errors == 0 ? 0 : 1;
}
