// Usage aggregator cost: folding 1,000,000 events into one snapshot (the
// work of Gateway.usage_snapshot_json under its mutex), per dimension shape,
// and taking the rows and writing them as JSON.
//
// The events come from a pool of 65,536 distinct events folded cyclically,
// so memory stays small while keys, counts and latencies vary as in a real
// event list. per_event (seconds, SI prefix) is the figure to read.
//
//   build/<dir>/bench/aggregate_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "korvel/metering/aggregate.h"
#include "korvel/metering/usage_event.h"

namespace {

using korvel::metering::Backend;
using korvel::metering::CacheReadObservation;
using korvel::metering::CacheReadSource;
using korvel::metering::CacheReadStatus;
using korvel::metering::UsageAggregator;
using korvel::metering::UsageDimension;
using korvel::metering::UsageEvent;

constexpr std::size_t kEvents = 1'000'000;
constexpr std::size_t kPool = 65'536;

std::uint32_t next(std::uint32_t& seed) {
  seed = seed * 1664525u + 1013904223u;
  return seed >> 8;
}

// 200 subjects, 20 groups, 4 providers, 12 models, 1,000 keys, one session
// per event (unbounded keys), 70% of events with a duration, 30% with TTFT.
const std::vector<UsageEvent>& pool() {
  static const std::vector<UsageEvent> events = [] {
    static constexpr std::string_view kProviders[] = {"openai", "anthropic", "gemini", "ollama"};
    std::vector<UsageEvent> out;
    out.reserve(kPool);
    std::uint32_t seed = 42;
    for (std::size_t i = 0; i < kPool; ++i) {
      const std::uint32_t r = next(seed);
      UsageEvent e = UsageEvent::make("req_1767225600123_" + std::to_string(i), "2026-01-01T00:00:00.123Z",
                                      kProviders[r % 4], "model-" + std::to_string(r % 12), Backend::external)
                         .with_attribution("vk_" + std::to_string(r % 1000), "user-" + std::to_string(r % 200),
                                           "team-" + std::to_string(r % 20))
                         .with_session_id("session-" + std::to_string(i));
      e.tokens_in = next(seed) % 20'000;
      e.tokens_out = next(seed) % 4'000;
      e.cache_read_tokens = next(seed) % 8'000;
      if (r % 3 == 0) e.reasoning_tokens = next(seed) % 2'000;
      if (r % 5 != 0) e.reasoning_included = (r % 2 == 0);
      if (r % 10 < 7) e.duration_ms = 100 + next(seed) % 5'000;
      if (r % 10 < 3) e.time_to_first_token_ms = 20 + next(seed) % 800;
      if (r % 4 != 0) e.cache_read_observation = CacheReadObservation{CacheReadStatus::reported, CacheReadSource::origin_usage};
      out.push_back(std::move(e));
    }
    return out;
  }();
  return events;
}

void set_counters(benchmark::State& state) {
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kEvents));
  // Seconds per event, printed with an SI prefix ("62.7n" is 62.7 ns).
  state.counters["per_event"] = benchmark::Counter(static_cast<double>(kEvents),
                                                   benchmark::Counter::kIsIterationInvariantRate |
                                                       benchmark::Counter::kInvert);
}

// Folds 1,000,000 events; arg 0 is the dimension.
void BM_Fold(benchmark::State& state) {
  const auto dimension = static_cast<UsageDimension>(state.range(0));
  const auto& events = pool();
  for (auto _ : state) {
    UsageAggregator agg(dimension);
    for (std::size_t i = 0; i < kEvents; ++i) agg.fold(events[i % kPool]);
    benchmark::DoNotOptimize(agg);
  }
  set_counters(state);
}
BENCHMARK(BM_Fold)
    ->ArgName("dimension")
    ->Arg(static_cast<int>(UsageDimension::total))
    ->Arg(static_cast<int>(UsageDimension::provider))
    ->Arg(static_cast<int>(UsageDimension::subject))
    ->Arg(static_cast<int>(UsageDimension::key))
    ->Arg(static_cast<int>(UsageDimension::session))  // 1,024 keys, then everything overflows
    ->Arg(static_cast<int>(UsageDimension::run))      // every event in "(none)"
    ->Unit(benchmark::kMillisecond);

// The whole snapshot: fold 1,000,000 events, take the rows (percentiles and
// sort) and write them as one JSON array.
void BM_Snapshot(benchmark::State& state) {
  const auto dimension = static_cast<UsageDimension>(state.range(0));
  const auto& events = pool();
  std::size_t bytes = 0;
  for (auto _ : state) {
    UsageAggregator agg(dimension);
    for (std::size_t i = 0; i < kEvents; ++i) agg.fold(events[i % kPool]);
    std::string out = korvel::json::new_document_buffer();
    korvel::metering::write_aggregate_rows(out, agg.rows());
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  set_counters(state);
  state.counters["json_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Snapshot)
    ->ArgName("dimension")
    ->Arg(static_cast<int>(UsageDimension::subject))
    ->Arg(static_cast<int>(UsageDimension::key))
    ->Unit(benchmark::kMillisecond);

// rows() plus the JSON write alone, for an aggregator already holding
// 1,000,000 events in 1,025 rows (the default cap plus the overflow row).
void BM_RowsAndWrite(benchmark::State& state) {
  const auto& events = pool();
  UsageAggregator agg(UsageDimension::session);
  for (std::size_t i = 0; i < kEvents; ++i) agg.fold(events[i % kPool]);
  std::size_t rows = 0;
  for (auto _ : state) {
    auto snapshot = agg.rows();
    std::string out = korvel::json::new_document_buffer();
    korvel::metering::write_aggregate_rows(out, snapshot);
    rows = snapshot.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_RowsAndWrite)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
