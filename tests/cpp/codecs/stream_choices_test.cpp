// Streams of requests that ask for several answers: the events are choice
// 0's (candidate 0's) and no other's, wherever it stands in a chunk, while a
// request for one answer follows each chunk's first choice as it always has.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "korvel/codecs/anthropic.h"
#include "korvel/codecs/chat_completions.h"
#include "korvel/codecs/family_backend.h"
#include "korvel/codecs/gemini.h"
#include "korvel/contract/reader.h"
#include "korvel/contract/response.h"
#include "stream_support.h"
#include "support/replay.h"

namespace korvel::codecs {
namespace {

using contract::ChatStreamEventV1;
using transport::ByteStreamItem;
using transport::EventStreamItem;

// One word per item: "text:Hel", "call0:id/name", "args0:{", "end0",
// "finish:stop", "final:9/4" (tokens in/out), "partial:9/4", "error".
std::string summary(const std::vector<EventStreamItem>& items) {
  // Items are joined by single spaces: the separator goes before every item but the first, so an
  // empty stream gives "" and the string never ends in a space.
  std::string out;
  for (const EventStreamItem& item : items) {
    if (!out.empty()) out += ' ';
    // A failed item writes "error" and skips the visit, so value() is read only on items that are
    // ok.
    if (!item.ok()) {
      out += "error";
      continue;
    }
    // Each event alternative is matched at compile time by its decayed type; any kind not named
    // below writes "other", so a new event kind still compiles and shows up as a mismatch in an
    // expectation.
    std::visit(
        [&out](const auto& e) {
          using E = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<E, ChatStreamEventV1::ResponseStart>) {
            out += "start";
          } else if constexpr (std::is_same_v<E, ChatStreamEventV1::TextDelta>) {
            // Text deltas are written exactly as they come, with no quoting, so a delta holding a
            // space would read as two words in the summary.
            out += "text:" + e.delta;
          } else if constexpr (std::is_same_v<E, ChatStreamEventV1::ReasoningDelta>) {
            out += "reasoning:" + e.delta;
          } else if constexpr (std::is_same_v<E, ChatStreamEventV1::RefusalDelta>) {
            out += "refusal:" + e.delta;
          } else if constexpr (std::is_same_v<E, ChatStreamEventV1::ToolCallStart>) {
            // A tool call start becomes "call", its tool index, then the id and name split by a
            // slash: index 0, id call_a, name get_time gives "call0:call_a/get_time".
            out += "call" + std::to_string(e.index) + ":" + e.id + "/" + e.name;
          } else if constexpr (std::is_same_v<E, ChatStreamEventV1::ToolCallArgumentsDelta>) {
            // Argument deltas keep their raw JSON fragments, so a call's arguments can span
            // several words, as in args0:{"tz": then args0:"UTC"}.
            out += "args" + std::to_string(e.index) + ":" + e.delta;
          } else if constexpr (std::is_same_v<E, ChatStreamEventV1::ToolCallEnd>) {
            out += "end" + std::to_string(e.index);
          } else if constexpr (std::is_same_v<E, ChatStreamEventV1::Usage>) {
            // Only final completeness gives "final:"; every other value gives "partial:". Tokens
            // in and out follow, so 9 and 4 read "final:9/4".
            out += e.usage.completeness == metering::UsageCompleteness::final ? "final:" : "partial:";
            out += std::to_string(e.usage.tokens_in) + "/" + std::to_string(e.usage.tokens_out);
          } else if constexpr (std::is_same_v<E, ChatStreamEventV1::Finish>) {
            // The reason is written as finish_reason_name gives it; in the cases below an upstream
            // "MAX_TOKENS" reads "finish:length".
            out += "finish:" + std::string(contract::finish_reason_name(e.reason));
          } else {
            out += "other";
          }
        },
        item.value().value);
  }
  return out;
}

// Each payload becomes one "data: " line followed by a blank line, so {"[DONE]"} gives "data:
// [DONE]\n\n"; an empty list gives an empty body.
std::string sse(std::initializer_list<std::string_view> payloads) {
  std::string body;
  for (std::string_view payload : payloads) body += "data: " + std::string(payload) + "\n\n";
  return body;
}

// --- Chat Completions ------------------------------------------------------

std::string decode_chat(StreamChoice choice, std::string_view body, const std::vector<std::size_t>& cuts) {
  // Both constructors share one signature, so the conditional yields one function pointer:
  // StreamChoice::zero picks the choice-zero decoder, and any other value picks the ordinary one.
  auto make = choice == StreamChoice::zero ? &new_chat_choice_zero_stream_decoder : &new_chat_stream_decoder;
  // The body is split at the given byte offsets, fed through a vector stream, and drained to the
  // end before it is summarised.
  return summary(test::drain(make(transport::vector_stream(test::observe_chat(body, cuts)), "m")));
}

// A closing chunk with an empty choices array that carries only usage: 9 prompt and 4 completion
// tokens, read as final:9/4 in the expectations.
constexpr std::string_view kUsageChunk = R"({"id":"x","choices":[],"usage":{"prompt_tokens":9,"completion_tokens":4}})";
// Payload of the last SSE line, so each case ends its body the way a finished chat stream does.
constexpr std::string_view kDone = "[DONE]";

// Each case gives one body and the two summaries it must decode to, one for each decoder.
struct ChoiceCase {
  // Passed to SCOPED_TRACE, so a failing expectation names its case.
  std::string name;
  std::string body;
  std::string_view zero;   // a request for several answers: choice 0's events
  std::string_view first;  // a request for one: each chunk's first choice
};

// The upstream's shapes for several choices, and streams of one choice that
// stay whole; each decoded whole and in one-byte chunks.
TEST(StreamChoices, ChatStreamOfSeveralChoicesGivesChoiceZero) {
  // Worked example, "both choices in each chunk, choice 1 first in some": the first-choice decoder
  // takes Hel from chunk one, then jour and length because choice 1 leads chunks two and three.
  // The choice-zero decoder follows index 0 throughout, giving lo and stop. In "one choice
  // numbered 1, 2, 3" no chunk has index 0, so only start and the usage remain. In "held counts:
  // choice 1 finished, choice 0 cut" choice 0 never finishes before [DONE], and its usage comes
  // out as partial:9/3 rather than final.
  const ChoiceCase cases[] = {
      {"one choice per chunk, interleaved",
       sse({R"({"id":"x","choices":[{"index":0,"delta":{"role":"assistant","content":"Hel"}}]})",
            R"({"id":"x","choices":[{"index":1,"delta":{"role":"assistant","content":"Bon"}}]})",
            R"({"id":"x","choices":[{"index":0,"delta":{"content":"lo"}}]})",
            R"({"id":"x","choices":[{"index":1,"delta":{"content":"jour"}}]})",
            R"({"id":"x","choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})",
            R"({"id":"x","choices":[{"index":1,"delta":{},"finish_reason":"length"}]})", kUsageChunk, kDone}),
       "start text:Hel text:lo finish:stop final:9/4",
       "start text:Hel text:Bon text:lo text:jour finish:stop finish:length final:9/4"},
      {"choice 1 first",
       sse({R"({"id":"x","choices":[{"index":1,"delta":{"content":"Bon"}}]})",
            R"({"id":"x","choices":[{"index":0,"delta":{"content":"Hel"}}]})",
            R"({"id":"x","choices":[{"index":1,"delta":{"content":"jour"},"finish_reason":"stop"}]})",
            R"({"id":"x","choices":[{"index":0,"delta":{"content":"lo"},"finish_reason":"stop"}]})", kUsageChunk,
            kDone}),
       "start text:Hel text:lo finish:stop final:9/4",
       "start text:Bon text:Hel text:jour finish:stop text:lo finish:stop final:9/4"},
      {"both choices in each chunk, in order",
       sse({R"({"id":"x","choices":[{"index":0,"delta":{"content":"Hel"}},{"index":1,"delta":{"content":"Bon"}}]})",
            R"({"id":"x","choices":[{"index":0,"delta":{"content":"lo"}},{"index":1,"delta":{"content":"jour"}}]})",
            R"({"id":"x","choices":[{"index":0,"delta":{},"finish_reason":"stop"},)"
            R"({"index":1,"delta":{},"finish_reason":"length"}]})",
            kUsageChunk, kDone}),
       "start text:Hel text:lo finish:stop final:9/4", "start text:Hel text:lo finish:stop final:9/4"},
      {"both choices in each chunk, choice 1 first in some",
       sse({R"({"id":"x","choices":[{"index":0,"delta":{"content":"Hel"}},{"index":1,"delta":{"content":"Bon"}}]})",
            R"({"id":"x","choices":[{"index":1,"delta":{"content":"jour"}},{"index":0,"delta":{"content":"lo"}}]})",
            R"({"id":"x","choices":[{"index":1,"delta":{},"finish_reason":"length"},)"
            R"({"index":0,"delta":{},"finish_reason":"stop"}]})",
            kUsageChunk, kDone}),
       "start text:Hel text:lo finish:stop final:9/4", "start text:Hel text:jour finish:length final:9/4"},
      {"choice 0 leaves its index out",
       sse({R"({"id":"x","choices":[{"index":1,"delta":{"content":"Bon"}},{"delta":{"content":"Hel"}}]})",
            R"({"id":"x","choices":[{"delta":{"content":"lo"},"finish_reason":"stop"},)"
            R"({"index":1,"delta":{"content":"jour"},"finish_reason":"stop"}]})",
            kUsageChunk, kDone}),
       "start text:Hel text:lo finish:stop final:9/4", "start text:Bon text:lo finish:stop final:9/4"},
      {"choice 0's index is null",
       sse({R"({"id":"x","choices":[{"index":1,"delta":{"content":"Bon"}},{"index":null,"delta":{"content":"Hel"}}]})",
            R"({"id":"x","choices":[{"index":null,"delta":{"content":"lo"},"finish_reason":"stop"}]})", kUsageChunk,
            kDone}),
       "start text:Hel text:lo finish:stop final:9/4", "start text:Bon text:lo finish:stop final:9/4"},
      {"tool calls at the same tool index in two choices",
       sse({R"({"id":"x","choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"call_a","type":"function",)"
            R"("function":{"name":"get_time","arguments":""}}]}}]})",
            R"({"id":"x","choices":[{"index":1,"delta":{"tool_calls":[{"index":0,"id":"call_b","type":"function",)"
            R"("function":{"name":"get_weather","arguments":""}}]}}]})",
            R"({"id":"x","choices":[{"index":0,"delta":{"tool_calls":[{"index":0,)"
            R"("function":{"arguments":"{\"tz\":"}}]}}]})",
            R"({"id":"x","choices":[{"index":1,"delta":{"tool_calls":[{"index":0,)"
            R"("function":{"arguments":"{\"city\":"}}]}}]})",
            R"({"id":"x","choices":[{"index":0,"delta":{"tool_calls":[{"index":0,)"
            R"("function":{"arguments":"\"UTC\"}"}}]}}]})",
            R"({"id":"x","choices":[{"index":1,"delta":{"tool_calls":[{"index":0,)"
            R"("function":{"arguments":"\"Paris\"}"}}]}}]})",
            R"({"id":"x","choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})",
            R"({"id":"x","choices":[{"index":1,"delta":{},"finish_reason":"tool_calls"}]})", kUsageChunk, kDone}),
       R"(start call0:call_a/get_time args0:{"tz": args0:"UTC"} end0 finish:tool_calls final:9/4)",
       R"(start call0:call_a/get_time args0:{"tz": args0:{"city": args0:"UTC"} args0:"Paris"} end0 )"
       R"(finish:tool_calls finish:tool_calls final:9/4)"},
      {"held counts: choice 1 finished, choice 0 cut by a clean end",
       sse({R"({"id":"x","choices":[{"index":0,"delta":{"content":"Hel"}}]})",
            R"({"id":"x","choices":[{"index":1,"delta":{"content":"Bon"}}]})",
            R"({"id":"x","choices":[{"index":1,"delta":{},"finish_reason":"length"}],)"
            R"("usage":{"prompt_tokens":9,"completion_tokens":3}})",
            kDone}),
       "start text:Hel partial:9/3", "start text:Hel text:Bon finish:length final:9/3"},
      {"held counts: choice 0 finished, choice 1 cut",
       sse({R"({"id":"x","choices":[{"index":0,"delta":{"content":"Hel"}}]})",
            R"({"id":"x","choices":[{"index":1,"delta":{"content":"Bon"}}]})",
            R"({"id":"x","choices":[{"index":0,"delta":{},"finish_reason":"stop"}],)"
            R"("usage":{"prompt_tokens":9,"completion_tokens":3}})",
            kDone}),
       "start text:Hel finish:stop final:9/3", "start text:Hel text:Bon finish:stop final:9/3"},
      {"held counts: both finish in one chunk, choice 1 first",
       sse({R"({"id":"x","choices":[{"index":1,"delta":{"content":"Bon"}},{"index":0,"delta":{"content":"Hel"}}]})",
            R"({"id":"x","choices":[{"index":1,"delta":{},"finish_reason":"length"},)"
            R"({"index":0,"delta":{},"finish_reason":"stop"}],"usage":{"prompt_tokens":9,"completion_tokens":3}})"}),
       "start text:Hel finish:stop final:9/3", "start text:Bon finish:length final:9/3"},
      {"one choice numbered 1, 2, 3",
       sse({R"({"id":"x","choices":[{"index":1,"delta":{"role":"assistant","content":"a"}}]})",
            R"({"id":"x","choices":[{"index":2,"delta":{"content":"b"}}]})",
            R"({"id":"x","choices":[{"index":3,"delta":{},"finish_reason":"stop"}]})", kUsageChunk, kDone}),
       "start final:9/4", "start text:a text:b finish:stop final:9/4"},
  };
  // Each case is decoded four times: by both decoders, once with the body whole and once cut after
  // every byte.
  for (const ChoiceCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::size_t> bytes;
    // Offsets 1 through size minus 1 make every piece exactly one byte long, so each line and each
    // JSON value arrives split across many chunks.
    for (std::size_t i = 1; i < c.body.size(); ++i) bytes.push_back(i);
    // An empty cut list hands the whole body over as one chunk.
    EXPECT_EQ(decode_chat(StreamChoice::zero, c.body, {}), c.zero);
    EXPECT_EQ(decode_chat(StreamChoice::zero, c.body, bytes), c.zero);
    EXPECT_EQ(decode_chat(StreamChoice::first, c.body, {}), c.first);
    EXPECT_EQ(decode_chat(StreamChoice::first, c.body, bytes), c.first);
  }
}

// --- Gemini ----------------------------------------------------------------

// The whole body in one chunk: its running usage gives one partial event,
// then the end of the body the final.
std::string decode_gemini(StreamChoice choice, std::string_view body) {
  // The same pick between two constructors as in decode_chat, here for the Gemini candidate
  // decoders.
  auto make = choice == StreamChoice::zero ? &new_gemini_candidate_zero_stream_decoder : &new_gemini_stream_decoder;
  // No cut offsets are given, so unlike the chat cases these bodies are checked only as one whole
  // chunk.
  return summary(test::drain(
      make(transport::vector_stream(test::observe_chunks(transport::StreamFamily::gemini, body, {})), "m")));
}

// Usage member spliced into the last payload of each case: 5 prompt and 7 candidate tokens, read
// as partial:5/7 and then final:5/7.
constexpr std::string_view kGeminiUsage =
    R"("usageMetadata":{"promptTokenCount":5,"candidatesTokenCount":7,"totalTokenCount":12})";

TEST(StreamChoices, GeminiStreamOfSeveralCandidatesGivesCandidateZero) {
  // In the function-call case the candidate-zero decoder takes get_time from the entry marked
  // index 0, even though it stands second, while the first-candidate decoder takes get_weather.
  // Both summaries name the call gemini_call_0. In "one candidate numbered 2" there is no
  // candidate 0, so the candidate-zero summary holds no text and no finish, only start and the
  // usage.
  const ChoiceCase cases[] = {
      {"candidate 0 without an index, a chunk holding only candidate 1",
       sse({R"({"candidates":[{"content":{"parts":[{"text":"Hel"}],"role":"model"}},)"
            R"({"content":{"parts":[{"text":"Bon"}],"role":"model"},"index":1}],"responseId":"r"})",
            R"({"candidates":[{"content":{"parts":[{"text":"lo"}],"role":"model"},"finishReason":"STOP"}]})",
            R"({"candidates":[{"content":{"parts":[{"text":"jour"}],"role":"model"},"index":1,)"
            R"("finishReason":"MAX_TOKENS"}],)" +
                std::string(kGeminiUsage) + "}"}),
       "start text:Hel text:lo partial:5/7 final:5/7 finish:stop",
       "start text:Hel text:lo text:jour partial:5/7 final:5/7 finish:length"},
      {"function calls in two candidates, candidate 1 first",
       sse({R"({"candidates":[{"content":{"parts":[{"functionCall":{"name":"get_weather",)"
            R"("args":{"city":"Paris"}}}]},"index":1},)"
            R"({"content":{"parts":[{"functionCall":{"name":"get_time","args":{"tz":"UTC"}}}]},"index":0}]})",
            R"({"candidates":[{"index":1,"finishReason":"MAX_TOKENS"},{"finishReason":"STOP"}],)" +
                std::string(kGeminiUsage) + "}"}),
       R"(start call0:gemini_call_0/get_time args0:{"tz":"UTC"} end0 partial:5/7 final:5/7 finish:stop)",
       R"(start call0:gemini_call_0/get_weather args0:{"city":"Paris"} end0 partial:5/7 final:5/7 finish:length)"},
      {"one candidate numbered 2",
       sse({R"({"candidates":[{"content":{"parts":[{"text":"a"}]},"index":2,"finishReason":"STOP"}],)" +
            std::string(kGeminiUsage) + "}"}),
       "start partial:5/7 final:5/7", "start text:a partial:5/7 final:5/7 finish:stop"},
  };
  // Each case is checked against both decoders, with the same body for each.
  for (const ChoiceCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_gemini(StreamChoice::zero, c.body), c.zero);
    EXPECT_EQ(decode_gemini(StreamChoice::first, c.body), c.first);
  }
}

// --- which requests ask for several ---------------------------------------

TEST(StreamChoices, RequestsOfSeveralAnswersTakeTheChoiceZeroDecoder) {
  // Each case pairs a codec and the extensions JSON of a request with the constructor that
  // stream_decoder_for must return for it.
  struct Case {
    const FamilyCodec* codec;
    std::string_view extensions;
    // Held as a constructor address and compared by equality, so the test checks which decoder is
    // chosen, not how it decodes.
    FamilyStreamDecoder decoder;
  } cases[] = {
      {&kChatCodec, "{}", &new_chat_stream_decoder},
      {&kChatCodec, R"({"openai":{"n":1}})", &new_chat_stream_decoder},
      {&kChatCodec, R"({"openai":{"n":2}})", &new_chat_choice_zero_stream_decoder},
      {&kChatCodec, R"({"openai":{"n":3.0}})", &new_chat_choice_zero_stream_decoder},
      {&kChatCodec, R"({"openai":{"n":1.5}})", &new_chat_choice_zero_stream_decoder},
      {&kChatCodec, R"({"openai":{"n":0}})", &new_chat_stream_decoder},
      {&kChatCodec, R"({"openai":{"n":-2}})", &new_chat_stream_decoder},
      {&kChatCodec, R"({"openai":{"n":"2"}})", &new_chat_stream_decoder},
      {&kChatCodec, R"({"openai":{"n":null}})", &new_chat_stream_decoder},
      {&kChatCodec, R"({"openai":[2]})", &new_chat_stream_decoder},
      {&kChatCodec, R"({"gemini":{"n":2}})", &new_chat_stream_decoder},
      {&kGeminiCodec, R"({"gemini":{"generationConfig":{"candidateCount":2}}})",
       &new_gemini_candidate_zero_stream_decoder},
      {&kGeminiCodec, R"({"gemini":{"generationConfig":{"candidateCount":1}}})", &new_gemini_stream_decoder},
      {&kGeminiCodec, R"({"gemini":{"candidateCount":2}})", &new_gemini_stream_decoder},
      {&kGeminiCodec, R"({"openai":{"n":2}})", &new_gemini_stream_decoder},
      {&kAnthropicCodec, R"({"anthropic":{"n":2}})", &new_anthropic_stream_decoder},
  };
  // From the cases: for the chat codec, only a numeric "openai" n above 1 (2, 3.0, 1.5) picks
  // choice zero. 0, negatives, a string, null, an array, or n under "gemini" keep the ordinary
  // decoder. Gemini needs candidateCount inside generationConfig, and the Anthropic codec keeps
  // its one decoder even when it gets n.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extensions);
    // The extensions text is spliced into a minimal request with one user message, so the
    // extensions are the only thing that differs between cases.
    auto request = contract::read_chat_request_json(
        R"({"model":"m","messages":[{"role":"user","content":"hi"}],"extensions":)" + std::string(c.extensions) + "}");
    // ASSERT_TRUE returns from the whole test, so a case that fails to parse also stops every case
    // after it.
    ASSERT_TRUE(request.ok());
    // The constructor pointer returned for this request must match the case's pointer exactly.
    EXPECT_EQ(stream_decoder_for(*c.codec, request.value()), c.decoder);
  }
}

}  // namespace
}  // namespace korvel::codecs
