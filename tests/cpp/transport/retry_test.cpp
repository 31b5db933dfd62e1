// The pure timing rules of the resilience layer and the URL helpers.
#include "korvel/transport/retry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "korvel/transport/url.h"

namespace korvel::transport {
namespace {

using namespace std::chrono_literals;

// Each row expects 200 ms doubled n times: n = 7 gives 25600 ms, and n = 8 would give 51200 ms,
// which is above the 30 s cap. The cap then holds for every larger n up to 0xFFFFFFFF.
TEST(Backoff, DoublesFromTheBaseAndCapsAtThirtySeconds) {
  struct Row {
    std::uint32_t n;
    Nanos want;
  };
  const std::vector<Row> rows = {
      {0, 200ms},  {1, 400ms},  {2, 800ms},  {3, 1600ms}, {4, 3200ms}, {5, 6400ms}, {6, 12800ms},
      {7, 25600ms}, {8, 30s},   {9, 30s},    {31, 30s},   {32, 30s},   {33, 30s},   {0xFFFFFFFFu, 30s},
  };
  for (const auto& row : rows) EXPECT_EQ(backoff_delay(kRetryBaseDelay, row.n), row.want) << row.n;
}

TEST(Backoff, FactorSaturatesAtThirtyTwoBitsAndNeverOverflows) {
  // With a tiny base the cap does not hide the factor: 2^31, then 2^32 - 1.
  EXPECT_EQ(backoff_delay(1ns, 31), Nanos(std::int64_t{1} << 31));
  // At n = 32 and at n = 1000 the factor stays at 0xFFFFFFFF instead of shifting further.
  EXPECT_EQ(backoff_delay(1ns, 32), Nanos(0xFFFFFFFFll));
  EXPECT_EQ(backoff_delay(1ns, 1000), Nanos(0xFFFFFFFFll));
  // A product beyond the duration range saturates before the cap applies.
  EXPECT_EQ(backoff_delay(Nanos::max(), 40), 30s);
  // A zero base stays zero for any n; the cap only lowers a delay and never raises one.
  EXPECT_EQ(backoff_delay(Nanos::zero(), 40), Nanos::zero());
}

// Going by these rows, rate limits, transport errors, timeouts and upstream 500 and 503 are
// retried. Upstream 499, 404 and 403, invalid requests, authentication failures and an open
// circuit are final.
TEST(RetryRule, WhichErrorsAreRetried) {
  using E = ProviderError;
  struct Row {
    E error;
    bool retryable;
  };
  const std::vector<Row> rows = {
      {E::rate_limited(), true},
      {E::transport("x"), true},
      {E::timeout(1s), true},
      {E::upstream(500, std::nullopt, std::nullopt), true},
      {E::upstream(503, "b", "r"), true},
      {E::upstream(499, std::nullopt, std::nullopt), false},
      {E::upstream(404, std::nullopt, std::nullopt), false},
      {E::upstream(403, std::nullopt, std::nullopt), false},
      {E::invalid_request("x"), false},
      {E::authentication(), false},
      {E::circuit_open(), false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(is_retryable(row.error), row.retryable) << format_provider_error(row.error);
  }
}

// retry_wait joins the budget to is_retryable. With three retries and a 503, attempts 0, 1 and 2
// wait 200, 400 and 800 ms, and attempt 3 gets nothing. A default policy allows no retry, and a
// non-retryable error gets none even with budget left.
TEST(RetryRule, WaitsUntilRetriesRunOut) {
  const RetryPolicy three{kRetryBaseDelay, 3};
  const auto busy = ProviderError::upstream(503, std::nullopt, std::nullopt);
  EXPECT_EQ(retry_wait(three, busy, 0), Nanos(200ms));
  EXPECT_EQ(retry_wait(three, busy, 1), Nanos(400ms));
  EXPECT_EQ(retry_wait(three, busy, 2), Nanos(800ms));
  EXPECT_EQ(retry_wait(three, busy, 3), std::nullopt);
  EXPECT_EQ(retry_wait(RetryPolicy{}, busy, 0), std::nullopt);
  EXPECT_EQ(retry_wait(three, ProviderError::authentication(), 0), std::nullopt);
  const RetryPolicy all{kRetryBaseDelay, 0xFFFFFFFFu};
  // With the largest budget, attempt 0xFFFFFFFE still waits the 30 s cap, and attempt 0xFFFFFFFF,
  // equal to the budget, stops, so the comparison does not wrap.
  EXPECT_EQ(retry_wait(all, busy, 0xFFFFFFFEu), Nanos(30s));
  EXPECT_EQ(retry_wait(all, busy, 0xFFFFFFFFu), std::nullopt);
}

// deadline_after adds the duration to now but returns time_point::max() when the sum would pass
// it; a zero duration yields now itself.
TEST(Deadline, SaturatesAtTheLargestInstant) {
  using C = std::chrono::steady_clock;
  const auto now = C::now();
  EXPECT_EQ(deadline_after<C>(now, 1s), now + 1s);
  EXPECT_EQ(deadline_after<C>(now, Nanos::max()), C::time_point::max());
  EXPECT_EQ(deadline_after<C>(now, Nanos::zero()), now);
}

// Any input below 1 ms, including zero, negative zero, negatives and NaN, comes out as 1 ms.
// Finite values round to the nearest nanosecond: 1.0000000004 s gives 1 s and 1.0000000006 s gives
// 1000000001 ns. Infinity and out-of-range values saturate at Nanos::max().
TEST(SecondsToDuration, FloorAndRounding) {
  struct Row {
    double in;
    Nanos want;
  };
  const std::vector<Row> rows = {
      {0.0, 1ms},
      {-0.0, 1ms},
      {-5.0, 1ms},
      {std::nan(""), 1ms},
      {0.0005, 1ms},
      {0.001, 1ms},
      {2.5, 2500ms},
      {120.0, 120s},
      {1.0000000004, 1s},
      {1.0000000006, 1000000001ns},
      {std::numeric_limits<double>::infinity(), Nanos::max()},
      {1e30, Nanos::max()},
  };
  for (const auto& row : rows) EXPECT_EQ(seconds_to_duration(row.in), row.want) << row.in;
}

// Every trailing slash of the base is stripped, so "///" leaves an empty base, and the path is
// appended as given, so a base ending in /v1/ plus /v1/messages keeps both segments.
TEST(EndpointUrl, TrailingSlashesGoEveryOne) {
  EXPECT_EQ(endpoint_url("https://h/v1///", "/chat/completions"), "https://h/v1/chat/completions");
  EXPECT_EQ(endpoint_url("https://h/v1", "/chat/completions"), "https://h/v1/chat/completions");
  EXPECT_EQ(endpoint_url("///", "/api/chat"), "/api/chat");
  EXPECT_EQ(endpoint_url("https://h/v1/", "/v1/messages"), "https://h/v1/v1/messages");
}

// The path goes in front of the base's query; a fragment is dropped.
TEST(EndpointUrl, QueryAndFragmentOfTheBase) {
  struct Row {
    std::string base;
    std::string extra_query;
    std::string want;
  };
  // The base splits at its first '?', so a '/' or a second '?' inside the query stays in it. A
  // bare '?' is kept without extra_query but gives way to "?alt=sse" with it. A '#' before the '?'
  // drops the query along with the fragment.
  const std::vector<Row> rows = {
      {"https://h/x?q=1", "", "https://h/x/responses?q=1"},
      {"https://h/v1//?api-version=2024-10-21", "", "https://h/v1/responses?api-version=2024-10-21"},
      {"https://h/v1?a=1&b=/c?d", "", "https://h/v1/responses?a=1&b=/c?d"},
      {"https://h/v1?", "", "https://h/v1/responses?"},
      {"https://h/v1#frag", "", "https://h/v1/responses"},
      {"https://h/v1/#frag?q=1", "", "https://h/v1/responses"},
      {"https://h/v1?q=1#frag", "", "https://h/v1/responses?q=1"},
      {"https://h?q=1", "", "https://h/responses?q=1"},
      {"https://h/v1", "alt=sse", "https://h/v1/responses?alt=sse"},
      {"https://h/v1?q=1", "alt=sse", "https://h/v1/responses?q=1&alt=sse"},
      {"https://h/v1?", "alt=sse", "https://h/v1/responses?alt=sse"},
      {"https://h/v1/#f", "alt=sse", "https://h/v1/responses?alt=sse"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(endpoint_url(row.base, "/responses", row.extra_query), row.want) << row.base << " " << row.extra_query;
  }
}

// '/' and the characters of "a_b.c~d" pass through, while '?', '#', ':', space, '%' and bytes
// above ASCII are percent-encoded. A segment that is exactly "." or ".." becomes %2E escapes, but
// "..." and "..a" pass unchanged.
TEST(GeminiModel, EncodedAsPathText) {
  struct Row {
    std::string in;
    std::string want;
  };
  const std::vector<Row> rows = {
      {"gemini-3-flash", "gemini-3-flash"},
      {"models/g", "models/g"},
      {"a_b.c~d", "a_b.c~d"},
      {"g?key=x", "g%3Fkey%3Dx"},
      {"g#frag", "g%23frag"},
      {"g%2e", "g%252e"},
      {"..", "%2E%2E"},
      {".", "%2E"},
      {"../../x", "%2E%2E/%2E%2E/x"},
      {"a/./b", "a/%2E/b"},
      {"a/..", "a/%2E%2E"},
      {"...", "..."},
      {"..a", "..a"},
      {"g:1", "g%3A1"},
      {"sp ace", "sp%20ace"},
      {"\xC3\xA9", "%C3%A9"},
      {"", ""},
  };
  for (const auto& row : rows) EXPECT_EQ(encode_gemini_model(row.in), row.want) << row.in;
}

}  // namespace
}  // namespace korvel::transport
