/*
 * Tests the cache-read observation path. record_cache_observation merges the observations a
 * byte-stream chunk carries into a shared, locked CacheObservation cell, and CacheReadTapStream
 * applies it to each item it passes on. CacheObservationStream reads the same cell while relaying
 * a decoder's events: it stamps usage events with the cell's observation and inserts an extra
 * usage event when the observation changes. A scripted decoder drives the cell directly. A toy
 * line decoder runs recorded provider streams through observe_usage and wrap_event_stream at many
 * split points, to check that the events do not depend on chunking.
 */
#include "korvel/transport/cache_observation.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "korvel/transport/linesplit.h"
#include "korvel/transport/usage_observer.h"
#include "recorded_streams.h"

namespace korvel::transport {
namespace {

using contract::ChatStreamEventV1;
using metering::CacheReadObservation;
using metering::CacheReadSource;
using metering::CacheReadStatus;
using metering::ParsedUsage;
using metering::UsageCompleteness;
using metering::UsageV2;

// The four observations the tables mix: three from provider usage, one supplied by the caller.
constexpr CacheReadObservation kReported{CacheReadStatus::reported, CacheReadSource::origin_usage};
constexpr CacheReadObservation kAbsent{CacheReadStatus::absent, CacheReadSource::origin_usage};
constexpr CacheReadObservation kMalformed{CacheReadStatus::malformed, CacheReadSource::origin_usage};
constexpr CacheReadObservation kCallerAbsent{CacheReadStatus::absent, CacheReadSource::caller_supplied};

// own is the chunk's own observation; latest and final each create an otherwise empty usage that
// carries theirs.
ObservedChunk chunk(std::uint32_t attempt, std::optional<CacheReadObservation> own,
                    std::optional<CacheReadObservation> latest = std::nullopt,
                    std::optional<CacheReadObservation> final = std::nullopt) {
  ObservedChunk c;
  c.attempt = attempt;
  c.cache_read_observation = own;
  if (latest) {
    c.latest_usage = ParsedUsage{};
    c.latest_usage->cache_read_observation = latest;
  }
  if (final) {
    c.final_usage = ParsedUsage{};
    c.final_usage->cache_read_observation = final;
  }
  return c;
}

TEST(RecordCacheObservation, MergesLatestFinalThenOwn) {
  struct Case {
    std::optional<CacheReadObservation> before;
    ObservedChunk chunk;
    CacheObservation::Snapshot after;
  };
  // Traced: the attempt number always comes from the chunk, and reported or malformed replaces
  // what is held. Absent replaces a caller-supplied value here but leaves reported and malformed
  // alone, and a chunk with none keeps the cell's value. Latest applies first, then final, then
  // own: reported, malformed, absent ends at malformed, and latest malformed then own reported
  // ends at reported.
  const Case cases[] = {
      {std::nullopt, chunk(2, kReported), {2, kReported}},
      {kReported, chunk(1, kAbsent), {1, kReported}},
      {kReported, chunk(1, kMalformed), {1, kMalformed}},
      {kCallerAbsent, chunk(1, kAbsent), {1, kAbsent}},
      {kAbsent, chunk(3, std::nullopt), {3, kAbsent}},
      {std::nullopt, chunk(1, kAbsent, kReported, kMalformed), {1, kMalformed}},
      {std::nullopt, chunk(1, kReported, kMalformed, std::nullopt), {1, kReported}},
  };
  for (const auto& c : cases) {
    CacheObservation cell;
    cell.state.observation = c.before;
    const ByteStreamItem item(c.chunk);
    // The call returns the very item it was given, so it can sit inline in a stream.
    EXPECT_EQ(&record_cache_observation(cell, item), &item);
    EXPECT_EQ(cell.read(), c.after);
  }
}

TEST(RecordCacheObservation, ErrorItemLeavesTheCellUntouched) {
  CacheObservation cell;
  cell.state = {4, kReported};
  (void)record_cache_observation(cell, ByteStreamItem(fail(ProviderError::transport("x"))));
  // An error item changes neither the attempt number nor the observation.
  EXPECT_EQ(cell.read(), (CacheObservation::Snapshot{4, kReported}));
}

TEST(RecordCacheObservation, PoisonedCellIsAFault) {
  CacheObservation cell;
  try {
    // The exception releases the guard while the lock is held, which the test expects to poison
    // the cell, so the next record throws with this message.
    auto guard = cell.mu.lock();
    throw std::logic_error("fault while held");
  } catch (const std::logic_error&) {
  }
  try {
    (void)record_cache_observation(cell, ByteStreamItem(chunk(1, kAbsent)));
    FAIL() << "no fault";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "cache observation lock");
  }
}

// Collects every item until the stream ends, on a blocking runtime.
template <class Item>
std::vector<Item> drain(Stream<Item>& s) {
  auto r = rt::block_on([](Stream<Item>& s) -> Task<std::vector<Item>> {
    std::vector<Item> out;
    while (auto item = co_await s.next()) out.push_back(std::move(*item));
    co_return out;
  }(s));
  return std::move(r).value();
}

TEST(CacheReadTapStream, PassesItemsAndSizeHintAndRecordsChunks) {
  auto cell = std::make_shared<CacheObservation>();
  std::vector<ByteStreamItem> items;
  items.emplace_back(chunk(2, kAbsent));
  items.emplace_back(fail(ProviderError::rate_limited()));
  items.emplace_back(chunk(2, kReported));
  const std::vector<ByteStreamItem> expected = items;
  CacheReadTapStream tap(vector_stream(std::move(items)), cell);
  // Before any read, the hint counts all three items; after draining it is zero.
  EXPECT_EQ(tap.size_hint(), (SizeHint{3, 3}));
  const auto got = drain(tap);
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(got[i].ok(), expected[i].ok());
    if (got[i].ok()) {
      EXPECT_EQ(got[i].value(), expected[i].value());
    } else {
      EXPECT_EQ(got[i].error(), expected[i].error());
    }
  }
  // Items pass unchanged, the error included, and the cell ends with the last chunk's observation;
  // the error between the chunks leaves it alone.
  EXPECT_EQ(cell->read(), (CacheObservation::Snapshot{2, kReported}));
  EXPECT_EQ(tap.size_hint(), (SizeHint{0, 0}));
}

// A decoder stand-in: each step optionally changes the cell, then yields its
// item (or, for the last step without an item, ends).
struct Step {
  std::optional<CacheObservation::Snapshot> cell;
  std::optional<EventStreamItem> item;
};

class ScriptedDecoder final : public Stream<EventStreamItem> {
 public:
  ScriptedDecoder(std::vector<Step> steps, std::shared_ptr<CacheObservation> cell)
      : steps_(std::move(steps)), cell_(std::move(cell)) {}
  // Applies steps until one has an item. A step without an item only changes the cell, so a
  // trailing one updates the cell just before the stream ends.
  Task<std::optional<EventStreamItem>> next() override {
    while (pos_ < steps_.size()) {
      Step& s = steps_[pos_++];
      if (s.cell) cell_->state = *s.cell;
      if (s.item) co_return std::move(s.item);
    }
    co_return std::nullopt;
  }

 private:
  std::vector<Step> steps_;
  std::size_t pos_ = 0;
  std::shared_ptr<CacheObservation> cell_;
};

EventStreamItem start() { return ChatStreamEventV1{ChatStreamEventV1::ResponseStart{"id", "m"}}; }
EventStreamItem text(std::string t) { return ChatStreamEventV1{ChatStreamEventV1::TextDelta{std::move(t)}}; }
EventStreamItem usage_event(std::uint64_t in, std::optional<CacheReadObservation> obs = std::nullopt) {
  UsageV2 u;
  u.tokens_in = in;
  u.completeness = UsageCompleteness::final;
  u.cache_read_observation = obs;
  return ChatStreamEventV1{ChatStreamEventV1::Usage{u}};
}
// The extra usage event the stream is expected to insert: a copy of base with the observation and
// attempt count set, marked unavailable.
EventStreamItem extra(UsageV2 base, CacheReadObservation obs, std::uint32_t attempts) {
  base.cache_read_observation = obs;
  base.attempts = attempts;
  base.completeness = UsageCompleteness::unavailable;
  return ChatStreamEventV1{ChatStreamEventV1::Usage{std::move(base)}};
}
// Throws unless the item holds a usage event.
UsageV2 usage_of(const EventStreamItem& item) { return std::get<ChatStreamEventV1::Usage>(item.value().value).usage; }

// The decoder and the stream share one cell, so cell changes in a step are visible when the stream
// relays that step's item.
std::vector<EventStreamItem> run(std::vector<Step> steps) {
  auto cell = std::make_shared<CacheObservation>();
  CacheObservationStream s(std::make_unique<ScriptedDecoder>(std::move(steps), cell), cell);
  auto out = drain(s);
  EXPECT_EQ(s.size_hint(), (SizeHint{0, 0}));
  return out;
}

void expect_items(const std::vector<EventStreamItem>& got, const std::vector<EventStreamItem>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(got[i].ok(), want[i].ok()) << i;
    if (got[i].ok()) {
      EXPECT_EQ(got[i].value(), want[i].value()) << i;
    } else {
      EXPECT_EQ(got[i].error(), want[i].error()) << i;
    }
  }
}

TEST(CacheObservationStream, TypicalStream) {
  const CacheObservation::Snapshot absent{1, kAbsent};
  const CacheObservation::Snapshot reported{1, kReported};
  // Trace: the start event passes even though the cell just changed. The first text is then
  // preceded by an empty extra usage with absent and attempt 1. The usage event's own absent is
  // overwritten by the cell's reported, and no extra follows, since nothing changed after that.
  expect_items(run({{absent, start()}, {std::nullopt, text("a")}, {std::nullopt, text("b")},
                    {reported, usage_event(5, kAbsent)}, {std::nullopt, std::nullopt}}),
               {start(), extra(UsageV2{}, kAbsent, 1), text("a"), text("b"), usage_event(5, kReported)});
}

TEST(CacheObservationStream, ObservationArrivingAfterTheUsageEvent) {
  UsageV2 five = usage_of(usage_event(5, kAbsent));
  // A change after the usage event yields an extra event that copies that usage's tokens, placed
  // before the next item.
  expect_items(run({{CacheObservation::Snapshot{1, kAbsent}, usage_event(5)},
                    {CacheObservation::Snapshot{2, kReported}, text("late")},
                    {std::nullopt, text("more")}}),
               {usage_event(5, kAbsent), extra(five, kReported, 2), text("late"), text("more")});
  // Before the end too; the copy is of the last usage, not of the extra one.
  expect_items(run({{CacheObservation::Snapshot{1, kAbsent}, usage_event(5)},
                    {CacheObservation::Snapshot{3, kReported}, std::nullopt}}),
               {usage_event(5, kAbsent), extra(five, kReported, 3)});
}

TEST(CacheObservationStream, NoObservationNoStamp) {
  // With the cell never written, events pass unchanged, including a usage event's own malformed
  // observation.
  expect_items(run({{std::nullopt, start()}, {std::nullopt, text("a")}, {std::nullopt, usage_event(1, kMalformed)}}),
               {start(), text("a"), usage_event(1, kMalformed)});
}

TEST(CacheObservationStream, ErrorsAndTheEndTriggerTheExtraEvent) {
  const EventStreamItem error(fail(ProviderError::transport("cut")));
  // An error is preceded by the pending extra event like any non-start item, and the end of the
  // stream alone also triggers it.
  expect_items(run({{CacheObservation::Snapshot{1, kAbsent}, error}, {std::nullopt, text("after")}}),
               {extra(UsageV2{}, kAbsent, 1), error, text("after")});
  expect_items(run({{CacheObservation::Snapshot{2, kAbsent}, std::nullopt}}), {extra(UsageV2{}, kAbsent, 2)});
  // response_start never does; the unchanged observation never does twice.
  expect_items(run({{CacheObservation::Snapshot{1, kAbsent}, start()}, {std::nullopt, start()}, {std::nullopt, text("x")},
                    {std::nullopt, text("y")}}),
               {start(), start(), extra(UsageV2{}, kAbsent, 1), text("x"), text("y")});
}

// A toy line decoder: one text event per complete line, and at the end a
// usage event from the last chunk's final usage.
class LineDecoder final : public Stream<EventStreamItem> {
 public:
  explicit LineDecoder(ByteStream in) : in_(std::move(in)) {}
  // Complete lines are emitted before the end is honored, so lines buffered from the last chunk
  // still come out. At the end, the final usage of the latest chunk that had one is emitted once
  // and then cleared, so the next call ends the stream.
  Task<std::optional<EventStreamItem>> next() override {
    for (;;) {
      if (auto line = splitter_.split_next_line()) co_return text(std::move(*line));
      if (done_) co_return std::nullopt;
      auto item = co_await in_->next();
      if (!item) {
        done_ = true;
        if (final_) {
          UsageV2 u;
          u.tokens_in = final_->tokens_in;
          u.tokens_out = final_->tokens_out;
          u.cache_read_tokens = final_->cache_read_tokens;
          u.completeness = UsageCompleteness::final;
          final_.reset();
          co_return EventStreamItem(ChatStreamEventV1{ChatStreamEventV1::Usage{u}});
        }
        continue;
      }
      // Errors are forwarded at once, leaving buffered bytes in the splitter.
      if (!item->ok()) co_return EventStreamItem(fail(std::move(*item).error()));
      splitter_.append((*item)->bytes.view());
      if ((*item)->final_usage) final_ = (*item)->final_usage;
    }
  }

 private:
  ByteStream in_;
  LineSplitter splitter_;
  std::optional<ParsedUsage> final_;
  bool done_ = false;
};

// Matches the decoder factory shape; the string argument is ignored.
EventStream line_decoder(ByteStream in, std::string) { return std::make_unique<LineDecoder>(std::move(in)); }

struct EndToEnd {
  std::string text;
  std::optional<UsageV2> last_usage;
  bool operator==(const EndToEnd&) const = default;
};

// Runs the body through usage observation for the family, then through the event wrapper with the
// line decoder. It keeps the concatenated text and the last usage event and skips error items.
Task<EndToEnd> end_to_end(StreamFamily family, std::vector<std::string> chunks) {
  std::vector<BodyChunk> body;
  for (auto& c : chunks) body.emplace_back(std::move(c));
  auto events = wrap_event_stream(observe_usage(vector_stream(std::move(body)), family), "m", line_decoder);
  EndToEnd out;
  while (auto item = co_await events->next()) {
    if (!item->ok()) continue;
    const auto& v = (*item)->value;
    if (auto* t = std::get_if<ChatStreamEventV1::TextDelta>(&v)) out.text += t->delta;
    if (auto* u = std::get_if<ChatStreamEventV1::Usage>(&v)) out.last_usage = u->usage;
  }
  co_return out;
}

struct Outcome {
  EndToEnd whole, one_byte;
  std::vector<std::pair<std::size_t, EndToEnd>> mismatches;
};

Task<Outcome> run_splits(const testing::RecordedStream& rec, StreamFamily family, std::size_t stride) {
  Outcome o;
  o.whole = co_await end_to_end(family, std::vector<std::string>(1, rec.body));
  o.one_byte = co_await end_to_end(family, testing::one_byte_chunks(rec.body));
  // Each two-piece split, stepping by stride and including a split at the very end, is compared
  // with the one-chunk run.
  for (std::size_t at = 0; at <= rec.body.size(); at += stride) {
    EndToEnd split = co_await end_to_end(family, testing::split_at(rec.body, at));
    if (split != o.whole) o.mismatches.emplace_back(at, std::move(split));
  }
  co_return o;
}

TEST(WrapEventStream, RecordedStreamsGiveTheOneShotEventsAtEverySplit) {
  const std::map<std::string, StreamFamily> families = {
      {"openai_chat", StreamFamily::chat_completions}, {"openai_responses", StreamFamily::responses},
      {"anthropic", StreamFamily::anthropic},          {"gemini", StreamFamily::gemini},
      {"cohere", StreamFamily::cohere},                {"ollama", StreamFamily::ollama},
  };
  const std::size_t stride = testing::split_stride();
  for (const auto& rec : testing::recorded_streams()) {
    SCOPED_TRACE(rec.name);
    const StreamFamily family = families.at(rec.family);
    auto result = rt::block_on(run_splits(rec, family, stride));
    ASSERT_TRUE(result.ok());
    const Outcome& o = result.value();
    ASSERT_TRUE(o.whole.last_usage.has_value());
    EXPECT_TRUE(o.whole.last_usage->cache_read_observation.has_value());
    EXPECT_EQ(o.one_byte, o.whole);
    // The message is built only when the expectation fails, so front() is never called on an empty
    // list.
    EXPECT_TRUE(o.mismatches.empty()) << "first mismatch at " << o.mismatches.front().first;
  }
}

TEST(WrapEventStream, RecordedAnthropicUsageIsStampedReported) {
  const std::string body = testing::frame_sse(
      testing::read_fixture("anthropic/stream/stream_prompt_cache_code_execution.chunks.jsonl"), true, false);
  auto r = rt::block_on(end_to_end(StreamFamily::anthropic, std::vector<std::string>(1, body)));
  ASSERT_TRUE(r.ok() && r->last_usage);
  // These numbers are those of the recorded fixture's final usage.
  EXPECT_EQ(r->last_usage->tokens_in, 6u);
  EXPECT_EQ(r->last_usage->cache_read_tokens, 6289u);
  EXPECT_EQ(r->last_usage->cache_read_observation, kReported);
}

}  // namespace
}  // namespace korvel::transport
