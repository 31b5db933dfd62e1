// The recorded provider streams of tests/fixtures, framed as they travel on
// the wire, and the split patterns every byte-stream component is fed.
#pragma once

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/json/reader.h"
#include "korvel/json/writer.h"
#include "support/fixtures.h"
#include "support/sse.h"

namespace korvel::transport::testing {

using ::korvel::test::read_fixture;

// Family folder names of tests/fixtures.
struct RecordedStream {
  std::string name;    // folder/file
  std::string family;  // openai_chat, openai_responses, anthropic, gemini, cohere, ollama
  std::string body;    // the bytes as sent on the wire
};

// One payload per line to SSE events: an "event:" line when `event_lines`
// (Anthropic, Cohere, Responses framing); Chat Completions streams end with
// "data: [DONE]" (`done`).
inline std::string frame_sse(std::string_view jsonl, bool event_lines, bool done) {
  return ::korvel::test::frame_sse(jsonl, ::korvel::test::SseFraming{.event_lines = event_lines, .done = done});
}

inline std::string compact_json(const std::string& text) {
  auto v = json::parse(text);
  std::string out;
  json::write_value(out, *v);
  return out;
}

inline std::vector<RecordedStream> recorded_streams() {
  std::vector<RecordedStream> out;
  auto raw = [&](std::string family, std::string file) {
    out.push_back({family + "/" + file, family, read_fixture(family + "/" + file)});
  };
  auto framed = [&](std::string family, std::string file, bool event_lines, bool done) {
    out.push_back({family + "/" + file, family, frame_sse(read_fixture(family + "/" + file), event_lines, done)});
  };
  raw("openai_chat", "stream/text_gpt4o.sse");
  raw("openai_chat", "stream/logprobs.sse");
  raw("openai_chat", "stream/parallel_tool_calls.sse");
  framed("openai_chat", "stream/compat_deepseek_tool_call.chunks.jsonl", false, true);
  framed("openai_chat", "stream/compat_xai_tool_call.chunks.jsonl", false, true);
  framed("openai_chat", "stream/azure_model_router_reasoning.chunks.jsonl", false, true);
  framed("openai_responses", "stream/stream_cached_tokens_3072.chunks.jsonl", true, false);
  framed("openai_responses", "stream/stream_reasoning_summary_function_calls.chunks.jsonl", true, false);
  raw("anthropic", "stream/stream_beta_structured.sse");
  raw("anthropic", "stream/stream_tool_use_sonnet45.sse");
  framed("anthropic", "stream/stream_prompt_cache_code_execution.chunks.jsonl", true, false);
  framed("anthropic", "stream/stream_thinking_sonnet45.chunks.jsonl", true, false);
  raw("gemini", "stream/stream_text_short_crlf.sse");
  raw("gemini", "stream/stream_thinking_thought_summary.sse");
  raw("gemini", "stream/stream_error_mid_stream.sse");
  framed("gemini", "stream/stream_text_gemini3pro.chunks.jsonl", false, false);
  framed("cohere", "stream/stream_text.chunks.jsonl", true, false);
  framed("cohere", "stream/stream_tool_calls.chunks.jsonl", true, false);
  out.push_back({"ollama/doc_chat_stream (tool call, final chunk)", "ollama",
                 compact_json(read_fixture("ollama/stream/doc_chat_stream_tool_call_chunk.chunk.json")) + "\n" +
                     compact_json(read_fixture("ollama/stream/doc_chat_stream_final_chunk.chunk.json")) + "\n"});
  raw("ollama", "stream/ollama_midstream_error.ndjson");
  return out;
}

// The step between split offsets: every offset in plain builds; a sample
// under sanitizers (override with KORVEL_SPLIT_STRIDE).
inline std::size_t split_stride() {
  if (const char* s = std::getenv("KORVEL_SPLIT_STRIDE")) return std::max<std::size_t>(1, std::strtoul(s, nullptr, 10));
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return 17;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  return 17;
#else
  return 1;
#endif
#else
  return 1;
#endif
}

// The body as two chunks split at `at`.
inline std::vector<std::string> split_at(std::string_view body, std::size_t at) {
  return {std::string(body.substr(0, at)), std::string(body.substr(at))};
}

inline std::vector<std::string> one_byte_chunks(std::string_view body) {
  std::vector<std::string> out;
  for (char c : body) out.emplace_back(1, c);
  return out;
}

}  // namespace korvel::transport::testing
