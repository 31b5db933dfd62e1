// The usage aggregator: folds UsageEvents into one UsageAggregateV1 row per
// group key of an attribution dimension, with exact (saturating) sums, the
// cache-read coverage of the row's calls, billable tokens summed per call and
// a nearest-rank latency summary.
//
// The number of distinct keys is capped: once the cap is reached, events
// with new keys fold into the "(overflow)" row, so per-key detail is lost but
// never a token of the sums.
//
// An aggregator is a plain value used by one thread; it owns copies of its
// keys and keeps no reference to the events. The Gateway builds and feeds one
// per snapshot under its mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "korvel/base/strings.h"
#include "korvel/json/writer.h"
#include "korvel/metering/cache_read.h"
#include "korvel/metering/usage_event.h"

namespace korvel::metering {

enum class UsageDimension : std::uint8_t {
  subject = 0,   // subject_id
  group = 1,     // group_id
  provider = 2,  // provider
  model = 3,     // model
  key = 4,       // virtual_key_id
  session = 5,   // session_id
  run = 6,       // run_id
  total = 7,     // the fixed key TOTAL_KEY
};

// Group keys with fixed texts.
inline constexpr std::string_view TOTAL_KEY = "total";        // the only key of `total`
inline constexpr std::string_view NONE_KEY = "(none)";        // no value for the dimension
inline constexpr std::string_view OVERFLOW_KEY = "(overflow)";  // new keys once the cap is reached

inline constexpr std::uint64_t kDefaultAggregateCap = 1024;

// Trims Unicode whitespace, lower-cases ASCII, then matches exactly one of
// subject|user, group, provider, model, key|virtual_key, session, run, total.
// `text` must be UTF-8.
std::optional<UsageDimension> parse_dimension(std::string_view text);

// A copy of the event's group key, or nullopt when its field for the
// dimension is absent (never for provider, model and total).
std::optional<std::string> dimension_key(const UsageEvent& event, UsageDimension dimension);

struct LatencySummary {
  std::uint64_t samples = 0;  // calls of the row that reported duration_ms
  std::uint64_t p50_ms = 0;
  std::uint64_t p95_ms = 0;
  std::optional<std::uint64_t> ttft_p50_ms;  // nullopt when no call reported a TTFT
  friend bool operator==(const LatencySummary&, const LatencySummary&) = default;
};

// One snapshot row; fields in JSON key order.
struct UsageAggregateV1 {
  std::string key;
  std::uint64_t calls = 0;
  std::uint64_t tokens_in = 0;
  std::uint64_t tokens_out = 0;
  std::uint64_t cache_creation_tokens = 0;
  std::uint64_t cache_read_tokens = 0;
  std::optional<CacheReadCoverage> cache_read_coverage;  // present on every folded row
  std::uint64_t reasoning_tokens = 0;
  std::uint64_t billable_tokens = 0;  // per-call billable amounts, summed
  std::optional<LatencySummary> latency;
  friend bool operator==(const UsageAggregateV1&, const UsageAggregateV1&) = default;
};

// One call's billable tokens, saturating at 2^64-1: tokens_in + tokens_out +
// cache_creation_tokens + cache_read_tokens + the reasoning extra r (the
// event's reasoning_tokens): r when reasoning_included is false, 0 when true,
// and when unknown r only if tokens_out < r. The Gateway charges the same
// amount to the call's budget scope.
std::uint64_t call_billable_tokens(const UsageEvent& event) noexcept;

// Adds one event to a row: repairs the coverage (absent, or not adding up to
// calls: restarted with every earlier call unknown), counts the event's
// coverage class, and adds its counts and billable tokens. Every counter
// saturates at 2^64-1 instead of wrapping.
void fold_event_into_bucket(UsageAggregateV1& row, const UsageEvent& event) noexcept;

// Nearest-rank percentiles: no summary for an empty duration list; else
// p50/p95 of the durations and, when `ttfts` is not empty, the TTFT p50.
// The lists are not changed (sorted copies are used).
std::optional<LatencySummary> summarize_latency(std::span<const std::uint64_t> durations,
                                                std::span<const std::uint64_t> ttfts);

// The index of the nearest-rank q-quantile in a sorted list of n >= 1
// values: min(n-1, ceil(q*n)-1), rank 0 counting as 1.
std::size_t nearest_rank_index(std::size_t n, double q) noexcept;

// Billable tokens descending, then key ascending by bytes (a key that is a
// prefix of another first). Up to 20 rows by insertion sort, longer lists by
// a stable sort; keys are unique, so both give the one total order.
void sort_aggregate_rows(std::vector<UsageAggregateV1>& rows);

class UsageAggregator {
 public:
  // `cap` distinct keys (as given, no clamping; 1,024 when left out) before
  // new keys go to OVERFLOW_KEY; 0 sends every event there. The overflow row counts as a key once it exists, so there
  // are at most cap + 1 rows.
  explicit UsageAggregator(UsageDimension dimension, std::uint64_t cap = kDefaultAggregateCap)
      : dimension_(dimension), cap_(cap) {}
  // Move-only (bucket pointers into the map); a moved-from aggregator is empty.
  UsageAggregator(UsageAggregator&& other) noexcept;
  UsageAggregator& operator=(UsageAggregator&& other) noexcept;
  UsageAggregator(const UsageAggregator&) = delete;
  UsageAggregator& operator=(const UsageAggregator&) = delete;

  UsageDimension dimension() const noexcept { return dimension_; }
  std::uint64_t cap() const noexcept { return cap_; }

  // Folds one event in (read only during the call).
  void fold(const UsageEvent& event);

  // One row per key with its latency summary, sorted by sort_aggregate_rows.
  // Does not change the aggregator; more events may be folded afterwards.
  std::vector<UsageAggregateV1> rows() const;

 private:
  struct Bucket {
    UsageAggregateV1 row;
    std::vector<std::uint64_t> durations;  // fold order
    std::vector<std::uint64_t> ttfts;      // fold order
  };

  Bucket& bucket_for(std::string_view key);
  // One unsorted row per bucket, each with its latency summary attached.
  std::vector<UsageAggregateV1> build_aggregate_rows() const;

  UsageDimension dimension_;
  std::uint64_t cap_;
  // The row order is fixed by rows(), so the buckets need no order of their own.
  std::unordered_map<std::string, Bucket, StringHash, std::equal_to<>> buckets_;
  // Bucket pointers stay valid: map nodes never move, and no bucket is erased.
  Bucket* last_ = nullptr;      // the bucket of the previous fold
  Bucket* overflow_ = nullptr;  // the OVERFLOW_KEY bucket, once it exists
};

// {"samples":N,"p50_ms":N,"p95_ms":N[,"ttft_p50_ms":N]}
void write_latency_summary(std::string& out, const LatencySummary& summary);

// Entry writer of the write_entry_* family; null for an absent summary.
void write_entry_opt_latency(json::ObjectWriter& obj, std::string_view key,
                             const std::optional<LatencySummary>& latency);

// Appends the rows as one compact JSON array ("[]" when empty); absent
// coverage and latency leave their keys out.
void write_aggregate_rows(std::string& out, std::span<const UsageAggregateV1> rows);

}  // namespace korvel::metering
