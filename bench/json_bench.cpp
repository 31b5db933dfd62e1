// Generic JSON reader and writer throughput on representative documents (a
// chat request with long messages, a provider response body, a request
// carrying a base64 image), side by side with simdjson's DOM parser.
//
//   build/<dir>/bench/json_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <string>

#include "korvel/json/reader.h"
#include "korvel/json/writer.h"

#ifdef KORVEL_HAVE_SIMDJSON
#include <simdjson.h>
#endif

namespace {

std::string lorem(std::size_t n, std::uint32_t seed) {
  static constexpr std::string_view kWords[] = {"the", "model", "returned", "a", "tool", "call", "with",
                                                "arguments", "for", "weather", "in", "Paris", "and", "then",
                                                "summarised", "it", "\"quoted\"", "line\nbreak", "caf\xC3\xA9"};
  std::string out;
  out.reserve(n + 16);
  while (out.size() < n) {
    seed = seed * 1664525u + 1013904223u;
    out += kWords[(seed >> 16) % std::size(kWords)];
    out += ' ';
  }
  out.resize(n);
  // Do not cut a multi-byte character in half.
  while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0) == 0x80) out.pop_back();
  if (!out.empty() && static_cast<unsigned char>(out.back()) >= 0xC0) out.pop_back();
  return out;
}

std::string escaped(std::string_view s) {
  std::string out;
  korvel::json::write_string(out, s);
  return out;
}

// A multi-turn chat request with tools, about `size` bytes.
std::string chat_request(std::size_t size) {
  std::string doc = R"({"schema_version":"1","model":"gpt-4o","temperature":0.7,"max_output_tokens":1024,)"
                    R"("tools":[{"name":"get_weather","description":"Look up the weather","parameters":)"
                    R"({"type":"object","properties":{"city":{"type":"string"},"unit":{"enum":["c","f"]}},"required":["city"]}}],)"
                    R"("messages":[{"role":"system","content":"You are helpful."})";
  std::uint32_t turn = 0;
  while (doc.size() < size) {
    const std::size_t len = std::min<std::size_t>(size / 8 + 40, 4000);
    doc += R"(,{"role":"user","content":)" + escaped(lorem(len, turn)) + "}";
    doc += R"(,{"role":"assistant","content":[{"type":"text","text":)" + escaped(lorem(len / 2, turn + 7)) +
           R"(}],"tool_calls":[{"id":"call_)" + std::to_string(turn) +
           R"(","name":"get_weather","arguments":{"city":"Paris","unit":"c"}}]})";
    doc += R"(,{"role":"tool","tool_call_id":"call_)" + std::to_string(turn) + R"(","content":"18 degrees, 0.25 rain"})";
    ++turn;
  }
  doc += "]}";
  return doc;
}

// A Chat Completions style response body with many choices and logprobs.
std::string response_body(std::size_t size) {
  std::string doc = R"({"id":"chatcmpl-abc123","object":"chat.completion","created":1733000000,"model":"gpt-4o-2024-08-06","choices":[)";
  std::uint32_t i = 0;
  while (doc.size() < size) {
    if (i) doc += ',';
    doc += R"({"index":)" + std::to_string(i) + R"(,"message":{"role":"assistant","content":)" +
           escaped(lorem(300, i)) + R"(,"refusal":null},"logprobs":{"content":[)";
    for (int t = 0; t < 8; ++t) {
      if (t) doc += ',';
      doc += R"({"token":"tok","logprob":-0.)" + std::to_string(1000 + t * 37 + i) + R"(,"bytes":[116,111,107]})";
    }
    doc += R"(]},"finish_reason":"stop"})";
    ++i;
  }
  doc += R"(],"usage":{"prompt_tokens":1200,"completion_tokens":800,"total_tokens":2000,)"
         R"("prompt_tokens_details":{"cached_tokens":1024},"completion_tokens_details":{"reasoning_tokens":0}}})";
  return doc;
}

// A request carrying a base64 image.
std::string image_request(std::size_t size) {
  std::string b64;
  b64.reserve(size);
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::uint32_t seed = 1;
  while (b64.size() + 200 < size) {
    seed = seed * 1664525u + 1013904223u;
    b64 += kAlphabet[(seed >> 20) & 63];
  }
  return R"({"model":"gpt-4o","messages":[{"role":"user","content":[{"type":"text","text":"What is in this image?"},)"
         R"({"type":"image","media_type":"image/png","data":")" + b64 + R"("}]}]})";
}

const std::string& document(int kind, std::size_t size) {
  static std::map<std::pair<int, std::size_t>, std::string> cache;
  auto& doc = cache[{kind, size}];
  if (doc.empty()) doc = kind == 0 ? chat_request(size) : kind == 1 ? response_body(size) : image_request(size);
  return doc;
}

constexpr const char* kKindNames[] = {"chat_request", "response_body", "image_request"};

void set_label(benchmark::State& state, const std::string& doc, int kind) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
  state.SetLabel(std::string(kKindNames[kind]) + " " + std::to_string(doc.size() / 1024) + " KiB");
}

void BM_KorvelRead(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  const std::string& doc = document(kind, static_cast<std::size_t>(state.range(1)));
  for (auto _ : state) {
    auto value = korvel::json::parse(doc);
    if (!value.ok()) state.SkipWithError(value.error().to_string().c_str());
    benchmark::DoNotOptimize(value);
  }
  set_label(state, doc, kind);
}

void BM_KorvelWrite(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  const std::string& doc = document(kind, static_cast<std::size_t>(state.range(1)));
  const korvel::json::Value value = korvel::json::parse(doc).value();
  std::size_t written = 0;
  for (auto _ : state) {
    std::string out = korvel::json::to_json(value);
    written = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * written));
  state.SetLabel(std::string(kKindNames[kind]) + " " + std::to_string(written / 1024) + " KiB written");
}

#ifdef KORVEL_HAVE_SIMDJSON
void BM_SimdjsonDom(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  const std::string& doc = document(kind, static_cast<std::size_t>(state.range(1)));
  simdjson::dom::parser parser;
  const simdjson::padded_string padded(doc);
  for (auto _ : state) {
    simdjson::dom::element root;
    if (parser.parse(padded).get(root)) state.SkipWithError("simdjson failed");
    benchmark::DoNotOptimize(root);
  }
  set_label(state, doc, kind);
}
#endif

void sizes(benchmark::internal::Benchmark* b) {
  for (int kind : {0, 1})
    for (std::int64_t size : {1 << 10, 100 << 10, 5 << 20}) b->Args({kind, size});
  b->Args({2, 5 << 20});
}

}  // namespace

BENCHMARK(BM_KorvelRead)->Apply(sizes);
#ifdef KORVEL_HAVE_SIMDJSON
BENCHMARK(BM_SimdjsonDom)->Apply(sizes);
#endif
BENCHMARK(BM_KorvelWrite)->Apply(sizes);

BENCHMARK_MAIN();
