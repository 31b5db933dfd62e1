// Every family's recorded streams, changed in ways that must not change
// what they decode to.
//
// With their last line feed(s) cut off: the last line is decoded at the end
// of input, and the call reports the same final usage as the whole stream
// does (never the snapshot's as well), and every event in the same place.
// Partial usage events are left out of that comparison: they follow the
// running snapshot of each chunk, which changes when the last line waits for
// the end of input.
//
// With "error": null written into every payload, and as a payload of its
// own after each one, as compatible servers and proxies write it: a null
// error is none, so the items are the same.
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "family_stream.h"
#include "support/golden.h"
#include "korvel/codecs/anthropic.h"
#include "korvel/codecs/chat_completions.h"
#include "korvel/codecs/cohere.h"
#include "korvel/codecs/gemini.h"
#include "korvel/codecs/ollama.h"
#include "korvel/codecs/responses.h"

namespace korvel::codecs {
namespace {

using contract::ChatStreamEventV1;
using transport::StreamFamily;

struct Family {
  const char* dir;
  const char* suffix;
  StreamFamily stream;
  test::DecoderConstructor decoder;
};

const Family kFamilies[] = {
    {"openai_chat/stream", ".sse", StreamFamily::chat_completions, &new_chat_stream_decoder},
    {"openai_responses/stream", ".sse", StreamFamily::responses, &new_responses_stream_decoder},
    {"anthropic/stream", ".sse", StreamFamily::anthropic, &new_anthropic_stream_decoder},
    {"gemini/stream", ".sse", StreamFamily::gemini, &new_gemini_stream_decoder},
    {"cohere/stream", ".sse", StreamFamily::cohere, &new_cohere_stream_decoder},
    {"ollama/stream", ".ndjson", StreamFamily::ollama, &new_ollama_stream_decoder},
};

// The final usage events of a decoded stream, as JSON.
std::vector<std::string> final_usage(const std::vector<transport::EventStreamItem>& items) {
  std::vector<std::string> out;
  for (const auto& item : items) {
    if (!item.ok()) continue;
    const auto* usage = std::get_if<ChatStreamEventV1::Usage>(&item.value().value);
    if (usage && usage->usage.completeness == metering::UsageCompleteness::final) out.push_back(test::item_text(item));
  }
  return out;
}

// Every item of a decoded stream but partial usage events, one per line.
std::string settled_text(const std::vector<transport::EventStreamItem>& items) {
  std::string out;
  for (const auto& item : items) {
    const auto* usage = item.ok() ? std::get_if<ChatStreamEventV1::Usage>(&item.value().value) : nullptr;
    if (usage && usage->usage.completeness == metering::UsageCompleteness::partial) continue;
    out += test::item_text(item);
    out += '\n';
  }
  return out;
}

std::vector<transport::EventStreamItem> decode(const Family& f, std::string_view body) {
  return test::drain(f.decoder(transport::vector_stream(test::observe(body, {}, f.stream)), "m"));
}

TEST(StreamEnd, AnUnterminatedLastLineGivesTheUsageOnce) {
  std::size_t cut = 0;
  for (const Family& f : kFamilies) {
    for (const auto& path : test::files_ending(test::fixture_path(f.dir), f.suffix)) {
      SCOPED_TRACE(path.string());
      const std::string body = test::read_file(path);
      std::string_view unterminated = body;
      while (!unterminated.empty() && (unterminated.back() == '\n' || unterminated.back() == '\r')) {
        unterminated.remove_suffix(1);
      }
      if (unterminated.size() == body.size()) continue;
      ++cut;
      const std::vector<transport::EventStreamItem> cut_items = decode(f, unterminated);
      const std::vector<transport::EventStreamItem> whole_items = decode(f, body);
      EXPECT_EQ(final_usage(cut_items), final_usage(whole_items));
      EXPECT_EQ(settled_text(cut_items), settled_text(whole_items));
    }
  }
  EXPECT_GT(cut, 40u);
}

// `body` with "error":null as the first member of every payload object (SSE
// "data:" lines, or every line of a JSON-lines stream), each followed by a
// line that holds only {"error":null}. A last line without LF stays so.
std::string with_null_errors(std::string_view body, bool sse) {
  const std::string_view prefix = sse ? "data: {" : "{";
  const std::string payload = sse ? "data: {\"error\":null}\n" : "{\"error\":null}\n";
  const std::vector<std::string> lines = test::split_lines(std::string(body));
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    const bool unterminated = i + 1 == lines.size() && !body.ends_with('\n');
    if (!line.starts_with(prefix)) {
      out += line;
    } else {
      const bool empty = line.find_first_not_of(" \t\r", prefix.size()) == line.find('}', prefix.size());
      out += std::string(prefix) + (empty ? "\"error\":null" : "\"error\":null,") + line.substr(prefix.size());
      if (!unterminated) out += "\n" + payload;
      continue;
    }
    if (!unterminated) out += '\n';
  }
  return out;
}

TEST(StreamEnd, NullErrorMembersChangeNothing) {
  std::size_t changed = 0;
  for (const Family& f : kFamilies) {
    for (const auto& path : test::files_ending(test::fixture_path(f.dir), f.suffix)) {
      SCOPED_TRACE(path.string());
      const std::string body = test::read_file(path);
      const std::string nulls = with_null_errors(body, f.stream != StreamFamily::ollama);
      if (nulls == body) continue;
      ++changed;
      EXPECT_EQ(test::items_text(decode(f, nulls)), test::items_text(decode(f, body)));
    }
  }
  EXPECT_GT(changed, 60u);
}

}  // namespace
}  // namespace korvel::codecs
