/*
 * Exercises per-attempt observation. A call context holds the record channel, the call label, the
 * 16-byte call id and a shared ordinal counter, and begin_attempt draws the next ordinal from it,
 * emits a started record and returns a tracker. The tracker gathers the response status and
 * request id in its response slot, plus any observed usage. The tests expect a single finished
 * record after that, from finish_attempt_success, finish_attempt_with_error, the tracker's
 * release, or an ObservedAttemptStream that took it over. Records the channel refuses or cannot
 * hold are dropped and counted on the context, and names are sanitized with truncate_to_bytes.
 */
#include "korvel/transport/attempt.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "korvel/base/log.h"

namespace korvel::transport {
namespace {

using metering::ParsedUsage;
using metering::UsageCompleteness;

// The call id given to every test context; its bytes reappear as lowercase hex in the attempt id
// checked in BeginAttempt.
constexpr std::array<std::uint8_t, 16> kCallId = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                                                  0x08, 0x09, 0x0a, 0x0b, 0xfc, 0xfd, 0xfe, 0xff};

// A test sink: a bounded channel whose receiver the test reads.
struct TestSink {
  // Builds the channel, then a context over its sender with a fixed label and call id, then a sink
  // for that context. first_ordinal seeds the shared counter: with the default 0 the first attempt
  // gets ordinal 1, and kExhausted makes begin_attempt refuse.
  explicit TestSink(std::size_t capacity = 64, std::uint64_t first_ordinal = 0) {
    auto [tx, rx] = rt::channel<AttemptRecord>(capacity);
    receiver = std::move(rx);
    context = std::make_shared<AttemptCallContext>(std::move(tx), "call-label", kCallId, first_ordinal);
    sink = make_attempt_sink(context);
  }
  // Takes only what has already been delivered, without blocking, in channel order; records sent
  // later stay for the next call.
  std::vector<AttemptRecord> records() {
    std::vector<AttemptRecord> out;
    while (auto r = receiver.try_recv()) out.push_back(std::move(*r));
    return out;
  }
  // Assigning a default Receiver here drops the only receiver, which the refused-record test
  // relies on.
  rt::Receiver<AttemptRecord> receiver;
  std::shared_ptr<AttemptCallContext> context;
  AttemptSink sink;
};

// std::get throws std::bad_variant_access if the record is not a finished one, so callers pass an
// index they expect to hold the finish.
const AttemptFinished& finished_of(const AttemptRecord& r) { return std::get<AttemptFinished>(r.phase); }

TEST(TruncateToBytes, Table) {
  const std::string hundred(100, 'n');
  // At the 96-byte limit, a 100-byte ASCII string is simply cut.
  EXPECT_EQ(truncate_to_bytes(hundred, 96), std::string(96, 'n'));
  // A two-byte character across the limit is left out whole.
  EXPECT_EQ(truncate_to_bytes(std::string(95, 'a') + "\xc3\xa9" + "b", 96), std::string(95, 'a'));
  // Controls become U+FFFD (three bytes), counted against the limit.
  EXPECT_EQ(truncate_to_bytes("a\nb", 256), "a\xef\xbf\xbd" "b");
  // Limit 3: 'a' costs 1 byte and the replacement would cost 3 more (4 > 3), so the cut falls
  // before it and 'b' is lost too.
  EXPECT_EQ(truncate_to_bytes("a\nb", 3), "a");
  // Tab, DEL and the two-byte control U+0085 each become one replacement character.
  EXPECT_EQ(truncate_to_bytes("t\tx\x7f\xc2\x85", 256), "t\xef\xbf\xbdx\xef\xbf\xbd\xef\xbf\xbd");
  // A later, shorter character is not considered once one did not fit.
  EXPECT_EQ(truncate_to_bytes("ab\xe2\x82\xac" "c", 4), "ab");
  // Empty input stays empty.
  EXPECT_EQ(truncate_to_bytes("", 10), "");
  // A lone invalid byte is replaced just like a control, costing 3 bytes.
  EXPECT_EQ(truncate_to_bytes("\xff", 10), "\xef\xbf\xbd");
}

TEST(BeginAttempt, StartedRecordAndId) {
  TestSink t;
  // The 100-character endpoint name is cut to 96 bytes, and the newline in the model becomes
  // U+FFFD.
  auto tracker = begin_attempt(t.sink, std::string(100, 'e'), std::string_view("model\n1"));
  ASSERT_TRUE(tracker);
  EXPECT_EQ(tracker->attempt_id(), "att_000102030405060708090a0bfcfdfeff_0000000000000001");
  // The id is "att_", then 32 hex digits of the call id, "_", and the ordinal padded to 16 digits:
  // 4 + 32 + 1 + 16 = 53.
  EXPECT_EQ(tracker->attempt_id().size(), 53u);
  EXPECT_EQ(tracker->endpoint_name(), std::string(96, 'e'));
  EXPECT_EQ(tracker->request_model(), "model\xef\xbf\xbd" "1");
  auto records = t.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].phase, AttemptPhase(AttemptStarted{}));
  EXPECT_EQ(records[0].call_label, "call-label");
  EXPECT_EQ(records[0].attempt_ordinal, 1u);
  EXPECT_EQ(records[0].record_marker, 1);
  // Only a lower bound, since the stamp is wall-clock milliseconds since the Unix epoch.
  EXPECT_GT(records[0].emitted_unix_ms, 1'600'000'000'000);
  // A derived sink shares the context, so its counter continues at 2 instead of restarting.
  auto second = begin_attempt(derive_attempt_sink(t.sink), "e", std::nullopt);
  EXPECT_EQ(second->attempt_ordinal(), 2u);
  EXPECT_FALSE(second->request_model());
}

TEST(BeginAttempt, ExhaustedCounterGivesNoTracker) {
  // Seeding at kExhausted leaves no ordinal to give: no tracker, no started record, and the
  // counter is neither advanced nor wrapped.
  TestSink t(64, AttemptCallContext::kExhausted);
  EXPECT_FALSE(begin_attempt(t.sink, "e", std::nullopt));
  EXPECT_TRUE(t.records().empty());
  EXPECT_EQ(t.context->ordinal_counter.load(), AttemptCallContext::kExhausted);
}

TEST(BeginAttempt, ConcurrentAttemptsGetDistinctOrdinals) {
  // Four threads take 50 ordinals each from one counter. 200 distinct values with a maximum of 200
  // means exactly 1 to 200, with nothing lost or repeated. Capacity 1024 holds all 400 records
  // (started plus finished per attempt), so none is dropped.
  TestSink t(1024);
  std::vector<std::thread> threads;
  std::vector<std::vector<std::uint64_t>> seen(4);
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < 50; ++k) {
        auto tr = begin_attempt(derive_attempt_sink(t.sink), "e", std::nullopt);
        seen[i].push_back(tr->attempt_ordinal());
        finish_attempt_success(*tr, std::nullopt);
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::uint64_t> all;
  for (const auto& s : seen) all.insert(s.begin(), s.end());
  EXPECT_EQ(all.size(), 200u);
  EXPECT_EQ(*all.rbegin(), 200u);
  EXPECT_EQ(t.records().size(), 400u);
}

http::HeaderMap headers(std::vector<http::HeaderMap::Entry> entries) {
  http::HeaderMap h;
  for (auto& [n, v] : entries) h.append(n, v);
  return h;
}

TEST(RecordAttemptResponse, RequestIdRules) {
  struct Case {
    std::vector<http::HeaderMap::Entry> headers;
    std::optional<std::string_view> family;
    std::optional<std::string> request_id;
  };
  // x-request-id wins over request-id. If it is present but not valid UTF-8, there is no id at all
  // rather than a fallback. A family header is read only when it is named. Empty and tab-holding
  // values are stored as they are.
  const Case cases[] = {
      {{{"x-request-id", "x1"}, {"request-id", "r1"}}, std::nullopt, "x1"},
      {{{"x-request-id", "bad\x80"}, {"request-id", "r1"}}, std::nullopt, std::nullopt},
      {{{"request-id", "r1"}}, std::nullopt, "r1"},
      {{{"msh-request-id", "m1"}}, std::string_view("msh-request-id"), "m1"},
      {{{"msh-request-id", "m1"}}, std::nullopt, std::nullopt},
      {{{"x-request-id", ""}}, std::nullopt, ""},
      {{{"x-request-id", "a\tb"}}, std::nullopt, "a\tb"},
      {{}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    AttemptResponseSlot slot;
    record_attempt_response(slot, 200, headers(c.headers), c.family);
    EXPECT_EQ(slot.read(), (AttemptResponseSlot::Snapshot{200, c.request_id}));
  }
  // The slot keeps the first response recorded, so the later 200 replaces neither the 500 nor its
  // id.
  AttemptResponseSlot slot;
  record_attempt_response(slot, 500, headers({{"x-request-id", "first"}}));
  record_attempt_response(slot, 200, headers({{"x-request-id", "second"}}));
  EXPECT_EQ(slot.read(), (AttemptResponseSlot::Snapshot{500, "first"}));
}

TEST(AttemptResponseSnapshot, TabBecomesReplacementCharacter) {
  TestSink t;
  auto tracker = begin_attempt(t.sink, "e", std::nullopt);
  // Before any response is recorded, the snapshot is empty.
  EXPECT_EQ(attempt_response_snapshot(*tracker), AttemptResponseSlot::Snapshot{});
  record_attempt_response(*tracker->response_slot(), 200, headers({{"x-request-id", "a\tb"}}));
  // The raw tab kept in the slot becomes U+FFFD only when the snapshot is taken.
  EXPECT_EQ(attempt_response_snapshot(*tracker), (AttemptResponseSlot::Snapshot{200, "a\xef\xbf\xbd" "b"}));
}

TEST(FinishAttemptWithError, OutcomeStatusAndRequestIdByKind) {
  struct Case {
    ProviderError error;
    AttemptOutcome outcome;
    std::optional<std::uint16_t> status;
    std::optional<std::string> request_id;
  };
  // Rate limits and upstream errors are HTTP errors. 429 and the upstream status replace the
  // slot's 200, and an upstream request id replaces the slot's when one is given. Every other kind
  // keeps the slot's status: transport, invalid request and open circuit count as request errors,
  // and the timeout counts as timed_out.
  const Case cases[] = {
      {ProviderError::rate_limited(), AttemptOutcome::http_error, 429, "slot"},
      {ProviderError::authentication(), AttemptOutcome::http_error, 200, "slot"},
      {ProviderError::upstream(503, "b", "up"), AttemptOutcome::http_error, 503, "up"},
      {ProviderError::upstream(502, std::nullopt, std::nullopt), AttemptOutcome::http_error, 502, "slot"},
      {ProviderError::transport("cut"), AttemptOutcome::request_error, 200, "slot"},
      {ProviderError::invalid_request("x"), AttemptOutcome::request_error, 200, "slot"},
      {ProviderError::circuit_open(), AttemptOutcome::request_error, 200, "slot"},
      {ProviderError::timeout(std::chrono::seconds(1)), AttemptOutcome::timed_out, 200, "slot"},
  };
  for (const auto& c : cases) {
    TestSink t;
    auto tracker = begin_attempt(t.sink, "e", std::nullopt);
    record_attempt_response(*tracker->response_slot(), 200, headers({{"x-request-id", "slot"}}));
    finish_attempt_with_error(*tracker, c.error);
    finish_attempt_with_error(*tracker, c.error);  // already finished: nothing more
    tracker.reset();                               // finished: nothing on release
    auto records = t.records();
    ASSERT_EQ(records.size(), 2u);
    const auto& f = finished_of(records[1]);
    EXPECT_EQ(f.attempt_outcome, c.outcome);
    EXPECT_EQ(f.answer_status, c.status);
    EXPECT_EQ(f.answer_request_id, c.request_id);
    // No usage was observed, so each error finish reports usage unavailable.
    EXPECT_EQ(f.usage_state, UsageCompleteness::unavailable);
  }
}

TEST(FinishAttemptOnDrop, CancelledOrTimedOutByTheScopeChain) {
  TestSink t;
  {
    auto tracker = begin_attempt(derive_attempt_sink(t.sink), "e", std::nullopt);
    // Setting any observed usage, even an empty one, makes the dropped attempt's usage partial
    // instead of unavailable.
    tracker->set_observed_usage(ParsedUsage{});
  }
  AttemptSink attempt_sink = derive_attempt_sink(t.sink);
  {
    auto tracker = begin_attempt(derive_attempt_sink(attempt_sink), "e", std::nullopt);
    // A timeout marked on the outer sink's scope is seen through the derived chain, so dropping
    // this unfinished tracker reports timed_out rather than cancelled.
    attempt_sink.scope->mark_timed_out();  // a parent of the tracker's scope
  }
  auto records = t.records();
  // Started and finished records alternate, one pair per attempt.
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(finished_of(records[1]).attempt_outcome, AttemptOutcome::cancelled);
  EXPECT_EQ(finished_of(records[1]).usage_state, UsageCompleteness::partial);
  EXPECT_EQ(finished_of(records[3]).attempt_outcome, AttemptOutcome::timed_out);
  EXPECT_EQ(finished_of(records[3]).usage_state, UsageCompleteness::unavailable);
}

TEST(FinishAttemptSuccess, FinalWithUsage) {
  TestSink t;
  auto tracker = begin_attempt(t.sink, "e", std::nullopt);
  ParsedUsage u;
  u.tokens_in = 3;
  finish_attempt_success(*tracker, u);
  auto records = t.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(finished_of(records[1]).attempt_outcome, AttemptOutcome::succeeded);
  // A finish given usage reports it as final and carries it unchanged.
  EXPECT_EQ(finished_of(records[1]).usage_state, UsageCompleteness::final);
  EXPECT_EQ(finished_of(records[1]).observed_usage, u);
}

TEST(AttemptRecords, RefusedRecordsAreCountedAndNothingElseChanges) {
  TestSink t(1);
  // With the only receiver gone, begin_attempt still returns a tracker, and both of its records
  // are refused and counted.
  t.receiver = rt::Receiver<AttemptRecord>();  // every receiver gone
  auto tracker = begin_attempt(t.sink, "e", std::nullopt);
  ASSERT_TRUE(tracker);
  finish_attempt_success(*tracker, std::nullopt);
  EXPECT_EQ(t.context->undelivered_records.load(), 2u);
  // At the counter's maximum, a further refused record leaves it there instead of wrapping to 0.
  t.context->undelivered_records.store(~std::uint64_t{0});
  emit_attempt_record(*tracker, AttemptStarted{});
  EXPECT_EQ(t.context->undelivered_records.load(), ~std::uint64_t{0});
}

TEST(AttemptRecords, FullChannelDropsAndCounts) {
  TestSink t(1);
  auto tracker = begin_attempt(t.sink, "e", std::nullopt);
  // Capacity 1 holds the started record, so the finished one meets a full channel and is counted
  // as undelivered.
  finish_attempt_success(*tracker, std::nullopt);
  EXPECT_EQ(t.records().size(), 1u);
  EXPECT_EQ(t.context->undelivered_records.load(), 1u);
}

TEST(LogAttemptOrdinalExhausted, OneErrorEvent) {
  std::vector<std::string> seen;
  // Captures each event as level, target and message; the sink is cleared afterwards so the
  // capture does not outlive the test.
  log::set_log_sink([&](const log::Event& e) {
    seen.push_back(std::string(log::level_name(e.level)) + " " + std::string(e.target) + " " + std::string(e.message));
  });
  log_attempt_ordinal_exhausted();
  log::set_log_sink({});
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], std::string(log::level_name(log::Level::error)) +
                         " korvel_providers::attempt physical-attempt ordinal exhausted; observation disabled for call");
}

// final_usage is set only for a final chunk, and then to the same value as latest_usage.
ObservedChunk chunk_with(std::optional<ParsedUsage> latest, bool is_final) {
  ObservedChunk c;
  c.latest_usage = latest;
  if (is_final) c.final_usage = latest;
  c.is_final = is_final;
  return c;
}

// Pulls at most n items on a blocking runtime and stops early at the end of the stream; an error
// item counts as one item.
std::vector<ByteStreamItem> pull(ObservedAttemptStream& s, std::size_t n) {
  auto r = rt::block_on([](ObservedAttemptStream& s, std::size_t n) -> Task<std::vector<ByteStreamItem>> {
    std::vector<ByteStreamItem> out;
    for (std::size_t i = 0; i < n; ++i) {
      auto item = co_await s.next();
      if (!item) break;
      out.push_back(std::move(*item));
    }
    co_return out;
  }(s, n));
  return std::move(r).value();
}

TEST(ObservedAttemptStream, FinishesWithTheStream) {
  ParsedUsage u;
  u.tokens_out = 7;
  struct Case {
    std::vector<ByteStreamItem> items;
    std::size_t pulls;
    AttemptOutcome outcome;
    UsageCompleteness state;
  };
  // Traced outcomes: a final chunk with usage gives succeeded/final, and a final chunk without
  // usage gives succeeded/unavailable. An end with no final chunk gives stream_ended, an error
  // item gives request_error, and dropping the stream after one of two items gives cancelled. Any
  // non-final usage seen leaves the usage partial.
  std::vector<Case> cases;
  cases.push_back({{ByteStreamItem(chunk_with(u, false)), ByteStreamItem(chunk_with(u, true))}, 10,
                   AttemptOutcome::succeeded, UsageCompleteness::final});
  cases.push_back({{ByteStreamItem(chunk_with(std::nullopt, true))}, 10, AttemptOutcome::succeeded,
                   UsageCompleteness::unavailable});
  cases.push_back({{ByteStreamItem(chunk_with(u, false))}, 10, AttemptOutcome::stream_ended,
                   UsageCompleteness::partial});
  cases.push_back({{ByteStreamItem(chunk_with(u, false)), ByteStreamItem(fail(ProviderError::transport("x")))}, 10,
                   AttemptOutcome::request_error, UsageCompleteness::partial});
  cases.push_back({{ByteStreamItem(chunk_with(u, false)), ByteStreamItem(chunk_with(u, true))}, 1,
                   AttemptOutcome::cancelled, UsageCompleteness::partial});
  for (auto& c : cases) {
    TestSink t;
    auto tracker = begin_attempt(t.sink, "e", std::nullopt);
    record_attempt_response(*tracker->response_slot(), 200, headers({{"request-id", "r"}}));
    const std::size_t n = c.items.size();
    {
      ObservedAttemptStream s(std::move(*tracker), vector_stream(std::move(c.items)));
      // The stream now holds the tracker's contents, so the single finished record comes from the
      // stream's end or release.
      tracker.reset();  // moved from: releases nothing
      // The error item is returned like any other item, so the count is min(items, pulls).
      EXPECT_EQ(pull(s, c.pulls).size(), std::min(n, c.pulls));
    }
    auto records = t.records();
    ASSERT_EQ(records.size(), 2u);
    const auto& f = finished_of(records[1]);
    EXPECT_EQ(f.attempt_outcome, c.outcome);
    EXPECT_EQ(f.usage_state, c.state);
    // Status and request id come from the slot filled before the tracker was moved.
    EXPECT_EQ(f.answer_status, 200);
    EXPECT_EQ(f.answer_request_id, "r");
  }
}

TEST(ObservedAttemptStream, IdleCutIsTimedOut) {
  TestSink t;
  AttemptSink attempt = derive_attempt_sink(t.sink);
  auto tracker = begin_attempt(attempt, "e", std::nullopt);
  {
    std::vector<ByteStreamItem> items;
    items.emplace_back(chunk_with(std::nullopt, false));
    ObservedAttemptStream s(std::move(*tracker), vector_stream(std::move(items)));
    (void)pull(s, 1);
    // The timeout is marked while the stream is alive and unfinished; dropping it at the end of
    // the block then reports timed_out.
    attempt.scope->mark_timed_out();
  }
  auto records = t.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(finished_of(records[1]).attempt_outcome, AttemptOutcome::timed_out);
}

TEST(TransportRequest, CopiesShareTheAttemptSink) {
  TestSink t;
  TransportRequest request;
  request.attempt_sink = t.sink;
  const TransportRequest copy = request;
  // The copy shares the sink handle's context and scope objects instead of making new ones.
  EXPECT_EQ(copy.attempt_sink->context.get(), t.context.get());
  EXPECT_EQ(copy.attempt_sink->scope.get(), t.sink.scope.get());
}

}  // namespace
}  // namespace korvel::transport
