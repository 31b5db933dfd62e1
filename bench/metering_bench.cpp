// The metering work of one Gateway.meter call after usage parsing: the whole
// record_usage_event (key look-up, ids and timestamps, the event, the budget
// charge and the stored copy) and its parts, to see where the time goes.
#include <benchmark/benchmark.h>

#include <optional>
#include <string>

#include "korvel/metering/event_store.h"
#include "korvel/metering/gateway.h"
#include "korvel/metering/usage_event.h"

namespace {

namespace metering = korvel::metering;

// Builds the same usage for every benchmark: fixed token counts plus a cache-read observation
// marked as reported from origin usage, so every timed call parses nothing and sees identical
// input.
metering::ParsedUsage sample_usage() {
  metering::ParsedUsage usage;
  usage.tokens_in = 1099;
  usage.tokens_out = 423;
  usage.cache_read_tokens = 3072;
  usage.reasoning_tokens = 58;
  usage.cache_read_observation =
      metering::CacheReadObservation{metering::CacheReadStatus::reported, metering::CacheReadSource::origin_usage};
  return usage;
}

// The virtual_key "vk" is the id that add_key and sample_key register, so the key look-up inside
// record_usage_event aims at a key the gateway already holds.
metering::MeterCall sample_call() {
  metering::MeterCall call;
  call.virtual_key = "vk";
  call.provider = "openai_responses";
  call.model = "model";
  return call;
}

// The result of add_virtual_key is cast away, so a refused insert goes unnoticed here; each
// benchmark builds a fresh Gateway, so each gateway gets this key once.
void add_key(metering::Gateway& gw) {
  metering::VirtualKey key;
  key.id = "vk";
  key.subject = "user";
  key.group = "group";
  (void)gw.add_virtual_key(std::move(key));
}

// Gateway construction, key registration and the inputs are prepared before the loop, so each
// timed iteration is one full record_usage_event call; DoNotOptimize keeps the returned event from
// being dropped.
void BM_RecordUsageEvent(benchmark::State& state) {
  metering::Gateway gw(std::nullopt);
  add_key(gw);
  const metering::ParsedUsage usage = sample_usage();
  const metering::MeterCall call = sample_call();
  for (auto _ : state) {
    auto event = gw.record_usage_event(call, usage);
    benchmark::DoNotOptimize(event);
  }
}
BENCHMARK(BM_RecordUsageEvent);

// The handle callback is empty, so only the parser look-up by provider name is timed.
void BM_FindParser(benchmark::State& state) {
  metering::Gateway gw(std::nullopt);
  for (auto _ : state) {
    auto found = gw.find_parser("openai_responses", [](metering::HostParserHandle) {});
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_FindParser);

void BM_EventStorePushBack(benchmark::State& state) {
  metering::Gateway gw(std::nullopt);
  add_key(gw);
  // The event is recorded once before timing; value() assumes that call succeeded.
  const metering::UsageEvent event = gw.record_usage_event(sample_call(), sample_usage()).value();
  metering::EventStore store;
  const metering::WallInstant at = metering::system_wall_clock().now();
  std::uint64_t sequence = 0;
  // The same event and instant are pushed each time, and only the sequence number grows by one, so
  // each stored copy gets a distinct sequence.
  for (auto _ : state) store.push_back(event, at, at, sequence++);
}
BENCHMARK(BM_EventStorePushBack);

void BM_RequestIdAndTimestamp(benchmark::State& state) {
  // The instant is read once before the loop, so the loop times formatting only and never the
  // clock.
  const metering::WallInstant at = metering::system_wall_clock().now();
  std::uint64_t sequence = 0;
  for (auto _ : state) {
    std::string id = metering::format_request_id(at, sequence++);
    std::string text = metering::format_rfc3339_utc(at);
    benchmark::DoNotOptimize(id);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_RequestIdAndTimestamp);

void BM_DictFields(benchmark::State& state) {
  metering::Gateway gw(std::nullopt);
  add_key(gw);
  const metering::UsageEvent event = gw.record_usage_event(sample_call(), sample_usage()).value();
  for (auto _ : state) {
    auto fields = metering::usage_event_dict_fields(event);
    benchmark::DoNotOptimize(fields);
  }
}
BENCHMARK(BM_DictFields);

// Holds the same fields as add_key so that KeyStore and budget_scope_for see the key the Gateway
// benchmarks use.
metering::VirtualKey sample_key() {
  metering::VirtualKey key;
  key.id = "vk";
  key.subject = "user";
  key.group = "group";
  return key;
}

void BM_KeyStoreGet(benchmark::State& state) {
  metering::KeyStore store;
  (void)store.insert(sample_key());
  for (auto _ : state) {
    auto found = store.get("vk");
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_KeyStoreGet);

void BM_LedgerRecord(benchmark::State& state) {
  metering::BudgetLedger ledger;
  // The scope string is derived once outside the loop, so each iteration times only one charge of
  // 5 against that one scope.
  const std::string scope = metering::budget_scope_for(sample_key());
  for (auto _ : state) ledger.record(scope, 5);
}
BENCHMARK(BM_LedgerRecord);

void BM_TwoClockReads(benchmark::State& state) {
  const metering::WallClock& clock = metering::system_wall_clock();
  // Two back-to-back reads per iteration, timed alone so their cost can be set against the whole
  // record call.
  for (auto _ : state) {
    auto first = clock.now();
    auto second = clock.now();
    benchmark::DoNotOptimize(first);
    benchmark::DoNotOptimize(second);
  }
}
BENCHMARK(BM_TwoClockReads);

}  // namespace

// Supplies main, which runs every benchmark registered above.
BENCHMARK_MAIN();
