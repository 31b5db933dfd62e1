// What runs around each call: credential expiry, and the duration helpers
// the buffered call and the forwarding stream share.
#include "korvel/transport/per_call.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <optional>
#include <vector>

#include "korvel/transport/factories.h"

namespace korvel::transport {
namespace {

using namespace std::chrono_literals;

// The rows fix the boundary: with now at 1000, expiry 1031 passes while 1030 and 1000 fail. No
// expiry always passes, a known expiry with an unknown time fails, and max against max minus 10
// also fails. Every failure is the authentication error.
TEST(CredentialExpiry, Table) {
  struct Row {
    std::optional<std::uint64_t> expiry;
    std::optional<std::uint64_t> now;
    bool ok;
  };
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  const std::vector<Row> rows = {
      {std::nullopt, 1000, true}, {std::nullopt, std::nullopt, true}, {1031, 1000, true}, {1030, 1000, false},
      {1000, 1000, false},        {1031, std::nullopt, false},        {max, max - 10, false},
  };
  for (const auto& row : rows) {
    TypedProviderHandle h{row.expiry, nullptr};
    const auto r = check_credential_expiry_at(h, row.now);
    EXPECT_EQ(r.ok(), row.ok);
    if (!r.ok()) {
      EXPECT_EQ(r.error(), ProviderError::authentication());
    }
  }
  // Without an explicit time, a handle with no expiry passes and one with expiry 1 fails.
  EXPECT_TRUE(check_credential_expiry(TypedProviderHandle{}).ok());
  EXPECT_FALSE(check_credential_expiry(TypedProviderHandle{1, nullptr}).ok());
}

// duration_millis truncates and clamps, so 1999999900ns gives 1999 and -5ns gives 0.
// record_duration_ms fills an empty usage and marks it as boundary. A usage that already has a
// duration keeps it and is marked as origin, unless its source was already boundary.
TEST(Durations, MillisAndRecording) {
  EXPECT_EQ(duration_millis(1999999900ns), 1999u);
  EXPECT_EQ(duration_millis(-5ns), 0u);
  EXPECT_LE(elapsed_millis(std::chrono::steady_clock::now()), 1000u);
  metering::UsageV2 u;
  record_duration_ms(u, 42);
  EXPECT_EQ(u.duration_ms, 42u);
  EXPECT_EQ(u.duration_source, metering::LatencySource::boundary);
  metering::UsageV2 origin;
  origin.duration_ms = 7;
  record_duration_ms(origin, 42);
  EXPECT_EQ(origin.duration_ms, 7u);
  EXPECT_EQ(origin.duration_source, metering::LatencySource::origin);
  origin.duration_source = metering::LatencySource::boundary;
  record_duration_ms(origin, 42);
  EXPECT_EQ(origin.duration_source, metering::LatencySource::boundary);
}

// elapsed_millis truncates, so 1.999999 ms gives 1 and 3 s plus 4.5 ms gives 3004; an end before
// the start gives 0.
TEST(ElapsedMillis, TruncatesAndSaturates) {
  const std::chrono::steady_clock::time_point t0{};
  EXPECT_EQ(elapsed_millis(t0, t0), 0u);
  EXPECT_EQ(elapsed_millis(t0 + std::chrono::nanoseconds(1'999'999), t0), 0u);
  EXPECT_EQ(elapsed_millis(t0, t0 + std::chrono::nanoseconds(1'999'999)), 1u);
  EXPECT_EQ(elapsed_millis(t0, t0 + std::chrono::seconds(3) + std::chrono::microseconds(4500)), 3004u);
}

}  // namespace
}  // namespace korvel::transport
