/*
 * Tests the Ollama NDJSON stream decoder at two levels. Whole bodies are cut into chunks, passed
 * through observe and new_ollama_stream_decoder, and compared as event text with golden files.
 * Single lines are fed to decode_ollama_stream_line through step. OllamaStreamState carries
 * between lines (response_start_sent, next_tool_index, numbering of made-up ids), so multi-line
 * tests reuse one state. Single-line tests set response_start_sent first to leave out the start
 * event.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "support/golden.h"
#include "family_stream.h"
#include "korvel/codecs/messages.h"
#include "korvel/codecs/ollama.h"

namespace korvel::codecs {
namespace {

using namespace test;
using Event = contract::ChatStreamEventV1;
using transport::StreamFamily;

// cuts are byte offsets where the body is split into chunks before the usage observer and decoder
// see it. An empty list gives one chunk.
std::string decode_body(std::string_view body, const std::vector<std::size_t>& cuts) {
  return decode_text(&new_ollama_stream_decoder, observe(body, cuts, StreamFamily::ollama));
}

// Recorded and hand-made NDJSON streams against their expected events; every
// split point, and one byte per chunk, give the same events.
class OllamaStreamGolden : public ::testing::TestWithParam<std::string_view> {};

// The unsplit decode is the reference and must match the golden file. Every single split point
// must reproduce it, giving n-1 runs for an n-byte body. Cutting at every point at once, one byte
// per chunk, must reproduce it too.
TEST_P(OllamaStreamGolden, MatchesExpectedEventsAtEverySplit) {
  const std::string name(GetParam());
  const std::string body = read_fixture("ollama/stream/" + name + ".ndjson");
  const std::string whole = decode_body(body, {});
  expect_golden_fixture(whole, "ollama/stream/" + name + ".events.jsonl");
  std::vector<std::size_t> every;
  for (std::size_t cut = 1; cut < body.size(); ++cut) {
    ASSERT_EQ(decode_body(body, {cut}), whole) << "split at " << cut;
    every.push_back(cut);
  }
  EXPECT_EQ(decode_body(body, every), whole);
}

INSTANTIATE_TEST_SUITE_P(Streams, OllamaStreamGolden,
                         ::testing::Values("stream_tool_calls_handmade", "ollama_midstream_error",
                                           "stream_doc_chunks"));

// --- line step -------------------------------------------------------------------

std::vector<std::string> step(OllamaStreamState& state, std::string_view line,
                              std::optional<transport::ProviderError>* error = nullptr) {
  std::vector<Event> out;
  // "req-model" is the model reported when a line carries none of its own, as in the
  // response_start events below.
  auto e = decode_ollama_stream_line(state, line, "req-model", out);
  return test::step_lines(std::move(e), out, error, line);
}

// The first readable document starts the response even when it holds only empty content. A later
// line with id and model gives nothing, since the start is sent once per state. A non-object
// document such as [1] still counts as readable.
TEST(OllamaStreamLine, FirstDocumentStartsTheResponse) {
  OllamaStreamState state;
  EXPECT_EQ(step(state, "{\"message\":{\"content\":\"\"}}\n"),
            std::vector<std::string>{R"({"event":"response_start","id":null,"model":"req-model"})"});
  EXPECT_TRUE(step(state, "{\"created_at\":\"t\",\"model\":\"m\"}\n").empty());
  OllamaStreamState other;
  EXPECT_EQ(step(other, "[1]\n"), std::vector<std::string>{R"({"event":"response_start","id":null,"model":"req-model"})"});
}

// An empty line, trailing text, invalid UTF-8 outside a string, a truncated object or whitespace
// alone each give no event and leave the start unsent. Spaces and \r around a valid object are
// accepted, as 413 shows.
TEST(OllamaStreamLine, InvalidLinesGiveNothing) {
  OllamaStreamState state;
  for (std::string_view line : {"\n", "{\"done\":true} x\n", "{\"a\":\"\xff\"} \xff\n", "{\n", " \r\n"}) {
    EXPECT_TRUE(step(state, line).empty()) << line;
  }
  EXPECT_FALSE(state.response_start_sent);
  EXPECT_EQ(step(state, "  {\"done\":false} \r\n").size(), 1u);
}

// Invalid UTF-8 and escaped lone surrogates in a line's strings read as
// U+FFFD: the line's text and its usage are kept.
TEST(OllamaStreamLine, InvalidUtf8AndLoneSurrogatesReadAsReplacementCharacters) {
  OllamaStreamState state;
  EXPECT_EQ(step(state, "{\"message\":{\"content\":\"a\xff\xED\xA0\x80\\ud800b\"},\"done\":true,"
                        "\"prompt_eval_count\":3,\"eval_count\":4}\n"),
            (std::vector<std::string>{R"({"event":"response_start","id":null,"model":"req-model"})",
                                      "{\"event\":\"text_delta\",\"delta\":\"a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"
                                      "\xEF\xBF\xBD" "b\"}",
                                      R"({"event":"finish","reason":"stop"})"}));
}

// With repeated keys the last value wins: model "b", content "y" and done false give no finish on
// the first line. The id comes from created_at. On the next line, done true and reason length win.
TEST(OllamaStreamLine, RepeatedKeysTakeTheLastValue) {
  OllamaStreamState state;
  EXPECT_EQ(step(state, R"({"model":"a","message":{"content":"x"},"done":true,"model":"b",)"
                        R"("message":{"content":"y"},"done":false,"created_at":"t"})"),
            (std::vector<std::string>{R"({"event":"response_start","id":"t","model":"b"})",
                                      R"({"event":"text_delta","delta":"y"})"}));
  EXPECT_EQ(step(state, R"({"done":false,"done_reason":"stop","done":true,"done_reason":"length"})"),
            std::vector<std::string>{R"({"event":"finish","reason":"length"})"});
}

TEST(OllamaStreamLine, DoneReasons) {
  struct Case {
    std::string_view line;
    std::vector<std::string> finish;
  };
  // Only a JSON true done finishes. A missing or non-string reason reads as stop, an unrecognised
  // string as unknown, and done false ignores its reason.
  const Case cases[] = {
      {R"({"done":true,"done_reason":"length"})", {R"({"event":"finish","reason":"length"})"}},
      {R"({"done":true})", {R"({"event":"finish","reason":"stop"})"}},
      {R"({"done":true,"done_reason":7})", {R"({"event":"finish","reason":"stop"})"}},
      {R"({"done":true,"done_reason":"load"})", {R"({"event":"finish","reason":"unknown"})"}},
      {R"({"done":"true"})", {}},
      {R"({"done":1})", {}},
      {R"({"done":false,"done_reason":"stop"})", {}},
  };
  for (const auto& c : cases) {
    OllamaStreamState state;
    // Set so each line's output holds only its finish event, if any.
    state.response_start_sent = true;
    EXPECT_EQ(step(state, c.line), c.finish) << c.line;
  }
}

// Tool calls are numbered across the whole stream: two calls on two lines
// get indexes 0 and 1 and made-up ids ollama_call_0 and ollama_call_1.
TEST(OllamaStreamLine, ToolCallIndexesRunAcrossLines) {
  OllamaStreamState state;
  state.response_start_sent = true;
  // The arguments object comes out as {"a":2,"b":1}, with keys in a different order from the
  // input. Stepping the same line again on the same state gives index 1 and ollama_call_1.
  const std::string line = R"({"message":{"tool_calls":[{"function":{"name":"f","arguments":{"b":1,"a":2}}}]}})";
  EXPECT_EQ(step(state, line), (std::vector<std::string>{
                                   R"({"event":"tool_call_start","index":0,"id":"ollama_call_0","name":"f"})",
                                   R"({"event":"tool_call_arguments_delta","index":0,"delta":"{\"a\":2,\"b\":1}"})",
                                   R"({"event":"tool_call_end","index":0})"}));
  EXPECT_EQ(step(state, line), (std::vector<std::string>{
                                   R"({"event":"tool_call_start","index":1,"id":"ollama_call_1","name":"f"})",
                                   R"({"event":"tool_call_arguments_delta","index":1,"delta":"{\"a\":2,\"b\":1}"})",
                                   R"({"event":"tool_call_end","index":1})"}));
}

// Indexes run over the converted calls of the stream; a call without an id
// is numbered by its position in its line's array, but never below one more
// than the last made-up number, so one line gives the buffered answer's ids
// and ids stay unique across lines. Upstream ids take no number.
TEST(OllamaStreamDecoder, MadeUpToolCallIds) {
  struct Case {
    std::string_view name;
    std::vector<std::string_view> tool_calls;  // the "tool_calls" array of each line
    std::vector<std::string> starts;           // the tool_call_start events
  };
  // Traces: in case one, element 0 has no name and takes nothing, so f at position 1 gets 1. In
  // case two, g at position 0 must exceed the last made-up 1, so it gets 2. In case three, g at
  // position 2 beats 0+1, so it gets 2. In case four, k and j use no numbers, so g gets 0 and i
  // gets 1.
  const Case cases[] = {
      {"after an unreadable element, as buffered",
       {R"([{"function":{}},{"function":{"name":"f"}}])"},
       {R"({"event":"tool_call_start","index":0,"id":"ollama_call_1","name":"f"})"}},
      {"past the last made-up number on the next line",
       {R"([{"function":{}},{"function":{"name":"f"}}])", R"([{"function":{"name":"g"}}])"},
       {R"({"event":"tool_call_start","index":0,"id":"ollama_call_1","name":"f"})",
        R"({"event":"tool_call_start","index":1,"id":"ollama_call_2","name":"g"})"}},
      {"the position when it is larger",
       {R"([{"function":{"name":"f"}}])", R"([{"function":{}},{},{"function":{"name":"g"}}])"},
       {R"({"event":"tool_call_start","index":0,"id":"ollama_call_0","name":"f"})",
        R"({"event":"tool_call_start","index":1,"id":"ollama_call_2","name":"g"})"}},
      {"upstream ids take no number",
       {R"([{"id":"k","function":{"name":"f"}}])", R"([{"function":{"name":"g"}},{"id":"j","function":{"name":"h"}}])",
        R"([{"function":{"name":"i"}}])"},
       {R"({"event":"tool_call_start","index":0,"id":"k","name":"f"})",
        R"({"event":"tool_call_start","index":1,"id":"ollama_call_0","name":"g"})",
        R"({"event":"tool_call_start","index":2,"id":"j","name":"h"})",
        R"({"event":"tool_call_start","index":3,"id":"ollama_call_1","name":"i"})"}},
      {"two calls a line, unique",
       {R"([{"function":{"name":"f"}},{"function":{"name":"g"}}])",
        R"([{"function":{"name":"f"}},{"function":{"name":"g"}}])"},
       {R"({"event":"tool_call_start","index":0,"id":"ollama_call_0","name":"f"})",
        R"({"event":"tool_call_start","index":1,"id":"ollama_call_1","name":"g"})",
        R"({"event":"tool_call_start","index":2,"id":"ollama_call_2","name":"f"})",
        R"({"event":"tool_call_start","index":3,"id":"ollama_call_3","name":"g"})"}},
  };
  for (const Case& c : cases) {
    std::string body;
    // Each entry becomes one NDJSON line holding only message.tool_calls; the model then falls
    // back to the decoder's requested model.
    for (std::string_view calls : c.tool_calls) {
      body.append(R"({"message":{"tool_calls":)").append(calls).append("}}\n");
    }
    std::vector<std::string> starts;
    const std::string events = decode_body(body, {});
    // Splits the event text at newlines and keeps only the tool_call_start lines for comparison.
    for (std::size_t at = 0, end; at < events.size(); at = end + 1) {
      end = events.find('\n', at);
      const std::string_view line = std::string_view(events).substr(at, end - at);
      if (line.starts_with(R"({"event":"tool_call_start")")) starts.emplace_back(line);
    }
    EXPECT_EQ(starts, c.starts) << c.name;
  }
}

TEST(OllamaStreamLine, UnreadableToolCallsTakeNoIndex) {
  OllamaStreamState state;
  state.response_start_sent = true;
  // The call with an empty function gives no events and takes no index. The next call gets index 0
  // and, having no arguments, an arguments delta of "null". next_tool_index counts only that one
  // emitted call.
  EXPECT_EQ(step(state, R"({"message":{"content":"x","tool_calls":[{"function":{}},{"id":"k","function":{"name":"g"}}]}})"),
            (std::vector<std::string>{R"({"event":"text_delta","delta":"x"})",
                                      R"({"event":"tool_call_start","index":0,"id":"k","name":"g"})",
                                      R"({"event":"tool_call_arguments_delta","index":0,"delta":"null"})",
                                      R"({"event":"tool_call_end","index":0})"}));
  EXPECT_EQ(state.next_tool_index, 1u);
}

// An error document after the 200 status ends the stream with an error item.
TEST(OllamaStreamLine, UpstreamErrorMessages) {
  struct Case {
    std::string_view line;
    std::string_view message;
  };
  // A string error is the message itself. An object error gives its own message, or else falls
  // back to a top-level "message". Any other non-null value, even false with done true, gives the
  // default message. No events come out, not even response_start.
  const Case cases[] = {
      {R"({"error":"an error was encountered while running the model"})",
       "an error was encountered while running the model"},
      {R"({"error":{"message":"nested","code":1}})", "nested"},
      {R"({"error":{"code":1},"message":"top"})", "top"},
      {R"({"error":false,"done":true,"model":"m"})", msg::kOllamaStreamErrorDefault},
  };
  for (const auto& c : cases) {
    OllamaStreamState state;
    std::optional<transport::ProviderError> error;
    EXPECT_TRUE(step(state, c.line, &error).empty()) << c.line;
    ASSERT_TRUE(error) << c.line;
    EXPECT_EQ(*error, transport::ProviderError::transport(std::string(c.message))) << c.line;
  }
  // A null "error" is none: the line reads as if the member were absent.
  OllamaStreamState state;
  // On a fresh state, {"error":null} gives only the start event; on the next line it does not stop
  // text or finish.
  EXPECT_EQ(step(state, R"({"error":null})"),
            std::vector<std::string>{R"({"event":"response_start","id":null,"model":"req-model"})"});
  EXPECT_EQ(step(state, R"({"model":"m","message":{"content":"Hi"},"done":true,"error":null})"),
            (std::vector<std::string>{R"({"event":"text_delta","delta":"Hi"})",
                                      R"({"event":"finish","reason":"stop"})"}));
}

TEST(OllamaStreamDecoder, NoUsageObservedGivesNoUsageEvent) {
  // The body has no token counts, so the output holds no usage event, only start, text and finish.
  EXPECT_EQ(decode_body("{\"model\":\"m\",\"created_at\":\"t\",\"message\":{\"content\":\"hi\"},\"done\":true}\n", {}),
            "{\"event\":\"response_start\",\"id\":\"t\",\"model\":\"m\"}\n"
            "{\"event\":\"text_delta\",\"delta\":\"hi\"}\n"
            "{\"event\":\"finish\",\"reason\":\"stop\"}\n");
}

}  // namespace
}  // namespace korvel::codecs
