/*
 * Groups usage events into one row per key of a chosen dimension, then orders the rows and writes
 * them as a JSON array. UsageAggregator::fold takes each event's key from dimension_key_view,
 * finds or creates a bucket for it (new keys past the cap share a single overflow row) and adds
 * the event's counters with saturation. It also keeps raw durations for later. rows() copies each
 * bucket's row, fills in nearest-rank latency percentiles and sorts by billable tokens.
 * write_aggregate_rows leaves out coverage and latency when a row lacks them.
 */
#include "korvel/metering/aggregate.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "korvel/base/saturating.h"
#include "korvel/base/strings.h"

namespace korvel::metering {
namespace {

struct DimensionName {
  std::string_view text;
  UsageDimension dimension;
};

// Names are matched after trimming and lower-casing; "user" and "virtual_key" are aliases, so two
// dimensions have two names each.
constexpr std::array<DimensionName, 10> kDimensionNames{{
    {"subject", UsageDimension::subject},
    {"user", UsageDimension::subject},
    {"group", UsageDimension::group},
    {"provider", UsageDimension::provider},
    {"model", UsageDimension::model},
    {"key", UsageDimension::key},
    {"virtual_key", UsageDimension::key},
    {"session", UsageDimension::session},
    {"run", UsageDimension::run},
    {"total", UsageDimension::total},
}};

std::optional<std::string_view> opt_view(const std::optional<std::string>& value) noexcept {
  if (!value) return std::nullopt;
  return std::string_view(*value);
}

// The group key as a view into the event (or a static text).
std::optional<std::string_view> dimension_key_view(const UsageEvent& e, UsageDimension dimension) noexcept {
  // Unset optional ids give nullopt, which fold replaces with NONE_KEY; provider and model always
  // give a key, and total gives every event the same key, so it yields one row.
  switch (dimension) {
    case UsageDimension::subject: return opt_view(e.subject_id);
    case UsageDimension::group: return opt_view(e.group_id);
    case UsageDimension::provider: return std::string_view(e.provider);
    case UsageDimension::model: return std::string_view(e.model);
    case UsageDimension::key: return opt_view(e.virtual_key_id);
    case UsageDimension::session: return opt_view(e.session_id);
    case UsageDimension::run: return opt_view(e.run_id);
    case UsageDimension::total: return TOTAL_KEY;
  }
  // Reached only for a value outside the listed enumerators.
  return std::nullopt;
}

// The coverage counter an observation counts under. Each allowed pair has a
// status of its own class; everything else (no observation, a disallowed
// pair) is unknown.
std::uint64_t& coverage_counter(CacheReadCoverage& c, const std::optional<CacheReadObservation>& obs) noexcept {
  if (!obs || !is_allowed_cache_read_pair(*obs)) return c.unknown;
  switch (obs->status) {
    case CacheReadStatus::reported: return c.reported;
    case CacheReadStatus::absent: return c.absent;
    case CacheReadStatus::malformed: return c.malformed;
    case CacheReadStatus::unsupported: return c.unsupported;
  }
  return c.unknown;
}

// True only when the five counters add up to exactly calls; a sum that would wrap counts as a
// mismatch.
bool coverage_matches(const CacheReadCoverage& c, std::uint64_t calls) noexcept {
  std::uint64_t sum = c.reported;
  if (__builtin_add_overflow(sum, c.absent, &sum) || __builtin_add_overflow(sum, c.malformed, &sum) ||
      __builtin_add_overflow(sum, c.unsupported, &sum) || __builtin_add_overflow(sum, c.unknown, &sum)) {
    return false;
  }
  return sum == calls;
}

// Rows with more billable tokens come first, and ties go by key, e.g. {a,5},{b,9},{c,5} order as
// b, a, c.
bool row_before(const UsageAggregateV1& a, const UsageAggregateV1& b) noexcept {
  if (a.billable_tokens != b.billable_tokens) return a.billable_tokens > b.billable_tokens;
  // std::string compares as unsigned bytes (char_traits<char>::compare).
  return a.key < b.key;
}

}  // namespace

// Example: " Virtual_Key " becomes "virtual_key" and maps to key; any unlisted name gives nullopt.
std::optional<UsageDimension> parse_dimension(std::string_view text) {
  const std::string lowered = ascii_lowercase(trim_unicode_whitespace(text));
  for (const DimensionName& name : kDimensionNames) {
    if (name.text == lowered) return name.dimension;
  }
  return std::nullopt;
}

std::optional<std::string> dimension_key(const UsageEvent& event, UsageDimension dimension) {
  const auto key = dimension_key_view(event, dimension);
  if (!key) return std::nullopt;
  return std::string(*key);
}

// With reasoning_included unset, reasoning is added only when it exceeds tokens_out: out 100 and
// reasoning 300 add 300, reasoning 50 adds 0. True adds nothing and false adds all of it. Each sum
// stops at the uint64 maximum.
std::uint64_t call_billable_tokens(const UsageEvent& e) noexcept {
  const std::uint64_t r = e.reasoning_tokens.value_or(0);
  std::uint64_t extra = 0;
  if (!e.reasoning_included) {
    extra = e.tokens_out < r ? r : 0;
  } else if (!*e.reasoning_included) {
    extra = r;
  }
  std::uint64_t sum = saturating_add(e.tokens_in, e.cache_creation_tokens);
  sum = saturating_add(sum, e.cache_read_tokens);
  sum = saturating_add(sum, e.tokens_out);
  return saturating_add(sum, extra);
}

void fold_event_into_bucket(UsageAggregateV1& row, const UsageEvent& e) noexcept {
  // Runs before calls is incremented: a missing or inconsistent coverage is rebuilt with all
  // earlier calls as unknown. For example, calls 3 gives {unknown=3}, so after this event the
  // counters again sum to calls.
  if (!row.cache_read_coverage || !coverage_matches(*row.cache_read_coverage, row.calls)) {
    row.cache_read_coverage = CacheReadCoverage{.unknown = row.calls};
  }
  std::uint64_t& counter = coverage_counter(*row.cache_read_coverage, e.cache_read_observation);
  counter = saturating_add(counter, 1);

  row.calls = saturating_add(row.calls, 1);
  row.tokens_in = saturating_add(row.tokens_in, e.tokens_in);
  row.tokens_out = saturating_add(row.tokens_out, e.tokens_out);
  row.cache_creation_tokens = saturating_add(row.cache_creation_tokens, e.cache_creation_tokens);
  row.cache_read_tokens = saturating_add(row.cache_read_tokens, e.cache_read_tokens);
  row.reasoning_tokens = saturating_add(row.reasoning_tokens, e.reasoning_tokens.value_or(0));
  row.billable_tokens = saturating_add(row.billable_tokens, call_billable_tokens(e));
}

// Index is ceil(q*n) raised to at least 1, minus one and capped at n-1. For n=10, q=0.5 gives 4
// and q=0.95 gives ceil(9.5)-1 = 9. n must be nonzero, which summarize_latency checks first.
std::size_t nearest_rank_index(std::size_t n, double q) noexcept {
  const double rank = std::ceil(q * static_cast<double>(n));
  const std::size_t r = rank < 1.0 ? 1 : static_cast<std::size_t>(rank);
  return std::min(n - 1, r - 1);
}

std::optional<LatencySummary> summarize_latency(std::span<const std::uint64_t> durations,
                                                std::span<const std::uint64_t> ttfts) {
  // Without durations a row gets no latency at all, even if it has ttfts.
  if (durations.empty()) return std::nullopt;
  // Selection gives the same values as indexing a fully sorted copy, in
  // linear time: an overflow row can hold most of a long event list.
  std::vector<std::uint64_t> work(durations.begin(), durations.end());
  const std::size_t i50 = nearest_rank_index(work.size(), 0.5);
  const std::size_t i95 = nearest_rank_index(work.size(), 0.95);
  LatencySummary summary;
  summary.samples = work.size();
  std::nth_element(work.begin(), work.begin() + static_cast<std::ptrdiff_t>(i50), work.end());
  summary.p50_ms = work[i50];
  // Everything after i50 is no smaller than it, so p95 is selected there.
  std::nth_element(work.begin() + static_cast<std::ptrdiff_t>(i50), work.begin() + static_cast<std::ptrdiff_t>(i95),
                   work.end());
  summary.p95_ms = work[i95];
  if (!ttfts.empty()) {
    // The duration buffer is reused; ttfts give only a median.
    work.assign(ttfts.begin(), ttfts.end());
    const std::size_t t50 = nearest_rank_index(work.size(), 0.5);
    std::nth_element(work.begin(), work.begin() + static_cast<std::ptrdiff_t>(t50), work.end());
    summary.ttft_p50_ms = work[t50];
  }
  return summary;
}

// Both branches are stable, so rows that compare equal keep their input order.
void sort_aggregate_rows(std::vector<UsageAggregateV1>& rows) {
  constexpr std::size_t kInsertionSortMax = 20;
  if (rows.size() > kInsertionSortMax) {
    std::stable_sort(rows.begin(), rows.end(), row_before);
    return;
  }
  // Snapshots usually have a handful of rows: shifting beats a general sort.
  for (std::size_t i = 1; i < rows.size(); ++i) {
    UsageAggregateV1 row = std::move(rows[i]);
    std::size_t j = i;
    // Stops at a row that is not strictly after, so equal rows are never passed.
    for (; j > 0 && row_before(row, rows[j - 1]); --j) rows[j] = std::move(rows[j - 1]);
    rows[j] = std::move(row);
  }
}

// The source ends with no buckets and null last_ and overflow_, so it holds no pointers into
// buckets it no longer owns.
UsageAggregator::UsageAggregator(UsageAggregator&& other) noexcept
    : dimension_(other.dimension_),
      cap_(other.cap_),
      buckets_(std::move(other.buckets_)),
      last_(std::exchange(other.last_, nullptr)),
      overflow_(std::exchange(other.overflow_, nullptr)) {
  other.buckets_.clear();
}

UsageAggregator& UsageAggregator::operator=(UsageAggregator&& other) noexcept {
  // A self-move would otherwise clear this aggregator's own buckets.
  if (this != &other) {
    dimension_ = other.dimension_;
    cap_ = other.cap_;
    buckets_ = std::move(other.buckets_);
    last_ = std::exchange(other.last_, nullptr);
    overflow_ = std::exchange(other.overflow_, nullptr);
    other.buckets_.clear();
  }
  return *this;
}

// Existing keys are always found, even past the cap. Example with cap 2: a and b get rows, c
// creates the "(overflow)" row as a third entry, and d then reuses it. So the map can hold cap+1
// entries.
UsageAggregator::Bucket& UsageAggregator::bucket_for(std::string_view key) {
  // Event lists come in runs of one key (one session, one model), and the
  // total dimension has a single key: compare with the last key before hashing.
  if (last_ != nullptr && last_->row.key == key) return *last_;
  if (auto it = buckets_.find(key); it != buckets_.end()) return *(last_ = &it->second);
  if (buckets_.size() >= cap_) {
    if (overflow_ != nullptr) return *(last_ = overflow_);
    key = OVERFLOW_KEY;
  }
  Bucket bucket;
  bucket.row.key = std::string(key);
  // The map key is copied before the bucket, and the row.key inside it, is moved into the map.
  std::string map_key = bucket.row.key;
  last_ = &buckets_.emplace(std::move(map_key), std::move(bucket)).first->second;
  // A literal "(overflow)" key made before the cap was reached is the same row.
  if (key == OVERFLOW_KEY) overflow_ = last_;
  return *last_;
}

void UsageAggregator::fold(const UsageEvent& event) {
  // Events without the dimension's id fold under NONE_KEY.
  Bucket& bucket = bucket_for(dimension_key_view(event, dimension_).value_or(NONE_KEY));
  fold_event_into_bucket(bucket.row, event);
  // Only events that carry timings add samples, so latency samples can be fewer than calls.
  if (event.duration_ms) bucket.durations.push_back(*event.duration_ms);
  if (event.time_to_first_token_ms) bucket.ttfts.push_back(*event.time_to_first_token_ms);
}

// Rows follow the map's iteration order; rows() sorts them, and percentiles are computed here, not
// during fold.
std::vector<UsageAggregateV1> UsageAggregator::build_aggregate_rows() const {
  std::vector<UsageAggregateV1> rows;
  rows.reserve(buckets_.size());
  for (const auto& [key, bucket] : buckets_) {
    rows.push_back(bucket.row);
    rows.back().latency = summarize_latency(bucket.durations, bucket.ttfts);
  }
  return rows;
}

std::vector<UsageAggregateV1> UsageAggregator::rows() const {
  std::vector<UsageAggregateV1> rows = build_aggregate_rows();
  sort_aggregate_rows(rows);
  return rows;
}

// Missing ttft_p50_ms is left out rather than written as null.
void write_latency_summary(std::string& out, const LatencySummary& s) {
  json::ObjectWriter obj(out);
  json::write_entry_u64(obj, "samples", s.samples);
  json::write_entry_u64(obj, "p50_ms", s.p50_ms);
  json::write_entry_u64(obj, "p95_ms", s.p95_ms);
  if (s.ttft_p50_ms) json::write_entry_u64(obj, "ttft_p50_ms", *s.ttft_p50_ms);
  obj.close();
}

// Writes null for an absent summary; write_aggregate_rows calls it only when one is present.
void write_entry_opt_latency(json::ObjectWriter& obj, std::string_view key,
                             const std::optional<LatencySummary>& latency) {
  obj.key(key);
  if (latency) {
    write_latency_summary(obj.out(), *latency);
  } else {
    obj.out().append("null");
  }
}

// Entries are written in a fixed order, with commas between row objects only.
void write_aggregate_rows(std::string& out, std::span<const UsageAggregateV1> rows) {
  out.push_back('[');
  bool first = true;
  for (const UsageAggregateV1& row : rows) {
    if (!first) out.push_back(',');
    first = false;
    json::ObjectWriter obj(out);
    json::write_entry_string(obj, "key", row.key);
    json::write_entry_u64(obj, "calls", row.calls);
    json::write_entry_u64(obj, "tokens_in", row.tokens_in);
    json::write_entry_u64(obj, "tokens_out", row.tokens_out);
    json::write_entry_u64(obj, "cache_creation_tokens", row.cache_creation_tokens);
    json::write_entry_u64(obj, "cache_read_tokens", row.cache_read_tokens);
    if (row.cache_read_coverage) write_entry_opt_coverage(obj, "cache_read_coverage", row.cache_read_coverage);
    json::write_entry_u64(obj, "reasoning_tokens", row.reasoning_tokens);
    json::write_entry_u64(obj, "billable_tokens", row.billable_tokens);
    if (row.latency) write_entry_opt_latency(obj, "latency", row.latency);
    obj.close();
  }
  out.push_back(']');
}

}  // namespace korvel::metering
