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
#include "documents.h"

namespace {

using korvel::bench::conversation;
using korvel::bench::image_request;

// Returns one of three documents; 0 is the 1 KB conversation, 1 the 100 KB one, and any other
// value the 5 MB image request.
const std::string& document(std::int64_t which) {
  // Each static is built on first use, before the timed loop starts, so building it is never
  // counted.
  static const std::string small = conversation(1024, 60);
  static const std::string medium = conversation(100 * 1024, 600);
  static const std::string large = image_request(5 * 1024 * 1024);
  return which == 0 ? small : which == 1 ? medium : large;
}

void label(benchmark::State& state, const std::string& doc) {
  static constexpr const char* kNames[] = {"1KB", "100KB", "5MB"};
  // The label indexes kNames by the range argument, so ranges must stay within 0 to 2, as
  // DenseRange(0, 2) registers.
  state.SetLabel(kNames[state.range(0)]);
  // Reports throughput as iterations times document size; for example, 1000 iterations over 1024
  // bytes count 1,024,000 bytes.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}

void BM_TypedRead(benchmark::State& state) {
  const std::string& doc = document(state.range(0));
  for (auto _ : state) {
    auto request = korvel::contract::read_chat_request_json(doc);
    // Aborting on a failed read keeps the figures from timing an error path.
    if (!request.ok()) std::abort();
    benchmark::DoNotOptimize(request);
  }
  label(state, doc);
}

void BM_TypedReadValidate(benchmark::State& state) {
  const std::string& doc = document(state.range(0));
  for (auto _ : state) {
    auto request = korvel::contract::read_chat_request_json(doc);
    // Validation runs only on a successful read, since || stops at the first failure.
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
