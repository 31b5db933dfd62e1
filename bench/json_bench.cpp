// Generic JSON reader and writer throughput on representative documents (a
// chat request with long messages, a provider response body, a request
// carrying a base64 image), side by side with simdjson's DOM parser: the
// owning tree (parse), the read-only document (also read as a provider answer,
// UTF-8 check included), and writing from either.
//
//   build/<dir>/bench/json_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>

#include "korvel/json/document.h"
#include "korvel/json/reader.h"
#include "korvel/json/writer.h"
#include "documents.h"

#ifdef KORVEL_HAVE_SIMDJSON
#include <simdjson.h>
#endif

namespace {

std::string escaped(std::string_view s) { return korvel::bench::quoted(s); }

// A multi-turn chat request with tools, about `size` bytes.
std::string chat_request(std::size_t size) {
  return korvel::bench::conversation(size, std::min<std::size_t>(size / 8 + 40, 4000));
}

// A Chat Completions style response body with many choices and logprobs.
std::string response_body(std::size_t size) {
  std::string doc = R"({"id":"chatcmpl-abc123","object":"chat.completion","created":1733000000,"model":"gpt-4o-2024-08-06","choices":[)";
  std::uint32_t i = 0;
  while (doc.size() < size) {
    if (i) doc += ',';
    doc += R"({"index":)" + std::to_string(i) + R"(,"message":{"role":"assistant","content":)" +
           escaped(korvel::bench::lorem(300, i)) + R"(,"refusal":null},"logprobs":{"content":[)";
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

std::string image_request(std::size_t size) { return korvel::bench::image_request(size); }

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

// One read-only document of `kind` per iteration, read by `Read`.
template <korvel::json::ReadResult<korvel::json::Document> (*Read)(std::string_view)>
void read_documents(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  const std::string& doc = document(kind, static_cast<std::size_t>(state.range(1)));
  for (auto _ : state) {
    auto read = Read(doc);
    if (!read.ok()) state.SkipWithError(read.error().to_string().c_str());
    benchmark::DoNotOptimize(read);
  }
  set_label(state, doc, kind);
}

void BM_KorvelDocument(benchmark::State& state) { read_documents<korvel::json::Document::parse>(state); }

// A document read as a provider answer: the UTF-8 check (valid text is not
// copied), then the read with lone surrogate escapes allowed.
void BM_KorvelAnswerDocument(benchmark::State& state) { read_documents<korvel::json::Document::read_answer>(state); }

// A document read, then copied into an owning value (what a caller that
// keeps the tree pays).
void BM_KorvelDocumentToValue(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  const std::string& doc = document(kind, static_cast<std::size_t>(state.range(1)));
  for (auto _ : state) {
    auto read = korvel::json::Document::parse(doc);
    if (!read.ok()) state.SkipWithError(read.error().to_string().c_str());
    korvel::json::Value value = read->root().to_value();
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

// Writing into one buffer kept across writes: the writer without the
// growth of a new output.
void BM_KorvelWriteReused(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  const std::string& doc = document(kind, static_cast<std::size_t>(state.range(1)));
  const korvel::json::Value value = korvel::json::parse(doc).value();
  std::string out;
  for (auto _ : state) {
    out.clear();
    korvel::json::write_value(out, value);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
  state.SetLabel(std::string(kKindNames[kind]) + " " + std::to_string(out.size() / 1024) + " KiB written");
}

// Writing straight from a document's slots (keys sorted on the way out).
void BM_KorvelWriteDocument(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  const std::string& doc = document(kind, static_cast<std::size_t>(state.range(1)));
  const korvel::json::Document read = korvel::json::Document::parse(doc).value();
  std::size_t written = 0;
  for (auto _ : state) {
    std::string out = korvel::json::to_json(read.root());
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
BENCHMARK(BM_KorvelDocument)->Apply(sizes);
BENCHMARK(BM_KorvelAnswerDocument)->Apply(sizes);
BENCHMARK(BM_KorvelDocumentToValue)->Apply(sizes);
#ifdef KORVEL_HAVE_SIMDJSON
BENCHMARK(BM_SimdjsonDom)->Apply(sizes);
#endif
BENCHMARK(BM_KorvelWrite)->Apply(sizes);
BENCHMARK(BM_KorvelWriteReused)->Apply(sizes);
BENCHMARK(BM_KorvelWriteDocument)->Apply(sizes);

BENCHMARK_MAIN();
