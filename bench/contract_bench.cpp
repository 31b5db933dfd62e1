// Typed chat-request reading (and validation) against the generic JSON
// reader on the same text: a 1 KB request, a 100 KB multi-turn conversation
// with tools, and a 5 MB request carrying a base64 image.
//
//   build/<dir>/bench/contract_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "korvel/contract/reader.h"
#include "korvel/contract/validate.h"
#include "korvel/json/reader.h"
#include "korvel/json/writer.h"

namespace {

std::string lorem(std::size_t n, std::uint32_t seed) {
  static constexpr std::string_view kWords[] = {"the", "model", "returned", "a", "tool", "call", "with",
                                                "arguments", "for", "weather", "in", "Paris", "and", "then",
                                                "summarised", "it", "\"quoted\"", "line\nbreak", "caf\xC3\xA9"};
  std::string out;
  while (out.size() < n) {
    seed = seed * 1664525u + 1013904223u;
    out += kWords[(seed >> 16) % std::size(kWords)];
    out += ' ';
  }
  out.resize(n);
  while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0) == 0x80) out.pop_back();
  if (!out.empty() && static_cast<unsigned char>(out.back()) >= 0xC0) out.pop_back();
  return out;
}

std::string quoted(std::string_view s) {
  std::string out;
  korvel::json::write_string(out, s);
  return out;
}

constexpr std::string_view kHead =
    R"({"schema_version":"1","model":"gpt-4o","temperature":0.7,"max_output_tokens":1024,)"
    R"("tools":[{"name":"get_weather","description":"Look up the weather","parameters":)"
    R"({"type":"object","properties":{"city":{"type":"string"},"unit":{"enum":["c","f"]}},"required":["city"]}}],)"
    R"("tool_choice":"auto","metadata":{"session_id":"s-1","run_id":"r-9"},)"
    R"("messages":[{"role":"system","content":"You are helpful."})";

// Turns of user text, assistant text plus a tool call, and the tool's answer,
// until the request is about `size` bytes.
std::string conversation(std::size_t size, std::size_t text_len) {
  std::string doc(kHead);
  for (std::uint32_t turn = 0; doc.size() + 2 < size; ++turn) {
    const std::string id = "call_" + std::to_string(turn);
    doc += R"(,{"role":"user","content":)" + quoted(lorem(text_len, turn)) + "}";
    doc += R"(,{"role":"assistant","content":[{"type":"text","text":)" + quoted(lorem(text_len / 2, turn + 7)) +
           R"(}],"tool_calls":[{"id":")" + id + R"(","name":"get_weather","arguments":"{\"city\":\"Paris\"}"}]})";
    doc += R"(,{"role":"tool","tool_call_id":")" + id + R"(","content":"18 degrees, 0.25 rain"})";
  }
  return doc + "]}";
}

std::string image_request(std::size_t size) {
  static constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string data;
  data.reserve(size);
  std::uint32_t seed = 7;
  while (data.size() < size) {
    seed = seed * 1664525u + 1013904223u;
    data.push_back(kB64[(seed >> 20) & 63]);
  }
  return std::string(kHead) + R"(,{"role":"user","content":[{"type":"text","text":"What is in this picture?"},)" +
         R"({"type":"image_url","image_url":"data:image/png;base64,)" + data + R"(","detail":"high"}]}]})";
}

const std::string& document(std::int64_t which) {
  static const std::string small = conversation(1024, 60);
  static const std::string medium = conversation(100 * 1024, 600);
  static const std::string large = image_request(5 * 1024 * 1024);
  return which == 0 ? small : which == 1 ? medium : large;
}

void label(benchmark::State& state, const std::string& doc) {
  static constexpr const char* kNames[] = {"1KB", "100KB", "5MB"};
  state.SetLabel(kNames[state.range(0)]);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}

void BM_TypedRead(benchmark::State& state) {
  const std::string& doc = document(state.range(0));
  for (auto _ : state) {
    auto request = korvel::contract::read_chat_request_json(doc);
    if (!request.ok()) std::abort();
    benchmark::DoNotOptimize(request);
  }
  label(state, doc);
}

void BM_TypedReadValidate(benchmark::State& state) {
  const std::string& doc = document(state.range(0));
  for (auto _ : state) {
    auto request = korvel::contract::read_chat_request_json(doc);
    if (!request.ok() || !korvel::contract::validate_chat_request(*request).ok()) std::abort();
    benchmark::DoNotOptimize(request);
  }
  label(state, doc);
}

void BM_GenericParse(benchmark::State& state) {
  const std::string& doc = document(state.range(0));
  for (auto _ : state) {
    auto value = korvel::json::parse(doc);
    if (!value.ok()) std::abort();
    benchmark::DoNotOptimize(value);
  }
  label(state, doc);
}

BENCHMARK(BM_TypedRead)->DenseRange(0, 2);
BENCHMARK(BM_TypedReadValidate)->DenseRange(0, 2);
BENCHMARK(BM_GenericParse)->DenseRange(0, 2);

}  // namespace

BENCHMARK_MAIN();
