/*
 * Tests UsageObserver, which takes body chunks through on_chunk and then on_end, and
 * observe_usage, which wraps a byte stream with it. Each chunk comes back as an ObservedChunk with
 * its bytes, the latest usage seen and a cache-read observation. The chunk that closes the stream,
 * or else the item on_end adds, is final and carries final_usage. Recorded streams are split many
 * ways to show chunk boundaries don't change the result. Edge cases cover [DONE] forms,
 * unterminated and over-long lines at the 8 MiB limit, and body errors.
 */
#include "korvel/transport/usage_observer.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "recorded_streams.h"

namespace korvel::transport {
namespace {

using metering::CacheReadObservation;
using metering::CacheReadSource;
using metering::CacheReadStatus;
using metering::ParsedUsage;
using testing::one_byte_chunks;
using testing::recorded_streams;
using testing::split_at;
using testing::split_stride;

constexpr CacheReadObservation kReported{CacheReadStatus::reported, CacheReadSource::origin_usage};
constexpr CacheReadObservation kAbsent{CacheReadStatus::absent, CacheReadSource::origin_usage};

// The map's at throws std::out_of_range for an unknown folder, so a new recording fails loudly.
StreamFamily family_of(const std::string& folder) {
  static const std::map<std::string, StreamFamily> families = {
      {"openai_chat", StreamFamily::chat_completions}, {"openai_responses", StreamFamily::responses},
      {"anthropic", StreamFamily::anthropic},          {"gemini", StreamFamily::gemini},
      {"cohere", StreamFamily::cohere},                {"ollama", StreamFamily::ollama},
  };
  return families.at(folder);
}

// A fresh observer gets the chunks in order, and on_end's item is appended only when it returns
// one.
std::vector<ObservedChunk> observe(StreamFamily family, const std::vector<std::string>& chunks) {
  UsageObserver o(family);
  std::vector<ObservedChunk> items;
  for (const auto& c : chunks) items.push_back(o.on_chunk(SharedBytes(c)));
  if (auto end = o.on_end()) items.push_back(std::move(*end));
  return items;
}

// What must not depend on where chunks are cut.
struct Summary {
  std::string bytes;
  int closing_items = 0;
  std::optional<ParsedUsage> final_usage;
  std::optional<CacheReadObservation> closing_observation;
  // Set when the final item has no bytes, meaning on_end's item closed the stream rather than a
  // chunk such as the [DONE] one.
  bool closed_by_end_item = false;
  std::optional<ParsedUsage> last_latest;
  bool operator==(const Summary&) const = default;
};

// Checks per-item rules while folding: attempt is 1, and latest_usage carries its item's
// observation. Only final items hold final_usage, equal to latest_usage. If several items were
// final the last fills the fields, but closing_items counts them all.
Summary summarise(const std::vector<ObservedChunk>& items) {
  Summary s;
  for (const auto& it : items) {
    s.bytes += it.bytes.view();
    EXPECT_EQ(it.attempt, 1u);
    if (it.latest_usage) {
      EXPECT_EQ(it.latest_usage->cache_read_observation, it.cache_read_observation);
    }
    if (it.is_final) {
      ++s.closing_items;
      s.final_usage = it.final_usage;
      s.closing_observation = it.cache_read_observation;
      s.closed_by_end_item = it.bytes.empty();
      EXPECT_EQ(it.final_usage, it.latest_usage);
    } else {
      EXPECT_FALSE(it.final_usage);
    }
  }
  if (!items.empty()) s.last_latest = items.back().latest_usage;
  return s;
}

TEST(UsageObserver, RecordedStreamsGiveTheOneShotResultAtEverySplit) {
  // Each recording is observed whole, one byte at a time, and split once at every stride offset up
  // to and including its size. Every run must equal the whole-body Summary, which must itself have
  // exactly one closing item.
  const std::size_t stride = split_stride();
  for (const auto& rec : recorded_streams()) {
    SCOPED_TRACE(rec.name);
    const StreamFamily family = family_of(rec.family);
    const Summary whole = summarise(observe(family, {rec.body}));
    EXPECT_EQ(whole.bytes, rec.body);
    EXPECT_EQ(whole.closing_items, 1);
    EXPECT_EQ(summarise(observe(family, one_byte_chunks(rec.body))), whole);
    for (std::size_t at = 0; at <= rec.body.size(); at += stride) {
      ASSERT_EQ(summarise(observe(family, split_at(rec.body, at))), whole) << "split at " << at;
    }
  }
}

// cache_read comes third but cache_creation last. So usage(6, 198, 6289, true, kReported, 0, 3337)
// means 6 in, 198 out, 6289 cache reads, no reasoning and 3337 cache creation.
ParsedUsage usage(std::uint64_t in, std::uint64_t out, std::uint64_t cache_read, std::optional<bool> included,
                  std::optional<CacheReadObservation> observation, std::uint64_t reasoning = 0,
                  std::uint64_t cache_creation = 0) {
  ParsedUsage u;
  u.tokens_in = in;
  u.tokens_out = out;
  u.cache_read_tokens = cache_read;
  u.cache_creation_tokens = cache_creation;
  u.reasoning_tokens = reasoning;
  u.reasoning_included = included;
  u.cache_read_observation = observation;
  return u;
}

TEST(UsageObserver, RecordedFinalUsage) {
  std::map<std::string, Summary> by_name;
  for (const auto& rec : recorded_streams()) by_name[rec.name] = summarise(observe(family_of(rec.family), {rec.body}));

  const auto& anthropic = by_name.at("anthropic/stream/stream_prompt_cache_code_execution.chunks.jsonl");
  ASSERT_TRUE(anthropic.final_usage);
  EXPECT_EQ(*anthropic.final_usage, usage(6, 198, 6289, true, kReported, 0, 3337));
  EXPECT_TRUE(anthropic.closed_by_end_item);

  const auto& responses = by_name.at("openai_responses/stream/stream_cached_tokens_3072.chunks.jsonl");
  ASSERT_TRUE(responses.final_usage);
  EXPECT_EQ(responses.final_usage->cache_read_tokens, 3072u);
  EXPECT_EQ(responses.final_usage->reasoning_tokens, 64u);
  EXPECT_EQ(responses.closing_observation, kReported);

  const auto& chat = by_name.at("openai_chat/stream/parallel_tool_calls.sse");
  ASSERT_TRUE(chat.final_usage);
  EXPECT_EQ(chat.final_usage->tokens_in, 149u);
  EXPECT_EQ(chat.final_usage->tokens_out, 60u);
  EXPECT_FALSE(chat.closed_by_end_item);  // closed by the [DONE] chunk

  const auto& ollama = by_name.at("ollama/doc_chat_stream (tool call, final chunk)");
  ASSERT_TRUE(ollama.final_usage);
  EXPECT_EQ(ollama.final_usage->tokens_in, 26u);
  EXPECT_EQ(ollama.final_usage->tokens_out, 282u);

  // A recording that never reports usage still closes with the end item, and its observation is
  // absent rather than unset.
  const auto& no_usage = by_name.at("ollama/stream/ollama_midstream_error.ndjson");
  EXPECT_FALSE(no_usage.final_usage);
  EXPECT_EQ(no_usage.closing_observation, kAbsent);
  EXPECT_TRUE(no_usage.closed_by_end_item);
}

// With no chunks, on_end still yields the single final item, empty and without usage.
TEST(UsageObserver, EmptyBodyGivesOnlyTheEndItem) {
  const auto items = observe(StreamFamily::gemini, {});
  ASSERT_EQ(items.size(), 1u);
  EXPECT_TRUE(items[0].is_final);
  EXPECT_TRUE(items[0].bytes.empty());
  EXPECT_FALSE(items[0].final_usage);
  EXPECT_EQ(items[0].cache_read_observation, kAbsent);
}

TEST(UsageObserver, EmptyChunkPassesWithoutSettingTheObservation) {
  UsageObserver o(StreamFamily::anthropic);
  const auto first = o.on_chunk(SharedBytes(std::string()));
  // An empty chunk leaves the observation unset. The first non-empty chunk, even one without
  // usage, settles it to absent.
  EXPECT_FALSE(first.cache_read_observation);
  EXPECT_FALSE(first.is_final);
  const auto second = o.on_chunk(SharedBytes(std::string("event: ping\n")));
  EXPECT_EQ(second.cache_read_observation, kAbsent);
}

TEST(UsageObserver, ChunksPassUncopied) {
  UsageObserver o(StreamFamily::chat_completions);
  SharedBytes chunk(std::string("data: {\"choices\":[]}\n\n"));
  // The item shares the chunk's storage, so the data pointers must match.
  EXPECT_EQ(o.on_chunk(chunk).bytes.data(), chunk.data());
}

const std::string kChatUsageLine =
    R"(data: {"choices":[],"usage":{"prompt_tokens":9,"completion_tokens":4}})" "\n";

TEST(UsageObserver, DoneInTheUsageChunkClosesObservation) {
  UsageObserver o(StreamFamily::chat_completions);
  const auto item = o.on_chunk(SharedBytes(kChatUsageLine + "\ndata: [DONE]\n\n"));
  EXPECT_TRUE(item.is_final);
  ASSERT_TRUE(item.final_usage);
  EXPECT_EQ(item.final_usage->tokens_in, 9u);
  EXPECT_EQ(item.final_usage, item.latest_usage);
  // After the close, chunks still pass through but are never final. latest_usage stays the one
  // seen at close, and on_end has nothing left to add.
  const auto after = o.on_chunk(SharedBytes(std::string(kChatUsageLine)));
  EXPECT_FALSE(after.is_final);
  EXPECT_FALSE(after.final_usage);
  EXPECT_EQ(after.latest_usage, item.latest_usage);
  EXPECT_FALSE(o.on_end());
}

TEST(UsageObserver, DoneLineForms) {
  struct Case {
    std::string body;
    bool done;
  };
  // Closing needs an event whose only data field is [DONE] after at most one space, ended by LF or
  // CRLF. The last case shows an unterminated [DONE] is not checked by on_end.
  const Case cases[] = {
      {"data: [DONE]\n", true},
      {"data:[DONE]\n", true},
      {"data: [DONE]\r\n", true},
      {"data:  [DONE]\n", false},                       // two spaces
      {"data: [DONE] \n", false},                       // space before the terminator
      {"data: {\"a\":1}\ndata: [DONE]\n\n", false},     // second data line of one event
      {"data: {\"a\":1}\n\ndata: [DONE]\n\n", true},
      {"data\ndata: [DONE]\n", false},                  // the field name alone opens an event
      {"event: x\ndata: [DONE]\n", true},
      {"data: [DONE]", false},                          // unterminated: not tested at the end
  };
  for (const auto& c : cases) {
    UsageObserver o(StreamFamily::chat_completions);
    const auto item = o.on_chunk(SharedBytes(c.body));
    EXPECT_EQ(item.is_final, c.done) << c.body;
    EXPECT_EQ(o.on_end().has_value(), !c.done) << c.body;
  }
  // For the other families [DONE] closes nothing, so on_end must still add the end item.
  for (auto family : {StreamFamily::responses, StreamFamily::anthropic, StreamFamily::gemini, StreamFamily::cohere,
                      StreamFamily::ollama}) {
    UsageObserver o(family);
    EXPECT_FALSE(o.on_chunk(SharedBytes(std::string("data: [DONE]\n\n"))).is_final);
    EXPECT_TRUE(o.on_end().has_value());
  }
}

TEST(UsageObserver, UnterminatedUsageLineIsScannedAtTheEnd) {
  UsageObserver o(StreamFamily::chat_completions);
  (void)o.on_chunk(SharedBytes(kChatUsageLine.substr(0, kChatUsageLine.size() - 1)));
  const auto end = o.on_end();
  ASSERT_TRUE(end && end->final_usage);
  EXPECT_EQ(end->final_usage->tokens_out, 4u);
}

// A usage data line padded with spaces inside the JSON to exactly `size`
// bytes, without a line feed.
std::string padded_usage_line(std::size_t size) {
  const std::string head = R"(data: {"usage":{"prompt_tokens":9,"completion_tokens":4},"pad":")";
  const std::string tail = "\"}";
  // size must be at least head plus tail. The spaces fill the rest, so the whole line, data prefix
  // included, is exactly size bytes.
  return head + std::string(size - head.size() - tail.size(), ' ') + tail;
}

// An unterminated line of 8,388,608 bytes is still parsed at the end. At 8,388,609 it is not, yet
// on_end still returns an end item, only without usage.
TEST(UsageObserver, EightMiBTailIsScannedOneMoreByteIsNot) {
  {
    UsageObserver o(StreamFamily::chat_completions);
    (void)o.on_chunk(SharedBytes(padded_usage_line(8'388'608)));
    const auto end = o.on_end();
    ASSERT_TRUE(end && end->final_usage);
    EXPECT_EQ(end->final_usage->tokens_in, 9u);
  }
  {
    UsageObserver o(StreamFamily::chat_completions);
    (void)o.on_chunk(SharedBytes(padded_usage_line(8'388'609)));
    const auto end = o.on_end();
    ASSERT_TRUE(end);
    EXPECT_FALSE(end->final_usage);
  }
}

TEST(UsageObserver, OverLongLineIsDroppedAndObservationGoesOn) {
  // over is 12 prefix bytes plus 8,388,600, so 8,388,612 bytes, past the limit before any line
  // feed. The first item still passes every byte on.
  const std::string over = "data: {\"x\":\"" + std::string(8'388'600, 'a');  // no LF yet
  {  // with the end marker: the rest of the long line is dropped too
    UsageObserver o(StreamFamily::chat_completions);
    const auto first = o.on_chunk(SharedBytes(over));
    EXPECT_EQ(first.bytes.size(), over.size());
    (void)o.on_chunk(SharedBytes("usage\"}\n\n" + kChatUsageLine));
    const auto end = o.on_end();
    ASSERT_TRUE(end && end->final_usage);
    EXPECT_EQ(end->final_usage->tokens_in, 9u);
  }
  {  // after the dropped line, [DONE] is only recognised once a blank line ends the event
    UsageObserver o(StreamFamily::chat_completions);
    (void)o.on_chunk(SharedBytes(over));
    EXPECT_FALSE(o.on_chunk(SharedBytes(std::string("\"}\ndata: [DONE]\n"))).is_final);
    EXPECT_TRUE(o.on_chunk(SharedBytes(std::string("\ndata: [DONE]\n"))).is_final);
  }
  {  // without it the rest is read as a line of its own
    UsageObserver o(StreamFamily::gemini);
    (void)o.on_chunk(SharedBytes(over));
    (void)o.on_chunk(SharedBytes(std::string("\"}\ndata: {\"usageMetadata\":{\"promptTokenCount\":3}}\n")));
    const auto end = o.on_end();
    ASSERT_TRUE(end && end->final_usage);
    EXPECT_EQ(end->final_usage->tokens_in, 3u);
  }
}

struct Drained {
  std::vector<ByteStreamItem> items;
  SizeHint hint_after;
};

// Polls once more after the end; any further item clears the collection so the size checks fail.
// The size hint is then read from the ended stream.
Drained drain(ByteStream s) {
  auto r = rt::block_on([](ByteStream s) -> Task<Drained> {
    Drained d;
    while (auto item = co_await s->next()) d.items.push_back(std::move(*item));
    if (co_await s->next()) d.items.clear();  // an ended stream stays ended
    d.hint_after = s->size_hint();
    co_return d;
  }(std::move(s)));
  return std::move(r).value();
}

TEST(UsageObservingStream, BodyErrorEndsTheStreamWithoutAnEndItem) {
  std::vector<BodyChunk> body;
  body.emplace_back(std::string("data: {\"a\":1}\n\n"));
  body.emplace_back(fail(http::HttpError::body()));
  auto d = drain(observe_usage(vector_stream(std::move(body)), StreamFamily::anthropic));
  ASSERT_EQ(d.items.size(), 2u);
  ASSERT_TRUE(d.items[0].ok());
  EXPECT_FALSE(d.items[0]->is_final);
  ASSERT_FALSE(d.items[1].ok());
  EXPECT_EQ(d.items[1].error(), ProviderError::transport("request or response body error"));
  // A body error ends the stream at once, with no end item after it, and the ended stream hints
  // zero.
  EXPECT_EQ(d.hint_after, (SizeHint{0, 0}));
}

TEST(UsageObservingStream, EndOfBodyItemAfterTheChunks) {
  std::vector<BodyChunk> body;
  body.emplace_back(std::string("{\"done\":false}\n"));
  // This chunk has no line feed, so its usage is read when the body ends and arrives on a third,
  // final item.
  body.emplace_back(std::string("{\"done\":true,\"prompt_eval_count\":2,\"eval_count\":5}"));
  auto stream = observe_usage(vector_stream(std::move(body)), StreamFamily::ollama);
  // Before any item is read, the hint is the default SizeHint.
  EXPECT_EQ(stream->size_hint(), SizeHint{});
  auto d = drain(std::move(stream));
  ASSERT_EQ(d.items.size(), 3u);
  ASSERT_TRUE(d.items[2].ok());
  EXPECT_TRUE(d.items[2]->is_final);
  ASSERT_TRUE(d.items[2]->final_usage);
  EXPECT_EQ(d.items[2]->final_usage->tokens_out, 5u);
}

}  // namespace
}  // namespace korvel::transport
