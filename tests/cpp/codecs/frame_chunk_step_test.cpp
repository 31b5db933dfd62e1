// The decoder frame's optional per-chunk step: called once per received
// chunk after that chunk's lines and the final usage step, never in the end
// pass and never after an error item.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "korvel/codecs/stream_frame.h"
#include "stream_support.h"

namespace korvel::codecs {
namespace {

using Event = contract::ChatStreamEventV1;

// Records each call as an event, so the order of the output shows when the frame calls each step:
// every line becomes a text delta, and every chunk_done becomes a refusal delta naming that
// chunk's bytes and attempt.
struct RecordingFamily {
  std::optional<transport::ProviderError> decode_line(std::string_view line, std::uint32_t, std::string_view,
                                                      std::vector<Event>& out) {
    // The line arrives with its newline; returning an error here makes the frame emit an error
    // item.
    if (line == "fail\n") return transport::ProviderError::transport("line failed");
    // Drops the line's last byte, so "a\n" gives the delta "a".
    out.push_back(Event{Event::TextDelta{.delta = std::string(line.substr(0, line.size() - 1))}});
    return std::nullopt;
  }
  void chunk_done(const transport::ObservedChunk& chunk, std::uint32_t attempt, std::vector<Event>& out) {
    out.push_back(Event{Event::RefusalDelta{.delta = "chunk " + std::string(chunk.bytes.view()) + " attempt " +
                                                     std::to_string(attempt)}});
  }
  bool payload_seen() const { return true; }  // every line is one
};

std::string run(std::vector<transport::ByteStreamItem> items) {
  return test::items_text(test::drain(transport::EventStream(
      std::make_unique<DecoderFrame<RecordingFamily>>(transport::vector_stream(std::move(items)), "m"))));
}

// Trace: chunk "a\nb" gives line a and then its chunk_done, while b waits for its newline. The
// second chunk completes b, then emits its final usage, then its chunk_done. The leftover "c" is
// decoded in the end pass, with no chunk_done after it.
TEST(FrameChunkStep, AfterTheChunksLinesAndFinalUsageNotInTheEndPass) {
  std::vector<transport::ByteStreamItem> items;
  items.emplace_back(test::chunk("a\nb", 2));
  transport::ObservedChunk last = test::chunk("\nc", 2);
  // Setting final_usage makes the frame emit the final usage event for this chunk, and that event
  // comes before the chunk's own chunk_done.
  last.final_usage = metering::ParsedUsage{};
  items.emplace_back(std::move(last));
  EXPECT_EQ(run(std::move(items)),
            "{\"event\":\"text_delta\",\"delta\":\"a\"}\n"
            "{\"event\":\"refusal_delta\",\"delta\":\"chunk a\\nb attempt 2\"}\n"
            "{\"event\":\"text_delta\",\"delta\":\"b\"}\n"
            "{\"event\":\"usage\",\"usage\":{\"tokens_in\":0,\"tokens_out\":0,\"cache_creation_tokens\":0,"
            "\"cache_read_tokens\":0,\"completeness\":\"final\",\"basis\":\"provider_reported\",\"attempts\":2,"
            "\"outcome\":\"success\"}}\n"
            "{\"event\":\"refusal_delta\",\"delta\":\"chunk \\nc attempt 2\"}\n"
            "{\"event\":\"text_delta\",\"delta\":\"c\"}\n");
}

TEST(FrameChunkStep, NotAfterAnErrorItem) {
  std::vector<transport::ByteStreamItem> items;
  items.emplace_back(test::chunk("x\nfail\n"));
  items.emplace_back(test::chunk("y\n"));
  // After the fail line's error item, no chunk_done follows for the first chunk and nothing from
  // the second chunk appears.
  EXPECT_EQ(run(std::move(items)), "{\"event\":\"text_delta\",\"delta\":\"x\"}\nerror: transport error: line failed\n");
}

}  // namespace
}  // namespace korvel::codecs
