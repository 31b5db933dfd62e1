/*
 * Tests the wrapper from box_forwarding_event_stream, which passes events through and fills
 * latency figures into usage events. Each case feeds a fixed list of items through it and drains
 * the result. The clock is stepping_now, and its counter g_readings is shared by every case and
 * reset in forward, so a test can also count how many clock readings the wrapper took. The cases
 * cover the first event fixing the time to first token, usage events with and without provider
 * figures, an error item ending the stream, and other events passing unchanged.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "korvel/codecs/stream_frame.h"
#include "stream_support.h"

namespace korvel::codecs {
namespace {

using contract::ChatStreamEventV1;
using metering::LatencySource;
using transport::EventStreamItem;

// A clock that advances 10 ms per reading, from a fixed start.
const rt::Instant kStart{};
int g_readings = 0;
// The counter is bumped before use, so the first reading is kStart + 10 ms and the second kStart +
// 20 ms, and g_readings equals the number of readings taken.
rt::Instant stepping_now() { return kStart + std::chrono::milliseconds(10 * ++g_readings); }

std::vector<EventStreamItem> forward(std::vector<EventStreamItem> items) {
  // Resetting here makes each stream's readings start again at 10 ms and lets a test read
  // g_readings as this stream's count alone.
  g_readings = 0;
  return test::drain(box_forwarding_event_stream(transport::vector_stream(std::move(items)), kStart, &stepping_now));
}

EventStreamItem start_event() { return ChatStreamEventV1{ChatStreamEventV1::ResponseStart{}}; }
EventStreamItem usage_event(metering::UsageV2 usage = {}) {
  return ChatStreamEventV1{ChatStreamEventV1::Usage{.usage = std::move(usage)}};
}
// Precondition: the item must hold a Usage event, or std::get throws.
const metering::UsageV2& usage_of(const EventStreamItem& item) {
  return std::get<ChatStreamEventV1::Usage>(item.value().value).usage;
}

TEST(ForwardingStream, FirstEventFixesTimeToFirstTokenAndUsageGetsDurations) {
  metering::UsageV2 origin;
  origin.duration_ms = 999;  // reported by the provider, no source yet
  metering::UsageV2 boundary;
  boundary.duration_ms = 5;
  boundary.duration_source = LatencySource::boundary;
  boundary.time_to_first_token_ms = 3;
  // Trace: the start event takes reading 1 (10 ms), which becomes the time to first token. The
  // empty usage event takes reading 2, so its duration is 20 ms and both sources are boundary. The
  // second keeps the provider's 999 and marks it origin. The third keeps its own 5 and 3, and its
  // time to first token, given with no source, is marked origin.
  const auto out = forward({start_event(), usage_event(), usage_event(origin), usage_event(boundary)});
  ASSERT_EQ(out.size(), 4u);
  // Readings: 10 ms at the first event, then one per usage event.
  EXPECT_EQ(usage_of(out[1]).duration_ms, 20u);
  EXPECT_EQ(usage_of(out[1]).duration_source, LatencySource::boundary);
  EXPECT_EQ(usage_of(out[1]).time_to_first_token_ms, 10u);
  EXPECT_EQ(usage_of(out[1]).time_to_first_token_source, LatencySource::boundary);
  EXPECT_EQ(usage_of(out[2]).duration_ms, 999u);
  EXPECT_EQ(usage_of(out[2]).duration_source, LatencySource::origin);
  EXPECT_EQ(usage_of(out[2]).time_to_first_token_ms, 10u);
  EXPECT_EQ(usage_of(out[3]).duration_ms, 5u);
  EXPECT_EQ(usage_of(out[3]).duration_source, LatencySource::boundary);
  EXPECT_EQ(usage_of(out[3]).time_to_first_token_ms, 3u);
  EXPECT_EQ(usage_of(out[3]).time_to_first_token_source, LatencySource::origin);
}

TEST(ForwardingStream, UsageAsFirstEvent) {
  const auto out = forward({usage_event()});
  ASSERT_EQ(out.size(), 1u);
  // With no start event before it, the usage event is itself the first event, so its time to first
  // token is no later than its duration.
  EXPECT_LE(*usage_of(out[0]).time_to_first_token_ms, *usage_of(out[0]).duration_ms);
}

TEST(ForwardingStream, ErrorItemPassesAndEnds) {
  std::vector<EventStreamItem> items;
  // The error comes first, so the start event after it shows whether the stream goes on past an
  // error.
  items.emplace_back(fail(transport::ProviderError::circuit_open()));
  items.push_back(start_event());
  const auto out = forward(std::move(items));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_FALSE(out[0].ok());
  EXPECT_EQ(g_readings, 0);  // no first-event time was taken
}

TEST(ForwardingStream, OtherEventsPassUnchanged) {
  const auto out = forward({start_event(), ChatStreamEventV1{ChatStreamEventV1::TextDelta{.delta = "x"}}});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(std::get<ChatStreamEventV1::TextDelta>(out[1].value().value).delta, "x");
  // Only the start event took a reading; the text delta passed without one.
  EXPECT_EQ(g_readings, 1);
}

}  // namespace
}  // namespace korvel::codecs
