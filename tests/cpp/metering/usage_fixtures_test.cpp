// Usage and cache-read observation of recorded provider bodies and streams
// (tests/fixtures/<family>/decode/ and stream/, copied from the shared provider
// recordings).
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "korvel/metering/cache_read.h"
#include "korvel/metering/usage.h"
#include "metering/usage_test_support.h"

namespace korvel::metering {
namespace {

using testing::fixture_chunks;
using testing::fixture_json;
using testing::LogCapture;
using D = UsageDialect;
using S = CacheReadStatus;

// Wraps a status as an observation with the origin_usage source, the only source these recorded
// cases expect.
constexpr CacheReadObservation origin(S s) { return CacheReadObservation{s, CacheReadSource::origin_usage}; }

// Builds the expected ParsedUsage positionally, in field order: fresh input, output, cache
// creation, cache read, observation status, reasoning, and the reasoning-included flag. Duration
// and time to first token are always expected unset here.
ParsedUsage usage(std::uint64_t in, std::uint64_t out, std::uint64_t create, std::uint64_t read, S status,
                  std::uint64_t reasoning, std::optional<bool> included) {
  return ParsedUsage{in, out, create, read, origin(status), reasoning, included, std::nullopt, std::nullopt};
}

// One recorded non-streaming body: its path in the fixtures tree, the provider slug handed to
// parse_builtin_usage, and the complete result that call must return.
struct BodyCase {
  const char* path;
  const char* provider;
  ParsedUsage expected;
};

// Each fixture is parsed through slug lookup. So "groq" relies on unlisted slugs falling back to
// the Chat Completions parser, and "responses" and "openai_responses" must both reach the
// Responses parser. Gemini rows expect reasoning as not included; every other row that has usage
// expects it included.
TEST(UsageFixtures, RecordedBodies) {
  const std::vector<BodyCase> cases = {
      {"openai_chat/decode/body_text.response.json", "openai", usage(14, 37, 0, 0, S::absent, 0, true)},
      {"openai_chat/decode/doc_body_default_usage_details.response.json", "openai",
       usage(19, 10, 0, 0, S::reported, 0, true)},
      {"openai_chat/decode/body_parallel_tool_calls.response.json", "groq", usage(149, 60, 0, 0, S::absent, 0, true)},
      {"openai_responses/decode/body_cached_tokens_3072.response.json", "openai_responses",
       usage(4171, 423, 0, 3072, S::reported, 58, true)},
      {"openai_responses/decode/body_reasoning_encrypted_message.response.json", "responses",
       usage(865, 163, 0, 0, S::reported, 128, true)},
      {"openai_responses/decode/doc_body_function_call.response.json", "responses",
       usage(291, 23, 0, 0, S::absent, 0, true)},
      {"anthropic/decode/body_server_tool_code_execution.response.json", "anthropic",
       usage(3182, 237, 0, 0, S::reported, 0, true)},
      {"anthropic/decode/body_text_sonnet45_vercel.response.json", "anthropic",
       usage(12, 29, 0, 0, S::reported, 0, true)},
      {"gemini/decode/body_implicit_cache_hit.response.json", "gemini",
       usage(770, 15, 0, 11243, S::reported, 73, false)},
      {"gemini/decode/body_reasoning_gemini3pro.response.json", "gemini", usage(9, 29, 0, 0, S::absent, 258, false)},
      // Cohere bills from billed_units, not from the raw token counts.
      {"cohere/decode/body_text.response.json", "cohere", usage(12, 7, 0, 0, S::absent, 0, true)},
      {"cohere/decode/body_tool_calls.response.json", "cohere", usage(119, 52, 0, 0, S::absent, 0, true)},
      {"ollama/decode/doc_chat_body.response.json", "ollama", usage(26, 298, 0, 0, S::absent, 0, true)},
      {"ollama/decode/doc_generate_body_usage.response.json", "ollama", usage(11, 18, 0, 0, S::absent, 0, true)},
      {"ollama/stream/doc_chat_stream_final_chunk.chunk.json", "ollama", usage(26, 282, 0, 0, S::absent, 0, true)},
      // A mid-stream object without counts: no usage, so zeros and no reasoning flag.
      {"ollama/stream/doc_chat_stream_tool_call_chunk.chunk.json", "ollama",
       usage(0, 0, 0, 0, S::absent, 0, std::nullopt)},
  };
  // The capture spans the whole loop, so a warning from any fixture fails the emptiness check
  // after it.
  LogCapture capture;
  for (const BodyCase& c : cases) {
    EXPECT_EQ(parse_builtin_usage(c.provider, fixture_json(c.path).root()), c.expected) << c.path;
  }
  EXPECT_TRUE(capture.events().empty());
}

// Recorded OpenAI chat bodies must get no finding from the strict checker: every field is valid
// and the counts agree.
TEST(UsageFixtures, RecordedChatBodiesAreConsistent) {
  for (const char* path : {"openai_chat/decode/body_text.response.json",
                           "openai_chat/decode/doc_body_default_usage_details.response.json",
                           "openai_chat/decode/body_parallel_tool_calls.response.json"}) {
    EXPECT_EQ(check_chat_usage_consistency(fixture_json(path).root()), std::nullopt) << path;
  }
}

// One recorded stream: the JSON Lines fixture, the dialect used both to classify each chunk and to
// parse the final one, and the expected results.
struct StreamCase {
  const char* path;
  D dialect;
  // Indexes of the chunks that carry final usage, with their observations.
  std::vector<std::pair<std::size_t, S>> usage_chunks;
  const char* holder;  // JSON Pointer, in the last usage chunk, to what the parser reads
  // The usage parse_usage_for_dialect must produce from the holder in the last usage-bearing
  // chunk.
  ParsedUsage last;
};

// Classification alone decides which chunks carry final usage: deepseek's content chunks with a
// null usage yield nothing, and only index 51 counts. Anthropic reports usage in its first chunk
// and again late, Gemini in several chunks. Only the last one found is parsed.
TEST(UsageFixtures, RecordedStreamChunks) {
  const std::vector<StreamCase> cases = {
      // Usage rides on the last content chunk; hit/miss members give fresh input.
      {"openai_chat/stream/compat_deepseek_tool_call.chunks.jsonl", D::chat_completions, {{51, S::reported}}, "",
       usage(19, 83, 0, 320, S::reported, 39, true)},
      {"openai_chat/stream/compat_xai_tool_call.chunks.jsonl", D::chat_completions, {{7, S::reported}}, "",
       usage(1, 26, 0, 290, S::reported, 196, true)},
      {"openai_chat/stream/azure_model_router_reasoning.chunks.jsonl", D::chat_completions, {{7, S::reported}}, "",
       usage(15, 78, 0, 0, S::reported, 64, true)},
      // response.created / response.in_progress carry a null usage: not final.
      {"openai_responses/stream/stream_cached_tokens_3072.chunks.jsonl", D::responses, {{16, S::reported}}, "/response",
       usage(4040, 463, 0, 3072, S::reported, 64, true)},
      {"anthropic/stream/stream_prompt_cache_code_execution.chunks.jsonl", D::anthropic,
       {{0, S::reported}, {42, S::reported}}, "", usage(6, 198, 3337, 6289, S::reported, 0, true)},
      {"anthropic/stream/stream_thinking_sonnet45.chunks.jsonl", D::anthropic,
       {{0, S::reported}, {20, S::reported}}, "", usage(69, 53, 0, 0, S::reported, 0, true)},
      {"gemini/stream/stream_text_gemini3pro.chunks.jsonl", D::gemini,
       {{0, S::absent}, {1, S::absent}, {2, S::absent}}, "", usage(9, 23, 0, 0, S::absent, 185, false)},
      {"cohere/stream/stream_text.chunks.jsonl", D::cohere,
       {{10, S::absent}}, "/delta", usage(12, 7, 0, 0, S::absent, 0, true)},
  };
  for (const StreamCase& c : cases) {
    const std::vector<json::Document> chunks = fixture_chunks(c.path);
    // An assertion stops the whole test, so an empty fixture ends it here instead of letting the
    // later indexing run.
    ASSERT_FALSE(chunks.empty()) << c.path;
    std::vector<std::pair<std::size_t, S>> seen;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      if (auto o = classify_stream_chunk_cache_read(c.dialect, chunks[i].root())) {
        EXPECT_EQ(o->source, CacheReadSource::origin_usage);
        seen.emplace_back(i, o->status);
      }
    }
    // Comparing the whole index list catches both a missed usage chunk and a chunk wrongly taken
    // as final.
    EXPECT_EQ(seen, c.usage_chunks) << c.path;
    // Guards seen.back() below against an empty vector.
    ASSERT_FALSE(seen.empty());
    // An empty JSON Pointer selects the chunk root. "/response" and "/delta" step into the member
    // that holds the usage for those dialects.
    const json::Element holder = chunks[seen.back().first].root().pointer(c.holder);
    // A pointer that resolves to nothing gives a falsy element; asserting stops the parse from
    // quietly treating it as null.
    ASSERT_TRUE(holder) << c.path;
    const DialectUsage r = parse_usage_for_dialect(c.dialect, holder);
    EXPECT_EQ(r.usage, std::optional<ParsedUsage>(c.last)) << c.path;
  }
}

// Calls the per-dialect parsers directly on single chunks, to pin what they return for chunks
// other than the final one.
TEST(UsageFixtures, StreamChunkParsersOnTheirOwn) {
  const auto deepseek = fixture_chunks("openai_chat/stream/compat_deepseek_tool_call.chunks.jsonl");
  // With 52 chunks, index 51 in the stream table is the last line, which is the chunk parsed here.
  ASSERT_EQ(deepseek.size(), 52u);
  EXPECT_EQ(parse_openai_chat_usage(deepseek.back().root()), usage(19, 83, 0, 320, S::reported, 39, true));
  // A content chunk with "usage": null still holds the member.
  EXPECT_EQ(parse_openai_chat_usage(deepseek.front().root()), usage(0, 0, 0, 0, S::malformed, 0, true));
  EXPECT_EQ(check_chat_usage_consistency(deepseek.back().root()), std::nullopt);

  // xAI counts reasoning on top of completion_tokens: the strict check refuses it.
  const auto xai = fixture_chunks("openai_chat/stream/compat_xai_tool_call.chunks.jsonl");
  EXPECT_EQ(check_chat_usage_consistency(xai.back().root()), (ChatUsageVerdict{ChatUsageVerdictKind::Inconsistent, {}}));

  const auto responses = fixture_chunks("openai_responses/stream/stream_cached_tokens_3072.chunks.jsonl");
  // The first Responses event's response object has a null usage. The parser reports it as present
  // but malformed, with zero counts.
  EXPECT_EQ(parse_responses_usage(responses.front().root().get("response")), usage(0, 0, 0, 0, S::malformed, 0, true));

  const auto gemini = fixture_chunks("gemini/stream/stream_text_gemini3pro.chunks.jsonl");
  // The first Gemini chunk already reports 185 reasoning tokens but only 5 output tokens, against
  // 23 in the final chunk. Parsing the last usage chunk is what yields the final count.
  EXPECT_EQ(parse_gemini_usage(gemini.front().root()), usage(9, 5, 0, 0, S::absent, 185, false));

  const auto cohere = fixture_chunks("cohere/stream/stream_text.chunks.jsonl");
  // Cohere's first event has no usage at its root, so the parser returns nullopt rather than
  // zeros.
  EXPECT_EQ(parse_cohere_usage(cohere.front().root()), std::nullopt);

  const json::Document ollama_final = fixture_json("ollama/stream/doc_chat_stream_final_chunk.chunk.json");
  // The final Ollama chunk has counts but no cache counters, so it is classified as usage with an
  // absent cache read. The mid-stream chunk below yields neither an observation nor usage.
  EXPECT_EQ(classify_stream_chunk_cache_read(D::ollama, ollama_final.root()), origin(S::absent));
  EXPECT_EQ(parse_ollama_usage(ollama_final.root()), usage(26, 282, 0, 0, S::absent, 0, true));
  const json::Document ollama_mid = fixture_json("ollama/stream/doc_chat_stream_tool_call_chunk.chunk.json");
  EXPECT_EQ(classify_stream_chunk_cache_read(D::ollama, ollama_mid.root()), std::nullopt);
  EXPECT_EQ(parse_ollama_usage(ollama_mid.root()), std::nullopt);
}

}  // namespace
}  // namespace korvel::metering
