// The Chat Completions and OpenAI Responses decoders against a bare parse of
// the same bytes.
//
// Buffered: parse + usage + decode_chat_response into the contract record
// (and, separately, also writing the response JSON, which repeats the whole
// native body under extensions.openai), next to json::parse of the body. Streams: the stream decoder over the
// recorded body in 4 KiB chunks, writing every event as JSON, next to
// json::parse of every "data:" payload of the same body. Target: decoding
// (plus event writing for streams) within 2x of the bare parse. The Responses
// streams also run through the Codex fold (decode, fold into one response,
// write it).
#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/codecs/chat_completions.h"
#include "korvel/codecs/responses.h"
#include "korvel/codecs/responses_fold.h"
#include "korvel/contract/response.h"
#include "korvel/contract/stream_event.h"
#include "korvel/json/reader.h"
#include "korvel/metering/usage.h"

namespace {

namespace tr = korvel::transport;
using korvel::json::Value;

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string fixture(std::string_view path) { return read_file(std::string(KORVEL_BENCH_DATA) + "/" + std::string(path)); }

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

void register_stream(const std::string& name, std::string text) {
  auto body = std::make_shared<const std::string>(std::move(text));
  benchmark::RegisterBenchmark(("StreamBareParse/" + name).c_str(), [body](benchmark::State& state) {
    const auto lines = payloads(*body);
    const std::size_t bytes = body->size();
    for (auto _ : state) {
      for (std::string_view line : lines) {
        auto v = korvel::json::parse(line);
        benchmark::DoNotOptimize(v);
      }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  });
  benchmark::RegisterBenchmark(("StreamDecodeAndWrite/" + name).c_str(), [body](benchmark::State& state) {
    const std::string_view bytes = *body;
    asio::io_context ctx;
    std::size_t events = 0;
    for (auto _ : state) {
      state.PauseTiming();
      auto stream = korvel::codecs::new_chat_stream_decoder(tr::vector_stream(chunks_of(bytes)), "bench-model");
      state.ResumeTiming();
      asio::co_spawn(
          ctx,
          [&]() -> asio::awaitable<void> {
            std::string text;
            while (auto item = co_await stream->next()) {
              text.clear();
              if (item->ok()) korvel::contract::write_stream_event_json(text, item->value());
              benchmark::DoNotOptimize(text.data());
              ++events;
            }
          },
          asio::detached);
      ctx.run();
      ctx.restart();
    }
    state.counters["events"] = benchmark::Counter(static_cast<double>(events), benchmark::Counter::kAvgIterations);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
  });
}

void register_body(const std::string& path) {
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
  benchmark::RegisterBenchmark(("ResponseDecode/" + path).c_str(), [text](benchmark::State& state) {
    for (auto _ : state) {
      auto body = korvel::json::parse(text);
      const auto usage = korvel::metering::parse_builtin_usage("openai", *body);
      auto response = korvel::codecs::decode_chat_response(std::move(body).value(), usage, "bench-model");
      benchmark::DoNotOptimize(response);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  });
  benchmark::RegisterBenchmark(("ResponseDecodeAndWrite/" + path).c_str(), [text](benchmark::State& state) {
    std::string out;
    for (auto _ : state) {
      auto body = korvel::json::parse(text);
      const auto usage = korvel::metering::parse_builtin_usage("openai", *body);
      auto response = korvel::codecs::decode_chat_response(std::move(body).value(), usage, "bench-model");
      out.clear();
      korvel::contract::write_chat_response_json(out, *response);
      benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  });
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
std::string frame_responses(const std::string& jsonl) {
  std::string out;
  std::istringstream in(jsonl);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    auto v = korvel::json::parse(line);
    if (v.ok() && v->get("type") && v->get("type")->is_string()) out += "event: " + *v->get("type")->as_string() + "\n";
    out += "data: " + line + "\n\n";
  }
  return out;
}

// Drains a decoder on `ctx`, calling `each` for every item.
template <class Each>
void drain_on(asio::io_context& ctx, tr::EventStream& stream, Each each) {
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        while (auto item = co_await stream->next()) each(*item);
      },
      asio::detached);
  ctx.run();
  ctx.restart();
}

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
    asio::io_context ctx;
    std::size_t events = 0;
    std::string text;
    for (auto _ : state) {
      state.PauseTiming();
      auto stream = korvel::codecs::new_responses_stream_decoder(tr::vector_stream(chunks_of(*body)), "bench-model");
      state.ResumeTiming();
      drain_on(ctx, stream, [&](const tr::EventStreamItem& item) {
        text.clear();
        if (item.ok()) korvel::contract::write_stream_event_json(text, item.value());
        benchmark::DoNotOptimize(text.data());
        ++events;
      });
    }
    state.counters["events"] = benchmark::Counter(static_cast<double>(events), benchmark::Counter::kAvgIterations);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body->size()));
  });
  benchmark::RegisterBenchmark(("CodexFoldAndWrite/" + name).c_str(), [body](benchmark::State& state) {
    asio::io_context ctx;
    std::string out;
    for (auto _ : state) {
      state.PauseTiming();
      auto stream = korvel::codecs::new_responses_stream_decoder(tr::vector_stream(chunks_of(*body)), "bench-model");
      state.ResumeTiming();
      korvel::codecs::CodexStreamAggregate fold;
      drain_on(ctx, stream, [&](tr::EventStreamItem& item) {
        if (item.ok()) benchmark::DoNotOptimize(fold.apply(std::move(item).value()));
      });
      out.clear();
      korvel::contract::write_chat_response_json(out, std::move(fold).finish());
      benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body->size()));
  });
}

void register_responses_body(const std::string& path) {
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
  benchmark::RegisterBenchmark(("ResponsesDecode/" + path).c_str(), [text](benchmark::State& state) {
    for (auto _ : state) {
      auto body = korvel::json::parse(text);
      const auto usage = korvel::metering::parse_builtin_usage("openai_responses", *body);
      auto response = korvel::codecs::decode_responses_response(std::move(body).value(), usage, "bench-model");
      benchmark::DoNotOptimize(response);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  });
  benchmark::RegisterBenchmark(("ResponsesDecodeAndWrite/" + path).c_str(), [text](benchmark::State& state) {
    std::string out;
    for (auto _ : state) {
      auto body = korvel::json::parse(text);
      const auto usage = korvel::metering::parse_builtin_usage("openai_responses", *body);
      auto response = korvel::codecs::decode_responses_response(std::move(body).value(), usage, "bench-model");
      out.clear();
      korvel::contract::write_chat_response_json(out, *response);
      benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  });
}

}  // namespace

int main(int argc, char** argv) {
  for (const char* path : {"openai_chat/body_text.json", "openai_chat/body_parallel_tool_calls.json",
                           "openai_chat/doc_body_default_usage_details.json"}) {
    register_body(path);
  }
  register_stream("text_gpt4o", fixture("chat/stream/text_gpt4o.sse"));
  register_stream("parallel_tool_calls", fixture("chat/stream/parallel_tool_calls.sse"));
  register_stream("compat_deepseek_tool_call", fixture("chat/stream/compat_deepseek_tool_call.sse"));
  register_stream("generated_1000_events", generated_stream());
  for (const char* path : {"openai_responses/doc_body_text.json", "openai_responses/doc_body_function_call.json",
                           "openai_responses/body_cached_tokens_3072.json",
                           "openai_responses/body_reasoning_encrypted_message.json"}) {
    register_responses_body(path);
  }
  register_responses_stream("cached_tokens_3072",
                            frame_responses(fixture("openai_responses/stream_cached_tokens_3072.chunks.jsonl")));
  register_responses_stream("reasoning_summary_function_calls",
                            frame_responses(fixture("openai_responses/stream_reasoning_summary_function_calls.chunks.jsonl")));
  register_responses_stream("generated_1000_events", generated_responses_stream());
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
