// The decoders of every built family against a bare parse
// of the same bytes.
//
// Buffered: parse + usage + decode_chat_response into the contract record
// (and, separately, also writing the response JSON, which repeats the whole
// native body under extensions.openai: into a kept buffer, and as the bridge
// writes it, from the body's document as a new text), next to json::parse
// of the body. Streams: the stream decoder over the
// recorded body in 4 KiB chunks, writing every event as JSON, next to
// json::parse of every "data:" payload (every line for Ollama's NDJSON) of
// the same body. Target: decoding (plus event writing for streams) within 2x
// of the bare parse. The Responses streams also run through the Codex fold
// (decode, fold into one response, write it).
#include <benchmark/benchmark.h>

#include <asio/io_context.hpp>

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/codecs/anthropic.h"
#include "korvel/codecs/chat_completions.h"
#include "korvel/codecs/cohere.h"
#include "korvel/codecs/gemini.h"
#include "korvel/codecs/ollama.h"
#include "korvel/codecs/responses.h"
#include "korvel/codecs/responses_fold.h"
#include "korvel/contract/response.h"
#include "korvel/contract/stream_event.h"
#include "korvel/json/document.h"
#include "korvel/json/reader.h"
#include "korvel/metering/usage.h"
#include "korvel/transport/usage_observer.h"
#include "support/drain.h"
#include "support/fixtures.h"
#include "support/replay.h"
#include "support/sse.h"

namespace {

namespace tr = korvel::transport;

// A fixture's bytes; empty when it cannot be read (the benchmark is skipped).
std::string fixture(std::string_view path) { return korvel::test::read_file(korvel::test::fixture_path(path)); }

// A 1,000-event stream in OpenAI's chunk shape: 998 content deltas, the
// finish payload, the usage payload, [DONE].
std::string generated_stream() {
  std::string out;
  const std::string head =
      R"(data: {"id":"chatcmpl-BENCH0000000000000000000000","object":"chat.completion.chunk","created":1727346168,)"
      R"("model":"gpt-4o-2024-08-06","system_fingerprint":"fp_5050236cbd","choices":[{"index":0,"delta":{)";
  out += head + R"("role":"assistant","content":""},"logprobs":null,"finish_reason":null}]})" + "\n\n";
  for (int i = 1; i < 998; ++i) {
    out += head + R"("content":" token)" + std::to_string(i) + R"("},"logprobs":null,"finish_reason":null}]})" + "\n\n";
  }
  out += head + R"(},"logprobs":null,"finish_reason":"stop"}]})" + "\n\n";
  out += R"(data: {"id":"chatcmpl-BENCH0000000000000000000000","object":"chat.completion.chunk","created":1727346168,)"
         R"("model":"gpt-4o-2024-08-06","system_fingerprint":"fp_5050236cbd","choices":[],"usage":{"prompt_tokens":14,)"
         R"("completion_tokens":998,"total_tokens":1012,"completion_tokens_details":{"reasoning_tokens":0}}})"
         "\n\ndata: [DONE]\n\n";
  return out;
}

// The "data:" payloads of a stream body, as the bare parse reads them.
std::vector<std::string_view> payloads(std::string_view body) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start < body.size()) {
    std::size_t end = body.find('\n', start);
    if (end == std::string_view::npos) end = body.size();
    std::string_view line = body.substr(start, end - start);
    if (line.starts_with("data: ") && line != "data: [DONE]" && line != "data: [DONE]\r") {
      out.push_back(line.substr(6));
    }
    start = end + 1;
  }
  return out;
}

std::vector<tr::ByteStreamItem> chunks_of(std::string_view body) {
  std::vector<tr::ByteStreamItem> chunks;
  for (std::size_t at = 0; at < body.size(); at += 4096) {
    tr::ObservedChunk chunk;
    chunk.bytes = tr::SharedBytes(std::string(body.substr(at, 4096)));
    chunks.emplace_back(std::move(chunk));
  }
  return chunks;
}

// A family's buffered decoder.
using BodyDecoder = tr::ProviderResult<korvel::contract::ChatResponseV1> (*)(
    korvel::json::Element, const korvel::metering::ParsedUsage&, std::string_view, bool);

// A buffered body as the transport and the backend take it: read into a
// document, the family's usage read from it, then decoded (and written).
// Next to it, the bare reads of the same text: into the generic tree (the
// reference the ratios are given against) and into a document.
void register_body(const std::string& path, const char* provider, BodyDecoder decode) {
  const std::string text = fixture(path);
  if (text.empty() || !korvel::json::parse(text).ok()) {
    std::fprintf(stderr, "skipping unreadable fixture %s\n", path.c_str());
    return;
  }
  benchmark::RegisterBenchmark(("ResponseBareParse/" + path).c_str(), [text](benchmark::State& state) {
    for (auto _ : state) {
      auto v = korvel::json::parse(text);
      benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  });
  benchmark::RegisterBenchmark(("ResponseBareDocument/" + path).c_str(), [text](benchmark::State& state) {
    for (auto _ : state) {
      auto doc = korvel::json::Document::parse(text);
      benchmark::DoNotOptimize(doc);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  });
  // The body's usage read, then the decoder, as a buffered call runs them.
  const auto decode_body = [provider, decode](const korvel::json::Document& body, bool include_native) {
    const auto usage = korvel::metering::parse_builtin_usage(provider, body.root());
    return decode(body.root(), usage, "bench-model", include_native);
  };
  const auto decoded = [text, decode_body] { return decode_body(*korvel::json::Document::parse(text), true); };
  benchmark::RegisterBenchmark(("ResponseDecode/" + path).c_str(), [text, decoded](benchmark::State& state) {
    for (auto _ : state) {
      auto response = decoded();
      benchmark::DoNotOptimize(response);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  });
  // A call that asked for no native response: the body is not copied.
  benchmark::RegisterBenchmark(("ResponseDecodeWithoutNative/" + path).c_str(),
                               [text, decode_body](benchmark::State& state) {
    for (auto _ : state) {
      auto response = decode_body(*korvel::json::Document::parse(text), false);
      benchmark::DoNotOptimize(response);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  });
  benchmark::RegisterBenchmark(("ResponseDecodeAndWrite/" + path).c_str(), [text, decoded](benchmark::State& state) {
    std::string out;
    for (auto _ : state) {
      auto response = decoded();
      out.clear();
      korvel::contract::write_chat_response_json(out, *response);
      benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  });
  // The buffered call's result as the bridge takes it: decoded without the
  // copy of the body, then written as a new document with the body written
  // from its document.
  benchmark::RegisterBenchmark(("ResponseDecodeAndNewText/" + path).c_str(),
                               [text, provider, decode_body](benchmark::State& state) {
    for (auto _ : state) {
      auto body = korvel::json::Document::parse(text);
      auto response = decode_body(*body, false);
      std::string out = korvel::contract::chat_response_json(*response, {provider, body->root()});
      benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  });
}

// --- Streams of Chat Completions, Anthropic, Ollama, Gemini and Cohere --------
// They go through the family's usage observer first, outside the
// timed region, as the transport hands them over: some decoders read usage
// only from its snapshots.

using DecoderConstructor = tr::EventStream (*)(tr::ByteStream, std::string);

// Every non-empty line: the documents of an NDJSON body.
std::vector<std::string_view> ndjson_lines(std::string_view body) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start < body.size()) {
    std::size_t end = body.find('\n', start);
    if (end == std::string_view::npos) end = body.size();
    if (end > start) out.push_back(body.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The body in 4 KiB chunks through the family's usage observer.
std::vector<tr::ByteStreamItem> observed_chunks_of(std::string_view body, tr::StreamFamily family) {
  return korvel::test::observe_chunks(family, body, korvel::test::stride_cuts(body.size(), 4096));
}

// Each iteration drains a fresh stream from `make` (built untimed), writing
// every event as JSON the way the gateway forwards it.
template <class Make>
void decode_and_write(benchmark::State& state, std::size_t bytes, Make make) {
  asio::io_context ctx;
  std::size_t events = 0;
  std::string text;
  for (auto _ : state) {
    state.PauseTiming();
    tr::EventStream stream = make();
    state.ResumeTiming();
    korvel::test::drain_on(ctx, stream, [&](const tr::EventStreamItem& item) {
      text.clear();
      if (item.ok()) korvel::contract::write_stream_event_json(text, item.value());
      benchmark::DoNotOptimize(text.data());
      ++events;
    });
  }
  state.counters["events"] = benchmark::Counter(static_cast<double>(events), benchmark::Counter::kAvgIterations);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void register_family_stream(const std::string& name, std::string text, tr::StreamFamily family,
                            DecoderConstructor decoder, bool ndjson) {
  auto body = std::make_shared<const std::string>(std::move(text));
  benchmark::RegisterBenchmark(("StreamBareParse/" + name).c_str(), [body, ndjson](benchmark::State& state) {
    const auto lines = ndjson ? ndjson_lines(*body) : payloads(*body);
    for (auto _ : state) {
      for (std::string_view line : lines) {
        auto v = korvel::json::parse(line);
        benchmark::DoNotOptimize(v);
      }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body->size()));
  });
  benchmark::RegisterBenchmark(("StreamDecodeAndWrite/" + name).c_str(), [body, family, decoder](benchmark::State& state) {
    decode_and_write(state, body->size(),
                     [&] { return decoder(tr::vector_stream(observed_chunks_of(*body, family)), "bench-model"); });
  });
}

// SSE frames of one payload per line ("event: <type>" and "data:").
std::string frame_sse(std::string_view payload_lines) {
  return korvel::test::frame_sse(payload_lines, {.event_lines = true, .untyped_event = "message"});
}

// A 1,000-event Anthropic stream: message_start, a text block of 997 deltas,
// message_delta.
std::string generated_anthropic_stream() {
  std::string out =
      "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"model\":\"claude-haiku-4-5-20251001\","
      "\"id\":\"msg_BENCH000000000000000000\",\"type\":\"message\",\"role\":\"assistant\",\"content\":[],"
      "\"stop_reason\":null,\"usage\":{\"input_tokens\":14,\"output_tokens\":1}}}\n\n"
      "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":0,"
      "\"content_block\":{\"type\":\"text\",\"text\":\"\"}}\n\n";
  for (int i = 0; i < 997; ++i) {
    out += "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,"
           "\"delta\":{\"type\":\"text_delta\",\"text\":\" token" + std::to_string(i) + "\"}}\n\n";
  }
  out += "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":0}\n\n"
         "event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\","
         "\"stop_sequence\":null},\"usage\":{\"output_tokens\":997}}\n\n"
         "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
  return out;
}

// A 1,000-event Gemini stream: 999 text payloads, each with the running
// usage, the last with the finish reason.
std::string generated_gemini_stream() {
  std::string out;
  for (int i = 1; i <= 999; ++i) {
    out += R"(data: {"candidates":[{"content":{"parts":[{"text":" token)" + std::to_string(i) +
           R"("}],"role":"model"},"index":0)" + (i == 999 ? std::string(R"(,"finishReason":"STOP")") : "") +
           R"(}],"usageMetadata":{"promptTokenCount":14,"candidatesTokenCount":)" + std::to_string(i) +
           R"(,"totalTokenCount":)" + std::to_string(14 + i) + R"(},"modelVersion":"gemini-2.5-flash","responseId":"BENCH"})" +
           "\r\n\r\n";
  }
  return out;
}

// A 1,000-line Ollama stream: 999 content lines and the closing line.
std::string generated_ollama_stream() {
  std::string out;
  for (int i = 0; i < 999; ++i) {
    out += "{\"model\":\"llama3.2\",\"created_at\":\"2025-07-07T20:22:19.184789Z\",\"message\":{\"role\":\"assistant\","
           "\"content\":\" token" + std::to_string(i) + "\"},\"done\":false}\n";
  }
  out += "{\"model\":\"llama3.2\",\"created_at\":\"2025-07-07T20:22:29.184789Z\",\"message\":{\"role\":\"assistant\","
         "\"content\":\"\"},\"done_reason\":\"stop\",\"done\":true,\"total_duration\":4883583458,\"prompt_eval_count\":26,"
         "\"eval_count\":999}\n";
  return out;
}

// --- OpenAI Responses ---------------------------------------------------------

// A 1,000-event Responses stream in OpenAI's event shape: response.created,
// 998 output_text deltas, response.completed with usage.
std::string generated_responses_stream() {
  const std::string id = "resp_BENCH000000000000000000000000000000000000000000";
  std::string out = "event: response.created\ndata: {\"type\":\"response.created\",\"sequence_number\":0,\"response\":{\"id\":\"" +
                    id + "\",\"object\":\"response\",\"status\":\"in_progress\",\"model\":\"gpt-5.1-codex\",\"output\":[],"
                         "\"usage\":null}}\n\n";
  for (int i = 1; i < 999; ++i) {
    out += "event: response.output_text.delta\ndata: {\"type\":\"response.output_text.delta\",\"content_index\":0,"
           "\"delta\":\" token" +
           std::to_string(i) + "\",\"item_id\":\"msg_BENCH00000000000000000000000000000000000000\",\"output_index\":0,"
                               "\"sequence_number\":" +
           std::to_string(i) + "}\n\n";
  }
  out += "event: response.completed\ndata: {\"type\":\"response.completed\",\"sequence_number\":999,\"response\":{\"id\":\"" +
         id + "\",\"object\":\"response\",\"status\":\"completed\",\"model\":\"gpt-5.1-codex\",\"output\":[{\"type\":"
              "\"message\",\"id\":\"msg_BENCH00000000000000000000000000000000000000\",\"status\":\"completed\"}],"
              "\"usage\":{\"input_tokens\":14,\"input_tokens_details\":{\"cached_tokens\":0},\"output_tokens\":998,"
              "\"output_tokens_details\":{\"reasoning_tokens\":0},\"total_tokens\":1012}}}\n\n";
  return out;
}

// One payload per line to SSE events, as the recorded Responses streams travel.
std::string frame_responses(const std::string& jsonl) { return korvel::test::frame_sse(jsonl, {.event_lines = true}); }

void register_responses_stream(const std::string& name, std::string text) {
  auto body = std::make_shared<const std::string>(std::move(text));
  benchmark::RegisterBenchmark(("ResponsesStreamBareParse/" + name).c_str(), [body](benchmark::State& state) {
    const auto lines = payloads(*body);
    for (auto _ : state) {
      for (std::string_view line : lines) {
        auto v = korvel::json::parse(line);
        benchmark::DoNotOptimize(v);
      }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body->size()));
  });
  benchmark::RegisterBenchmark(("ResponsesStreamDecodeAndWrite/" + name).c_str(), [body](benchmark::State& state) {
    decode_and_write(state, body->size(), [&] {
      return korvel::codecs::new_responses_stream_decoder(tr::vector_stream(chunks_of(*body)), "bench-model");
    });
  });
  benchmark::RegisterBenchmark(("CodexFoldAndWrite/" + name).c_str(), [body](benchmark::State& state) {
    asio::io_context ctx;
    std::string out;
    for (auto _ : state) {
      state.PauseTiming();
      auto stream = korvel::codecs::new_responses_stream_decoder(tr::vector_stream(chunks_of(*body)), "bench-model");
      state.ResumeTiming();
      korvel::codecs::CodexStreamAggregate fold;
      korvel::test::drain_on(ctx, stream, [&](tr::EventStreamItem& item) {
        if (item.ok()) benchmark::DoNotOptimize(fold.apply(std::move(item).value()));
      });
      out.clear();
      korvel::contract::write_chat_response_json(out, std::move(fold).finish());
      benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body->size()));
  });
}

}  // namespace

int main(int argc, char** argv) {
  for (const char* path : {"openai_chat/decode/body_text.response.json",
                           "openai_chat/decode/body_parallel_tool_calls.response.json",
                           "openai_chat/decode/doc_body_default_usage_details.response.json"}) {
    register_body(path, "openai", &korvel::codecs::decode_chat_response);
  }
  register_family_stream("text_gpt4o", fixture("openai_chat/stream/text_gpt4o.sse"), tr::StreamFamily::chat_completions,
                         &korvel::codecs::new_chat_stream_decoder, false);
  register_family_stream("parallel_tool_calls", fixture("openai_chat/stream/parallel_tool_calls.sse"),
                         tr::StreamFamily::chat_completions, &korvel::codecs::new_chat_stream_decoder, false);
  register_family_stream("compat_deepseek_tool_call", fixture("openai_chat/stream/compat_deepseek_tool_call.sse"),
                         tr::StreamFamily::chat_completions, &korvel::codecs::new_chat_stream_decoder, false);
  register_family_stream("generated_1000_events", generated_stream(), tr::StreamFamily::chat_completions,
                         &korvel::codecs::new_chat_stream_decoder, false);
  // The same stream as a request for several choices reads it: choice 0 looked up by its index.
  register_family_stream("generated_1000_events_choice_zero", generated_stream(), tr::StreamFamily::chat_completions,
                         &korvel::codecs::new_chat_choice_zero_stream_decoder, false);
  for (const char* path : {"anthropic/decode/body_text_sonnet45_vercel.response.json",
                           "anthropic/decode/body_tool_use.response.json",
                           "anthropic/decode/body_server_tool_code_execution.response.json"}) {
    register_body(path, "anthropic", &korvel::codecs::decode_anthropic_response);
  }
  for (const char* path :
       {"ollama/decode/doc_chat_body.response.json", "ollama/decode/body_tool_calls_handmade.response.json"}) {
    register_body(path, "ollama", &korvel::codecs::decode_ollama_response);
  }
  register_family_stream("anthropic_tool_use_sonnet45", fixture("anthropic/stream/stream_tool_use_sonnet45.sse"),
                         tr::StreamFamily::anthropic, &korvel::codecs::new_anthropic_stream_decoder, false);
  register_family_stream("anthropic_thinking_sonnet45",
                         frame_sse(fixture("anthropic/stream/stream_thinking_sonnet45.chunks.jsonl")),
                         tr::StreamFamily::anthropic, &korvel::codecs::new_anthropic_stream_decoder, false);
  register_family_stream("anthropic_generated_1000_events", generated_anthropic_stream(),
                         tr::StreamFamily::anthropic, &korvel::codecs::new_anthropic_stream_decoder, false);
  register_family_stream("ollama_tool_calls", fixture("ollama/stream/stream_tool_calls_handmade.ndjson"),
                         tr::StreamFamily::ollama, &korvel::codecs::new_ollama_stream_decoder, true);
  register_family_stream("ollama_generated_1000_lines", generated_ollama_stream(),
                         tr::StreamFamily::ollama, &korvel::codecs::new_ollama_stream_decoder, true);
  for (const char* path : {"gemini/decode/body_reasoning_gemini3pro.response.json",
                           "gemini/decode/body_thinking_function_call_signature.response.json",
                           "gemini/decode/body_implicit_cache_hit.response.json"}) {
    register_body(path, "gemini", &korvel::codecs::decode_gemini_response);
  }
  for (const char* path : {"cohere/decode/body_text.response.json", "cohere/decode/body_tool_calls.response.json",
                           "cohere/decode/body_citations.response.json"}) {
    register_body(path, "cohere", &korvel::codecs::decode_cohere_response);
  }
  register_family_stream("gemini_thought_summary", fixture("gemini/stream/stream_thinking_thought_summary.sse"),
                         tr::StreamFamily::gemini, &korvel::codecs::new_gemini_stream_decoder, false);
  register_family_stream("gemini_generated_1000_events", generated_gemini_stream(), tr::StreamFamily::gemini,
                         &korvel::codecs::new_gemini_stream_decoder, false);
  register_family_stream("cohere_tool_calls", fixture("cohere/stream/stream_tool_calls.sse"), tr::StreamFamily::cohere,
                         &korvel::codecs::new_cohere_stream_decoder, false);
  for (const char* path : {"openai_responses/decode/doc_body_text.response.json",
                           "openai_responses/decode/doc_body_function_call.response.json",
                           "openai_responses/decode/body_cached_tokens_3072.response.json",
                           "openai_responses/decode/body_reasoning_encrypted_message.response.json"}) {
    register_body(path, "openai_responses", &korvel::codecs::decode_responses_response);
  }
  register_responses_stream("cached_tokens_3072",
                            frame_responses(fixture("openai_responses/stream/stream_cached_tokens_3072.chunks.jsonl")));
  register_responses_stream(
      "reasoning_summary_function_calls",
      frame_responses(fixture("openai_responses/stream/stream_reasoning_summary_function_calls.chunks.jsonl")));
  register_responses_stream("generated_1000_events", generated_responses_stream());
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
