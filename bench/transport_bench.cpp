// The observed stream path of a streamed provider call over the recorded
// streams, side by side with only reading the same payloads with the generic
// JSON reader.
//
// StreamPath: the body in 512-byte chunks (shared buffers) through the
// family's UsageObserver (line splitting, the usage pre-test, SSE data
// payloads and the usage scan of the lines that mention usage) and the
// cache-observation tap's record_cache_observation: everything the transport
// adds to a streamed call.
// JsonOnly: json::parse of each payload of the same stream, nothing else.
// Target: StreamPath / JsonOnly <= 1.5.
// DocumentOnly: json::Document::parse of each payload, nothing else (the
// read the scanners and decoders do).
// WithDecoderReads (for scale): StreamPath plus a decoder-side line splitter
// that reads every payload with parse_sse_data_document (one JSON document
// per line for Ollama), as a family stream decoder does.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "korvel/base/strings.h"
#include "korvel/json/document.h"
#include "korvel/json/reader.h"
#include "korvel/transport/cache_observation.h"
#include "korvel/transport/linesplit.h"
#include "korvel/transport/usage_observer.h"
#include "support/fixtures.h"
#include "support/sse.h"

namespace {

namespace t = korvel::transport;
using korvel::json::Value;

struct Recorded {
  const char* path;
  t::StreamFamily family;
  bool framed;  // one payload per line: framed as SSE here
  bool done;    // framed Chat Completions streams end with data: [DONE]
};

constexpr Recorded kStreams[] = {
    {"openai_chat/stream/text_gpt4o.sse", t::StreamFamily::chat_completions, false, false},
    {"openai_chat/stream/logprobs.sse", t::StreamFamily::chat_completions, false, false},
    {"openai_chat/stream/compat_deepseek_tool_call.chunks.jsonl", t::StreamFamily::chat_completions, true, true},
    {"openai_responses/stream/stream_cached_tokens_3072.chunks.jsonl", t::StreamFamily::responses, true, false},
    {"openai_responses/stream/stream_reasoning_summary_function_calls.chunks.jsonl", t::StreamFamily::responses, true,
     false},
    {"anthropic/stream/stream_prompt_cache_code_execution.chunks.jsonl", t::StreamFamily::anthropic, true, false},
    {"anthropic/stream/stream_tool_use_sonnet45.sse", t::StreamFamily::anthropic, false, false},
    {"gemini/stream/stream_thinking_thought_summary.sse", t::StreamFamily::gemini, false, false},
    {"gemini/stream/stream_text_gemini3pro.chunks.jsonl", t::StreamFamily::gemini, true, false},
    {"cohere/stream/stream_tool_calls.chunks.jsonl", t::StreamFamily::cohere, true, false},
    {"ollama/stream/ollama_midstream_error.ndjson", t::StreamFamily::ollama, false, false},
};

// The JSON payloads of a body: SSE data payloads, or NDJSON lines.
std::vector<std::string> payloads(const std::string& body, bool ndjson) {
  std::vector<std::string> out;
  std::istringstream in(body);
  std::string line;
  while (std::getline(in, line)) {
    std::string_view text = korvel::trim_unicode_whitespace(line);
    if (!ndjson) {
      if (!text.starts_with("data:")) continue;
      text = korvel::trim_unicode_whitespace(text.substr(5));
      if (text == "[DONE]") continue;
    }
    if (!text.empty() && korvel::json::parse(text).ok()) out.emplace_back(text);
  }
  return out;
}

std::vector<t::SharedBytes> chunks_of(const std::string& body, std::size_t size) {
  std::vector<t::SharedBytes> out;
  for (std::size_t at = 0; at < body.size(); at += size) out.emplace_back(body.substr(at, size));
  return out;
}

void stream_path(benchmark::State& state, const std::vector<t::SharedBytes>& chunks, t::StreamFamily family,
                 std::size_t bytes, bool decoder_reads) {
  const bool ndjson = family == t::StreamFamily::ollama;
  for (auto _ : state) {
    t::UsageObserver observer(family);
    t::CacheObservation cell;
    t::LineSplitter decoder_lines;
    std::size_t values = 0;
    auto read_line = [&](std::string_view line) {
      if (ndjson) {
        auto v = korvel::json::Document::parse(korvel::trim_unicode_whitespace(line));
        values += v.ok();
      } else {
        values += t::parse_sse_data_document(line).has_value();
      }
    };
    for (const auto& chunk : chunks) {
      const t::ByteStreamItem item(observer.on_chunk(chunk));
      t::record_cache_observation(cell, item);
      if (!decoder_reads) continue;
      decoder_lines.append(item.value().bytes.view());
      while (auto line = decoder_lines.next_line()) read_line(*line);
    }
    if (auto end = observer.on_end()) {
      const t::ByteStreamItem item(std::move(*end));
      t::record_cache_observation(cell, item);
      benchmark::DoNotOptimize(item);
    }
    if (decoder_reads && !decoder_lines.unterminated().empty()) read_line(decoder_lines.unterminated());
    benchmark::DoNotOptimize(values);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void json_only(benchmark::State& state, const std::vector<std::string>& texts, std::size_t bytes) {
  for (auto _ : state) {
    std::size_t values = 0;
    for (const auto& text : texts) {
      auto v = korvel::json::parse(text);
      values += v.ok();
      benchmark::DoNotOptimize(v);
    }
    benchmark::DoNotOptimize(values);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void document_only(benchmark::State& state, const std::vector<std::string>& texts, std::size_t bytes) {
  for (auto _ : state) {
    std::size_t values = 0;
    for (const auto& text : texts) {
      auto v = korvel::json::Document::parse(text);
      values += v.ok();
      benchmark::DoNotOptimize(v);
    }
    benchmark::DoNotOptimize(values);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void register_all() {
  static std::vector<std::vector<t::SharedBytes>> all_chunks;
  static std::vector<std::vector<std::string>> all_payloads;
  all_chunks.reserve(std::size(kStreams));
  all_payloads.reserve(std::size(kStreams));
  for (const Recorded& rec : kStreams) {
    std::string body = korvel::test::read_file(korvel::test::fixture_path(rec.path));
    if (body.empty()) {
      std::fprintf(stderr, "skipping unreadable fixture %s\n", rec.path);
      continue;
    }
    if (rec.framed) body = korvel::test::frame_sse(body, {.done = rec.done});
    all_chunks.push_back(chunks_of(body, 512));
    all_payloads.push_back(payloads(body, rec.family == t::StreamFamily::ollama));
    const auto& chunks = all_chunks.back();
    const auto& texts = all_payloads.back();
    const std::size_t size = body.size();
    const t::StreamFamily family = rec.family;
    benchmark::RegisterBenchmark((std::string("StreamPath/") + rec.path).c_str(),
                                 [&chunks, family, size](benchmark::State& s) { stream_path(s, chunks, family, size, false); });
    benchmark::RegisterBenchmark((std::string("JsonOnly/") + rec.path).c_str(),
                                 [&texts, size](benchmark::State& s) { json_only(s, texts, size); });
    benchmark::RegisterBenchmark((std::string("DocumentOnly/") + rec.path).c_str(),
                                 [&texts, size](benchmark::State& s) { document_only(s, texts, size); });
    benchmark::RegisterBenchmark((std::string("WithDecoderReads/") + rec.path).c_str(),
                                 [&chunks, family, size](benchmark::State& s) { stream_path(s, chunks, family, size, true); });
  }
}

}  // namespace

int main(int argc, char** argv) {
  register_all();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
