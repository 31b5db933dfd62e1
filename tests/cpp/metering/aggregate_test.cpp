/*
 * Tests usage metering. It covers dimension names and the key each event gives per dimension, then
 * UsageAggregator folding events into one row per key up to a cap, with further new keys going to
 * a shared "(overflow)" row and absent keys to "(none)". It checks saturating sums, the
 * billable-token rule for reasoning tokens, nearest-rank latency summaries, and cache-read
 * coverage repair. Row order is billable tokens descending, then key bytes, and the row JSON omits
 * absent optional parts. Events come from helpers whose only varying fields are those each test
 * sets; rows() returns sorted rows and leaves the aggregator unchanged.
 */
#include "korvel/metering/aggregate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

namespace korvel::metering {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Fixed request id, time, provider "openai", model "gpt" and backend, with no subject, group, key,
// session or run set; only the token counts vary.
UsageEvent event(std::uint64_t tokens_in = 0, std::uint64_t tokens_out = 0) {
  UsageEvent e = UsageEvent::make("req", "2026-01-01T00:00:00Z", "openai", "gpt", Backend::external);
  e.tokens_in = tokens_in;
  e.tokens_out = tokens_out;
  return e;
}

// Sets the subject and tokens_in only, leaving tokens_out at 0, so billable tokens equal tokens_in
// in most tests below.
UsageEvent subject_event(std::string subject, std::uint64_t tokens_in) {
  UsageEvent e = event(tokens_in);
  e.subject_id = std::move(subject);
  return e;
}

// Keys in the order given, which for rows() is the sorted order.
std::vector<std::string> keys_of(const std::vector<UsageAggregateV1>& rows) {
  std::vector<std::string> keys;
  for (const auto& row : rows) keys.push_back(row.key);
  return keys;
}

std::string json_of(const std::vector<UsageAggregateV1>& rows) {
  std::string out;
  write_aggregate_rows(out, rows);
  return out;
}

// Looks a row up by key and reports the key if no row has it.
const UsageAggregateV1& row_named(const std::vector<UsageAggregateV1>& rows, std::string_view key) {
  auto it = std::find_if(rows.begin(), rows.end(), [&](const auto& r) { return r.key == key; });
  EXPECT_NE(it, rows.end()) << key;
  return *it;
}

// Trims ASCII and Unicode spaces, lowercases ASCII letters only, and then requires an exact name.
// "user" and "virtual_key" also name dimensions, while "keys", "virtual-key", an inner space and
// an empty or blank name give nullopt.
TEST(ParseDimension, TrimsLowerCasesAndMatchesExactly) {
  struct Case {
    std::string_view text;
    std::optional<UsageDimension> dimension;
  } cases[] = {
      {" User ", UsageDimension::subject},
      {"subject", UsageDimension::subject},
      {"\xC2\xA0group\xE3\x80\x80", UsageDimension::group},  // U+00A0 and U+3000 trimmed
      {"PROVIDER", UsageDimension::provider},
      {"model\n", UsageDimension::model},
      {"key", UsageDimension::key},
      {"VIRTUAL_KEY", UsageDimension::key},
      {"session", UsageDimension::session},
      {"run", UsageDimension::run},
      {"Total", UsageDimension::total},
      {"keys", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"sub ject", std::nullopt},
      {"virtual-key", std::nullopt},
      {"\xC3\x9C" "ser", std::nullopt},  // non-ASCII is not folded
  };
  for (const auto& c : cases) EXPECT_EQ(parse_dimension(c.text), c.dimension) << c.text;
}

// Provider and model always have a key, and total always gives "total". The other dimensions give
// nullopt when the event lacks the field.
TEST(DimensionKey, EveryDimension) {
  UsageEvent full = event();
  full.subject_id = "alice";
  full.group_id = "platform";
  full.virtual_key_id = "vk_1";
  full.session_id = "s1";
  full.run_id = "run-7";
  const UsageEvent bare = event();
  struct Case {
    UsageDimension dimension;
    std::optional<std::string> full_key;
    std::optional<std::string> bare_key;
  } cases[] = {
      {UsageDimension::subject, "alice", std::nullopt},
      {UsageDimension::group, "platform", std::nullopt},
      {UsageDimension::provider, "openai", "openai"},
      {UsageDimension::model, "gpt", "gpt"},
      {UsageDimension::key, "vk_1", std::nullopt},
      {UsageDimension::session, "s1", std::nullopt},
      {UsageDimension::run, "run-7", std::nullopt},
      {UsageDimension::total, "total", "total"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dimension_key(full, c.dimension), c.full_key);
    EXPECT_EQ(dimension_key(bare, c.dimension), c.bare_key);
    // Folding groups by the same key, and an absent one goes to "(none)".
    UsageAggregator agg(c.dimension);
    agg.fold(full);
    agg.fold(bare);
    std::vector<std::string> expected = {c.full_key.value_or("(none)")};
    if (c.bare_key != c.full_key) expected.push_back(c.bare_key.value_or("(none)"));
    auto keys = keys_of(agg.rows());
    std::sort(keys.begin(), keys.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(keys, expected);
  }
}

TEST(UsageAggregator, NoEventsGiveAnEmptyArray) {
  UsageAggregator agg(UsageDimension::total);
  EXPECT_TRUE(agg.rows().empty());
  EXPECT_EQ(json_of(agg.rows()), "[]");
}

// With cap 2, "a" and "b" take the two slots, so "c" and "d" fold into "(overflow)" (2 calls, 1 +
// 2 = 3 tokens). Row order follows billable tokens: a 200, b 10, overflow 3.
TEST(UsageAggregator, CapSendsNewKeysToOverflow) {
  UsageAggregator agg(UsageDimension::subject, 2);
  agg.fold(subject_event("a", 100));
  agg.fold(subject_event("b", 10));
  agg.fold(subject_event("c", 1));
  agg.fold(subject_event("d", 2));
  agg.fold(subject_event("a", 100));  // known key still folds into its row
  const auto rows = agg.rows();
  EXPECT_EQ(keys_of(rows), (std::vector<std::string>{"a", "b", "(overflow)"}));
  EXPECT_EQ(row_named(rows, "a").calls, 2u);
  EXPECT_EQ(row_named(rows, "a").tokens_in, 200u);
  EXPECT_EQ(row_named(rows, "(overflow)").calls, 2u);
  EXPECT_EQ(row_named(rows, "(overflow)").tokens_in, 3u);
}

// A cap of 0 allows no keyed row, so both providers share the single overflow row (1 + 2 = 3
// tokens).
TEST(UsageAggregator, CapZeroPutsEveryEventInOverflow) {
  UsageAggregator agg(UsageDimension::provider, 0);
  agg.fold(event(1));
  UsageEvent other = event(2);
  other.provider = "anthropic";
  agg.fold(other);
  const auto rows = agg.rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].key, "(overflow)");
  EXPECT_EQ(rows[0].calls, 2u);
  EXPECT_EQ(rows[0].tokens_in, 3u);
}

// Cap 1: the missing session takes the slot as "(none)", and a literal "(none)" joins it (1 + 2 =
// 3). "s-new" and a literal "(overflow)" both land in the overflow row (4 + 8 = 12), which sorts
// first.
TEST(UsageAggregator, NoneAndLiteralFixedKeysShareTheirRows) {
  UsageAggregator agg(UsageDimension::session, 1);
  agg.fold(event(1));                       // no session: "(none)", the one key the cap allows
  UsageEvent literal = event(2);
  literal.session_id = "(none)";            // not distinguished from the fixed key
  agg.fold(literal);
  UsageEvent fresh = event(4);
  fresh.session_id = "s-new";               // over the cap
  agg.fold(fresh);
  UsageEvent literal_overflow = event(8);
  literal_overflow.session_id = "(overflow)";
  agg.fold(literal_overflow);
  const auto rows = agg.rows();
  EXPECT_EQ(keys_of(rows), (std::vector<std::string>{"(overflow)", "(none)"}));
  EXPECT_EQ(row_named(rows, "(none)").tokens_in, 3u);
  EXPECT_EQ(row_named(rows, "(overflow)").tokens_in, 12u);
}

// A literal "(overflow)" arrives first and takes a slot, and "a" takes the second. "b" and "c"
// then fold into that same row, giving 1 + 4 + 8 = 13 tokens over 3 calls and only two rows in
// all.
TEST(UsageAggregator, LiteralOverflowKeyBeforeTheCapIsTheOverflowRow) {
  UsageAggregator agg(UsageDimension::subject, 2);
  agg.fold(subject_event("(overflow)", 1));
  agg.fold(subject_event("a", 2));
  agg.fold(subject_event("b", 4));  // over the cap
  agg.fold(subject_event("c", 8));
  const auto rows = agg.rows();
  EXPECT_EQ(keys_of(rows), (std::vector<std::string>{"(overflow)", "a"}));
  EXPECT_EQ(row_named(rows, "(overflow)").tokens_in, 13u);
  EXPECT_EQ(row_named(rows, "(overflow)").calls, 3u);
}

// A moved-from aggregator is empty and still usable, and it keeps grouping by subject, as the "z"
// row shows. The moved-to one holds "a" (1) and an overflow row for "b" (2), which sorts first
// after assignment.
TEST(UsageAggregator, MovedFromAggregatorStartsEmpty) {
  UsageAggregator source(UsageDimension::subject, 1);
  source.fold(subject_event("a", 1));
  source.fold(subject_event("b", 2));
  UsageAggregator moved(std::move(source));
  source.fold(subject_event("a", 4));  // NOLINT(bugprone-use-after-move): reuse is allowed
  EXPECT_EQ(source.rows().size(), 1u);
  EXPECT_EQ(source.rows()[0].tokens_in, 4u);
  EXPECT_EQ(moved.rows().size(), 2u);
  EXPECT_EQ(row_named(moved.rows(), "a").tokens_in, 1u);
  UsageAggregator assigned(UsageDimension::total);
  assigned = std::move(moved);
  moved.fold(subject_event("z", 1));
  EXPECT_EQ(keys_of(moved.rows()), (std::vector<std::string>{"z"}));
  EXPECT_EQ(keys_of(assigned.rows()), (std::vector<std::string>{"(overflow)", "a"}));
}

// "big" leads with 9 billable tokens. The ties at 5 follow unsigned bytes, with 'B' before
// lowercase, "a" before "ab", and the UTF-8 key last.
TEST(UsageAggregator, RowsSortByBillableThenKeyBytes) {
  UsageAggregator agg(UsageDimension::subject);
  for (auto [subject, tokens] : std::vector<std::pair<std::string, std::uint64_t>>{
           {"b", 5}, {"a", 5}, {"big", 9}, {"ab", 5}, {"\xC3\xA9", 5}, {"z", 5}, {"B", 5}}) {
    agg.fold(subject_event(subject, tokens));
  }
  EXPECT_EQ(keys_of(agg.rows()), (std::vector<std::string>{"big", "B", "a", "ab", "b", "z", "\xC3\xA9"}));
}

// Three tiers of billable tokens over keys "k44" down to "k0", checked pairwise against the
// ordering rule.
TEST(SortAggregateRows, LongListsGiveTheSameOrder) {
  std::vector<UsageAggregateV1> rows;
  for (int i = 0; i < 45; ++i) {
    UsageAggregateV1 row;
    row.key = "k" + std::to_string(44 - i);
    row.billable_tokens = static_cast<std::uint64_t>(i % 3);
    rows.push_back(row);
  }
  sort_aggregate_rows(rows);
  for (std::size_t i = 1; i < rows.size(); ++i) {
    const auto& a = rows[i - 1];
    const auto& b = rows[i];
    EXPECT_TRUE(a.billable_tokens > b.billable_tokens || (a.billable_tokens == b.billable_tokens && a.key < b.key))
        << a.key << " before " << b.key;
  }
}

TEST(SortAggregateRows, ExactOrderOnBothSidesOfTwentyRows) {
  // Ascending by unsigned bytes: "" first, a prefix before its extensions,
  // upper case before lower case, bytes >= 0x80 after ASCII.
  const std::vector<std::string> byte_order = {"", "A", "B", "a", "ab", "abc", "b", "z", "\x7f", "\xC3\xA9", "\xFF"};
  struct Case {
    std::size_t keys;
    std::uint64_t tiers;
  } cases[] = {{0, 1}, {1, 1}, {11, 1}, {10, 2}, {11, 2}, {11, 3}};  // 0, 1, 11, 20, 22 and 33 rows
  for (const auto& c : cases) {
    std::vector<UsageAggregateV1> expected;
    // Counts tier down from tiers-1 to 0, so the expected list already runs in descending billable
    // order.
    for (std::uint64_t tier = c.tiers; tier-- > 0;) {
      for (std::size_t k = 0; k < c.keys; ++k) {
        UsageAggregateV1 row;
        // A tier prefix keeps keys unique across tiers and their order within one.
        row.key = (tier == 0 ? std::string() : std::to_string(tier)) + byte_order[k];
        row.billable_tokens = tier * 1000;
        // A distinct calls value in each row lets the full-row comparison catch a key separated
        // from its other fields.
        row.calls = k;
        expected.push_back(row);
      }
    }
    std::vector<UsageAggregateV1> input;
    // Because no row count is a multiple of 7, i*7 mod n visits each index exactly once, giving a
    // shuffled permutation.
    for (std::size_t i = 0; i < expected.size(); ++i) input.push_back(expected[(i * 7) % expected.size()]);
    sort_aggregate_rows(input);
    EXPECT_EQ(keys_of(input), keys_of(expected)) << expected.size() << " rows";
    EXPECT_EQ(input, expected) << expected.size() << " rows";
  }
}

TEST(UsageAggregator, TakesTheCapAsGiven) {
  // The default cap is 1024, and the largest value is kept as given.
  EXPECT_EQ(UsageAggregator(UsageDimension::subject).cap(), 1024u);
  EXPECT_EQ(UsageAggregator(UsageDimension::subject, kMax).cap(), kMax);
  UsageAggregator agg(UsageDimension::model, 0);
  EXPECT_EQ(agg.dimension(), UsageDimension::model);
  EXPECT_EQ(agg.cap(), 0u);
  agg.fold(event(1));
  EXPECT_EQ(keys_of(agg.rows()), (std::vector<std::string>{"(overflow)"}));
}

// Billable tokens are tokens_in + tokens_out + cache_read_tokens, plus reasoning tokens when they
// are not already inside tokens_out. With included unset, reasoning counts as inside unless
// tokens_out is smaller. So 10 out with 30 reasoning gives 100 + 10 + 20 + 30 = 160, while 30 with
// 30 gives 150.
TEST(CallBillableTokens, ReasoningRule) {
  struct Case {
    std::uint64_t tokens_out;
    std::optional<std::uint64_t> reasoning;
    std::optional<bool> included;
    std::uint64_t billable;
  } cases[] = {
      {50, 30, false, 200},
      {50, 30, true, 170},
      {50, 30, std::nullopt, 170},  // 50 is not less than 30
      {10, 30, std::nullopt, 160},
      {10, std::nullopt, false, 130},
      {30, 30, std::nullopt, 150},
  };
  for (const auto& c : cases) {
    UsageEvent e = event(100, c.tokens_out);
    e.cache_read_tokens = 20;
    e.reasoning_tokens = c.reasoning;
    e.reasoning_included = c.included;
    // Both the per-call function and a folded row must give the same number.
    EXPECT_EQ(call_billable_tokens(e), c.billable) << c.tokens_out;
    UsageAggregator agg(UsageDimension::total);
    agg.fold(e);
    EXPECT_EQ(agg.rows()[0].billable_tokens, c.billable);
  }
}

TEST(CallBillableTokens, SaturatesAtTheLargestValue) {
  // kMax + 5 stays at kMax.
  EXPECT_EQ(call_billable_tokens(event(kMax, 5)), kMax);
  UsageEvent e = event(1, 1);
  e.cache_creation_tokens = kMax;
  e.reasoning_tokens = kMax;
  e.reasoning_included = false;
  EXPECT_EQ(call_billable_tokens(e), kMax);
}

TEST(UsageAggregator, SumsSaturateInsteadOfWrapping) {
  UsageAggregator agg(UsageDimension::total);
  // half is 2^63, so two of them sum to 2^64, which wraps to 0 in plain u64 arithmetic; here every
  // field stays at kMax.
  const std::uint64_t half = kMax / 2 + 1;  // two of these wrap to 0 under plain addition
  for (int i = 0; i < 2; ++i) {
    UsageEvent e = event(half, half);
    e.cache_creation_tokens = half;
    e.cache_read_tokens = half;
    e.reasoning_tokens = half;
    agg.fold(e);
  }
  const auto rows = agg.rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].calls, 2u);
  EXPECT_EQ(rows[0].tokens_in, kMax);
  EXPECT_EQ(rows[0].tokens_out, kMax);
  EXPECT_EQ(rows[0].cache_creation_tokens, kMax);
  EXPECT_EQ(rows[0].cache_read_tokens, kMax);
  EXPECT_EQ(rows[0].reasoning_tokens, kMax);
  EXPECT_EQ(rows[0].billable_tokens, kMax);
  // Events with no cache-read observation count as unknown, so both calls land there.
  EXPECT_EQ(rows[0].cache_read_coverage, (CacheReadCoverage{.unknown = 2}));
}

TEST(NearestRankIndex, WorkedIndexes) {
  struct Case {
    std::size_t n, p50, p95;
  } cases[] = {{1, 0, 0}, {2, 0, 1}, {3, 1, 2}, {4, 1, 3}, {10, 4, 9}, {20, 9, 18}, {21, 10, 19}, {100, 49, 94}};
  for (const auto& c : cases) {
    EXPECT_EQ(nearest_rank_index(c.n, 0.5), c.p50) << c.n;
    EXPECT_EQ(nearest_rank_index(c.n, 0.95), c.p95) << c.n;
  }
}

// Sorted durations are 10, 20, 30, 40, so p50 is index 1 (20) and p95 index 3 (40). Sorted ttfts
// are 3, 5, 7, so their p50 is 5. The fields are samples, p50, p95 and ttft p50.
TEST(UsageAggregator, LatencySummaryPerRow) {
  UsageAggregator agg(UsageDimension::subject);
  const std::uint64_t durations[] = {10, 30, 20, 40};
  const std::uint64_t ttfts[] = {7, 3, 5};
  for (std::size_t i = 0; i < 4; ++i) {
    UsageEvent e = subject_event("timed", 1);
    e.duration_ms = durations[i];
    if (i < 3) e.time_to_first_token_ms = ttfts[i];
    agg.fold(e);
  }
  agg.fold(subject_event("timed", 1));  // no duration: not a sample
  UsageEvent ttft_only = subject_event("ttft_only", 1);
  ttft_only.time_to_first_token_ms = 9;
  // A time to first token without a duration gives no latency summary at all.
  agg.fold(ttft_only);
  const auto rows = agg.rows();
  EXPECT_EQ(row_named(rows, "timed").latency, (LatencySummary{4, 20, 40, 5}));
  EXPECT_EQ(row_named(rows, "ttft_only").latency, std::nullopt);
}

TEST(SummarizeLatency, TtftAbsentWithoutSamples) {
  const std::uint64_t d[] = {5};
  // With durations but no ttft samples, the ttft part is absent; with no durations, the whole
  // summary is absent even when ttft samples exist.
  EXPECT_EQ(summarize_latency(d, {}), (LatencySummary{1, 5, 5, std::nullopt}));
  const std::uint64_t t[] = {1, 2};
  EXPECT_EQ(summarize_latency({}, t), std::nullopt);
}

// Every call lands in exactly one bucket, so the five counts add up to calls. The unknown count of
// 3 is the missing observation plus the two disallowed status/source pairs.
TEST(UsageAggregator, CoverageCountsEveryCall) {
  UsageAggregator agg(UsageDimension::total);
  const std::optional<CacheReadObservation> observations[] = {
      CacheReadObservation{CacheReadStatus::reported, CacheReadSource::origin_usage},
      CacheReadObservation{CacheReadStatus::reported, CacheReadSource::caller_supplied},
      CacheReadObservation{CacheReadStatus::malformed, CacheReadSource::origin_usage},
      std::nullopt,
      CacheReadObservation{CacheReadStatus::absent, CacheReadSource::caller_supplied},  // disallowed
      CacheReadObservation{CacheReadStatus::unsupported, CacheReadSource::explicit_capability},
      CacheReadObservation{CacheReadStatus::absent, CacheReadSource::origin_usage},
      CacheReadObservation{CacheReadStatus::unsupported, CacheReadSource::origin_usage},  // disallowed
  };
  for (const auto& obs : observations) {
    UsageEvent e = event();
    e.cache_read_observation = obs;
    agg.fold(e);
  }
  const auto rows = agg.rows();
  EXPECT_EQ(rows[0].calls, 8u);
  EXPECT_EQ(rows[0].cache_read_coverage,
            (CacheReadCoverage{.reported = 2, .absent = 1, .malformed = 1, .unsupported = 1, .unknown = 3}));
}

// The three calls already in the row have no coverage, so they count as unknown next to the new
// reported one: 1 + 3 = 4.
TEST(FoldEventIntoBucket, RepairsMissingOrInconsistentCoverage) {
  UsageAggregateV1 row;
  row.key = "k";
  row.calls = 3;  // folded elsewhere without coverage
  UsageEvent reported = event();
  reported.cache_read_observation = CacheReadObservation{CacheReadStatus::reported, CacheReadSource::origin_usage};
  fold_event_into_bucket(row, reported);
  EXPECT_EQ(row.calls, 4u);
  EXPECT_EQ(row.cache_read_coverage, (CacheReadCoverage{.reported = 1, .unknown = 3}));

  // Coverage of 9 does not match the row's 4 calls, so it is replaced: the 4 earlier calls become
  // unknown, and the new reported call adds 1.
  row.cache_read_coverage = CacheReadCoverage{.reported = 9};  // does not add up to 4
  fold_event_into_bucket(row, reported);
  EXPECT_EQ(row.cache_read_coverage, (CacheReadCoverage{.reported = 1, .unknown = 4}));

  // The coverage sum overflows, so all 5 earlier calls become unknown, and the new event adds a
  // sixth because it has no observation.
  row.cache_read_coverage = CacheReadCoverage{.reported = kMax, .absent = 6};  // sum overflows
  fold_event_into_bucket(row, event());
  EXPECT_EQ(row.calls, 6u);
  EXPECT_EQ(row.cache_read_coverage, (CacheReadCoverage{.unknown = 6}));
}

TEST(UsageAggregator, RowsLeaveTheAggregatorUnchanged) {
  UsageAggregator agg(UsageDimension::total);
  UsageEvent e = event(1, 2);
  e.duration_ms = 10;
  agg.fold(e);
  const auto first = agg.rows();
  // Calling rows() twice gives the same rows, and folding can continue afterwards.
  EXPECT_EQ(agg.rows(), first);
  e.duration_ms = 30;
  agg.fold(e);
  const auto second = agg.rows();
  EXPECT_EQ(second[0].calls, 2u);
  EXPECT_EQ(second[0].tokens_in, 2u);
  // Two samples give p50 at index 0 (10) and p95 at index 1 (30); no event had a ttft.
  EXPECT_EQ(second[0].latency, (LatencySummary{2, 10, 30, std::nullopt}));
}

// Fields come in a fixed order, with the coverage object before reasoning_tokens. The latency
// object appears only when the row has duration samples, and ttft_p50_ms only when it has ttft
// samples, as row "c" shows. Rows sort b (14), a (3), c (0), and the quote in "b\"q" is escaped.
TEST(WriteAggregateRows, RowObjects) {
  UsageAggregator agg(UsageDimension::subject);
  UsageEvent a = subject_event("a", 1);
  a.tokens_out = 2;
  a.cache_read_observation = CacheReadObservation{CacheReadStatus::absent, CacheReadSource::origin_usage};
  agg.fold(a);
  EXPECT_EQ(json_of(agg.rows()),
            R"([{"key":"a","calls":1,"tokens_in":1,"tokens_out":2,"cache_creation_tokens":0,"cache_read_tokens":0,)"
            R"("cache_read_coverage":{"reported":0,"absent":1,"malformed":0,"unsupported":0,"unknown":0},)"
            R"("reasoning_tokens":0,"billable_tokens":3}])");

  UsageEvent b = subject_event("b\"q", 10);
  b.duration_ms = 250;
  b.time_to_first_token_ms = 40;
  b.reasoning_tokens = 4;
  agg.fold(b);
  UsageEvent c = subject_event("c", 0);
  c.duration_ms = 7;
  agg.fold(c);
  EXPECT_EQ(json_of(agg.rows()),
            R"([{"key":"b\"q","calls":1,"tokens_in":10,"tokens_out":0,"cache_creation_tokens":0,"cache_read_tokens":0,)"
            R"("cache_read_coverage":{"reported":0,"absent":0,"malformed":0,"unsupported":0,"unknown":1},)"
            R"("reasoning_tokens":4,"billable_tokens":14,"latency":{"samples":1,"p50_ms":250,"p95_ms":250,"ttft_p50_ms":40}},)"
            R"({"key":"a","calls":1,"tokens_in":1,"tokens_out":2,"cache_creation_tokens":0,"cache_read_tokens":0,)"
            R"("cache_read_coverage":{"reported":0,"absent":1,"malformed":0,"unsupported":0,"unknown":0},)"
            R"("reasoning_tokens":0,"billable_tokens":3},)"
            R"({"key":"c","calls":1,"tokens_in":0,"tokens_out":0,"cache_creation_tokens":0,"cache_read_tokens":0,)"
            R"("cache_read_coverage":{"reported":0,"absent":0,"malformed":0,"unsupported":0,"unknown":1},)"
            R"("reasoning_tokens":0,"billable_tokens":0,"latency":{"samples":1,"p50_ms":7,"p95_ms":7}}])");
}

// A row built by hand has no coverage or latency, so both keys are left out, and an empty key is
// written as "".
TEST(WriteAggregateRows, AbsentOptionalsLeaveTheirKeysOut) {
  UsageAggregateV1 row;
  row.key = "";
  row.calls = kMax;
  EXPECT_EQ(json_of({row}),
            R"([{"key":"","calls":18446744073709551615,"tokens_in":0,"tokens_out":0,"cache_creation_tokens":0,)"
            R"("cache_read_tokens":0,"reasoning_tokens":0,"billable_tokens":0}])");
}

// Unlike the row writer, which omits absent latency, this helper writes the key with null, and a
// ttft of 0 is still written.
TEST(WriteEntryOptLatency, NullForAbsent) {
  std::string out;
  json::ObjectWriter obj(out);
  write_entry_opt_latency(obj, "a", std::nullopt);
  write_entry_opt_latency(obj, "b", LatencySummary{2, 1, 3, 0});
  obj.close();
  EXPECT_EQ(out, R"({"a":null,"b":{"samples":2,"p50_ms":1,"p95_ms":3,"ttft_p50_ms":0}})");
}

}  // namespace
}  // namespace korvel::metering
