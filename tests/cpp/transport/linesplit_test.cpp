/*
 * Tests LineSplitter, which buffers appended chunks and hands out lines that end at each LF with
 * the terminator kept, along with parse_sse_data_document and chunk_mentions_usage. split_all and
 * split_all_views drain lines after every append, through the owned API and the view API, so any
 * chunking of a recorded stream can be compared with the one-shot result. The splitter only
 * reports over_limit; acting on it is left to its owner.
 */
#include "korvel/transport/linesplit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "recorded_streams.h"

namespace korvel::transport {
namespace {

using testing::one_byte_chunks;
using testing::recorded_streams;
using testing::split_at;
using testing::split_stride;

// The lines handed out, in order, plus whatever bytes remain without a final LF.
struct Split {
  std::vector<std::string> lines;
  std::string tail;
  bool operator==(const Split&) const = default;
};

Split split_all(const std::vector<std::string>& chunks) {
  LineSplitter s;
  Split out;
  for (const auto& c : chunks) {
    s.append(c);
    while (auto line = s.split_next_line()) out.lines.push_back(*line);
  }
  out.tail = std::string(s.unterminated());
  return out;
}

// Each view is copied into a string at once, before the next call to the splitter.
Split split_all_views(const std::vector<std::string>& chunks) {
  LineSplitter s;
  Split out;
  for (const auto& c : chunks) {
    s.append(c);
    while (auto line = s.next_line()) out.lines.emplace_back(*line);
  }
  out.tail = std::string(s.unterminated());
  return out;
}

// Only LF ends a line: CR stays in the text, a lone CR does not split, and an empty line comes out
// as a bare LF.
TEST(LineSplitter, LfOnlyAndCrKept) {
  const Split got = split_all({"a\r\nb\rc\n\n", "tail"});
  EXPECT_EQ(got, (Split{{"a\r\n", "b\rc\n", "\n"}, "tail"}));
}

TEST(LineSplitter, LineAcrossChunksComesWithItsLf) {
  LineSplitter s;
  s.append("data: {\"a\"");
  EXPECT_FALSE(s.split_next_line());
  // A miss leaves the scan position at the end of the buffer, and a trailing CR alone still yields
  // no line until its LF arrives.
  EXPECT_EQ(s.scan(), s.buffer_size());
  s.append(":1}");
  EXPECT_FALSE(s.split_next_line());
  s.append("\r");
  EXPECT_FALSE(s.split_next_line());
  s.append("\nx");
  EXPECT_EQ(s.split_next_line(), "data: {\"a\":1}\r\n");
  EXPECT_EQ(s.unterminated(), "x");
}

// Taking a 5000-byte line with 1000 bytes left moves the rest to the front and resets consumed and
// scan to zero. Consuming 3000 or 4001 bytes leaves the buffer in place.
TEST(LineSplitter, CompactionRule) {
  {
    LineSplitter s;
    s.append(std::string(4999, 'a') + "\n" + std::string(1000, 'b'));
    ASSERT_TRUE(s.split_next_line());
    EXPECT_EQ(s.buffer_size(), 1000u);
    EXPECT_EQ(s.consumed(), 0u);
    EXPECT_EQ(s.scan(), 0u);
  }
  {
    LineSplitter s;
    s.append(std::string(2999, 'a') + "\n" + std::string(7000, 'b'));
    ASSERT_TRUE(s.split_next_line());
    EXPECT_EQ(s.buffer_size(), 10000u);
    EXPECT_EQ(s.consumed(), 3000u);
  }
  {  // below 4,096 consumed nothing moves even when it is most of the buffer
    LineSplitter s;
    s.append(std::string(4000, 'a') + "\nb");
    ASSERT_TRUE(s.split_next_line());
    EXPECT_EQ(s.consumed(), 4001u);
  }
}

// Exactly 8 MiB of unterminated data is still within the limit, and one more byte goes over.
// split_next_line finds no line in either case, and clear empties both the buffer and the
// unconsumed count.
TEST(LineSplitter, LimitIsCheckedByTheOwnerExactlyAtEightMiB) {
  LineSplitter s;
  EXPECT_EQ(s.max_unterminated(), 8'388'608u);
  s.append("line\n");
  s.append(std::string(8'388'608, 'x'));
  ASSERT_TRUE(s.split_next_line());
  EXPECT_FALSE(s.split_next_line());
  EXPECT_EQ(s.unconsumed(), 8'388'608u);
  EXPECT_FALSE(s.over_limit());
  s.append("x");
  EXPECT_FALSE(s.split_next_line());
  EXPECT_TRUE(s.over_limit());
  s.clear();
  EXPECT_EQ(s.unconsumed(), 0u);
  EXPECT_EQ(s.buffer_size(), 0u);
}

// Every recorded stream must split the same way whole, byte by byte through both APIs, and cut at
// every stride offset from 0 up to and including its length.
TEST(LineSplitter, RecordedStreamsGiveTheOneShotLinesAtEverySplit) {
  const std::size_t stride = split_stride();
  for (const auto& rec : recorded_streams()) {
    SCOPED_TRACE(rec.name);
    const Split whole = split_all({rec.body});
    ASSERT_FALSE(whole.lines.empty());
    EXPECT_EQ(split_all(one_byte_chunks(rec.body)), whole);
    EXPECT_EQ(split_all_views(one_byte_chunks(rec.body)), whole);
    for (std::size_t at = 0; at <= rec.body.size(); at += stride) {
      ASSERT_EQ(split_all(split_at(rec.body, at)), whole) << "split at " << at;
    }
  }
}

// The data: prefix must match exactly, with no space before the colon. White space around the line
// is trimmed. A payload that is empty, is [DONE] or has other text after it gives nothing, and a
// stray byte outside the JSON makes the line unparsable.
TEST(ParseSseDataDocument, Table) {
  struct Case {
    std::string line;
    std::optional<std::string> json;  // compact form of the payload
  };
  const Case cases[] = {
      {"data: {\"usage\":null}\n", R"({"usage":null})"},
      {"data:{\"a\":1}", R"({"a":1})"},
      {"  data:   [1,2]  \r\n", "[1,2]"},
      {"data: 42\n", "42"},
      {"data: \"s\"", "\"s\""},
      {"data: [DONE]\n", std::nullopt},
      {"data:[DONE]", std::nullopt},
      {"  data:  [DONE]  \r\n", std::nullopt},
      {"data: [DONE] more", std::nullopt},
      {"Data: {}", std::nullopt},
      {"data : {}", std::nullopt},
      {"data:", std::nullopt},
      {"data:\n", std::nullopt},
      {"event: message_start\n", std::nullopt},
      {": comment\n", std::nullopt},
      {"{\"eval_count\":3}\n", std::nullopt},
      {"data: {\"a\":1} trailing", std::nullopt},
      // Read lossily: invalid UTF-8 and escaped lone surrogates are U+FFFD.
      {"data: {\"a\":\"\xff\"}", "{\"a\":\"\xEF\xBF\xBD\"}"},
      {"data: {\"a\":\"x\xF0\x9F\x98\"}\n", "{\"a\":\"x\xEF\xBF\xBD\"}"},
      {"data: {\"a\":\"\\ud800\\u0041\"}\n", "{\"a\":\"\xEF\xBF\xBD" "A\"}"},
      {"\xff" "data: {}", std::nullopt},
      {"data: {\"a\":1}\xff", std::nullopt},
      {"\xc2\xa0" "data: {}\xe3\x80\x80", "{}"},  // Unicode white space trimmed
  };
  for (const auto& c : cases) {
    auto d = parse_sse_data_document(c.line);
    if (!c.json) {
      EXPECT_FALSE(d.has_value()) << c.line;
    } else {
      ASSERT_TRUE(d.has_value()) << c.line;
      EXPECT_EQ(json::to_json(d->root()), *c.json) << c.line;
    }
  }
}

// A case-sensitive substring test for either usage or eval_count anywhere in the chunk; empty text
// matches neither.
TEST(ChunkMentionsUsage, Table) {
  const std::pair<const char*, bool> cases[] = {
      {"usage", true},
      {"{\"usage\":{}}", true},
      {"xxusagexx", true},
      {"{\"eval_count\":5}", true},
      {"eval_count", true},
      {"USAGE", false},
      {"EVAL_COUNT and more", false},
      {"usag", false},
      {"eval_coun", false},
      {"", false},
      {"data: {\"delta\":\"hi\"}", false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(chunk_mentions_usage(text), expected) << text;
}

}  // namespace
}  // namespace korvel::transport
