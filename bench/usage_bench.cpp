// Usage parsing of recorded provider bodies: from an already read document
// (what the transports pay after reading the body), from text including the
// document read, the meter path from text (parse_response_usage), and the
// generic-value adapter that callers still holding a tree pay.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "korvel/json/document.h"
#include "korvel/json/reader.h"
#include "korvel/metering/gateway.h"
#include "korvel/metering/usage.h"
#include "support/fixtures.h"

namespace {

namespace metering = korvel::metering;

// Pairs a recorded fixture path with the provider name handed to the usage parsers; the name picks
// the parser, so one body shape can appear under different names (openai, groq).
struct Body {
  const char* path;
  const char* provider;
};

constexpr Body kBodies[] = {
    {"openai_chat/decode/body_text.response.json", "openai"},
    {"openai_chat/decode/doc_body_default_usage_details.response.json", "openai"},
    {"openai_chat/decode/body_parallel_tool_calls.response.json", "groq"},
    {"openai_responses/decode/body_cached_tokens_3072.response.json", "openai_responses"},
    {"openai_responses/decode/body_reasoning_encrypted_message.response.json", "responses"},
    {"openai_responses/decode/doc_body_function_call.response.json", "responses"},
    {"anthropic/decode/body_server_tool_code_execution.response.json", "anthropic"},
    {"anthropic/decode/body_text_sonnet45_vercel.response.json", "anthropic"},
    {"gemini/decode/body_implicit_cache_hit.response.json", "gemini"},
    {"gemini/decode/body_reasoning_gemini3pro.response.json", "gemini"},
    {"cohere/decode/body_text.response.json", "cohere"},
    {"cohere/decode/body_tool_calls.response.json", "cohere"},
    {"ollama/decode/doc_chat_body.response.json", "ollama"},
    {"ollama/decode/doc_generate_body_usage.response.json", "ollama"},
    {"ollama/stream/doc_chat_stream_final_chunk.chunk.json", "ollama"},
};

// Reads each fixture once at start-up and registers three benchmarks for it, all over the same
// text and provider.
void register_all() {
  for (const Body& body : kBodies) {
    const std::string text = korvel::test::read_file(korvel::test::fixture_path(body.path));
    // A fixture that is empty or does not read as a document is reported and skipped, so the
    // FromDocument and FromText bodies can dereference the parse result without checking it.
    if (text.empty() || !korvel::json::Document::parse(text).ok()) {
      std::fprintf(stderr, "skipping unreadable fixture %s\n", body.path);
      continue;
    }
    // Copies the provider into an owned string because the lambdas capture text and provider by
    // value and run after this loop iteration has ended.
    const std::string provider = body.provider;
    benchmark::RegisterBenchmark(("FromDocument/" + std::string(body.path)).c_str(),
                                 [text, provider](benchmark::State& state) {
                                   // The document is read once before the loop, so only
                                   // parse_builtin_usage over an already built tree is timed.
                                   const auto doc = korvel::json::Document::parse(text);
                                   for (auto _ : state) {
                                     metering::ParsedUsage u = metering::parse_builtin_usage(provider, doc->root());
                                     benchmark::DoNotOptimize(u);
                                   }
                                 });
    benchmark::RegisterBenchmark(("FromText/" + std::string(body.path)).c_str(),
                                 [text, provider](benchmark::State& state) {
                                   for (auto _ : state) {
                                     // Reading the document inside the loop adds the
                                     // text-to-document cost to each iteration, which is the gap
                                     // this case shows against FromDocument.
                                     auto doc = korvel::json::Document::parse(text);
                                     metering::ParsedUsage u = metering::parse_builtin_usage(provider, doc->root());
                                     benchmark::DoNotOptimize(u);
                                   }
                                   // Both factors are widened to int64 before multiplying; for
                                   // example 1,000,000 iterations over a 2,000-byte body gives
                                   // 2,000,000,000 bytes.
                                   state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                                                           static_cast<std::int64_t>(text.size()));
                                 });
    benchmark::RegisterBenchmark(("MeterPath/" + std::string(body.path)).c_str(),
                                 [text, provider](benchmark::State& state) {
                                   for (auto _ : state) {
                                     // Goes from text straight to usage through the meter entry
                                     // point, which does its own read of the text.
                                     auto u = metering::parse_response_usage(provider, text);
                                     benchmark::DoNotOptimize(u);
                                   }
                                   state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                                                           static_cast<std::int64_t>(text.size()));
                                 });
  }
}

}  // namespace

int main(int argc, char** argv) {
  register_all();
  benchmark::Initialize(&argc, argv);
  // Exits with status 1 before running anything when the command line holds arguments the
  // benchmark library does not recognise.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
