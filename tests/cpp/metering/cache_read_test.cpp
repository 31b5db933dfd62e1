/*
 * Checks how cache-read token reporting is classified and carried. classify_cache_read reads a
 * whole response body and classify_stream_chunk_cache_read reads one streamed chunk, each
 * according to a UsageDialect, and both yield a status paired with the origin_usage source.
 * is_allowed_cache_read_pair limits which status and source may combine. The text, json::Value and
 * writer helpers convert observations and coverage counts to and from JSON. The value reader
 * parses any pair and leaves judging it to its caller, so these tests check the pair rule and the
 * round trips separately.
 */
#include "korvel/metering/cache_read.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "korvel/json/writer.h"
#include "metering/usage_test_support.h"

namespace korvel::metering {
namespace {

using testing::parse_json;
using testing::read_json;
using D = UsageDialect;
using S = CacheReadStatus;
using Src = CacheReadSource;

// Every classifier result in these tests carries the origin_usage source, so only the status
// varies between the expected values.
constexpr CacheReadObservation origin(S s) { return CacheReadObservation{s, Src::origin_usage}; }

// The statuses an origin can produce are the only ones the constructor takes:
// (origin_usage, unsupported) cannot be asked for at all.
static_assert(!std::is_invocable_v<decltype(&origin_cache_read_observation), CacheReadStatus>);
// Testing invocability on the function pointer makes this a compile-time check that the
// origin-only enum is the parameter type, with no conversion from the wider status enum.
static_assert(std::is_invocable_v<decltype(&origin_cache_read_observation), OriginCacheReadStatus>);

// Each of the three origin statuses maps to the status of the same name with the origin_usage
// source, and every result passes the pair rule.
TEST(OriginCacheReadObservation, BuildsOriginPairsThatAreAllowed) {
  const std::vector<std::pair<OriginCacheReadStatus, S>> cases = {
      {OriginCacheReadStatus::reported, S::reported},
      {OriginCacheReadStatus::absent, S::absent},
      {OriginCacheReadStatus::malformed, S::malformed},
  };
  for (const auto& [in, status] : cases) {
    const CacheReadObservation o = origin_cache_read_observation(in);
    EXPECT_EQ(o, origin(status));
    EXPECT_TRUE(is_allowed_cache_read_pair(o));
  }
}

// The allowed pairs are the three origin statuses, reported when the caller supplied it, and
// unsupported only from an explicit capability. The loop tries every combination and counts the
// ones found in the list.
TEST(CacheReadPair, ExactlyFiveOfTwelveAreAllowed) {
  const std::vector<CacheReadObservation> allowed = {
      {S::reported, Src::origin_usage},     {S::absent, Src::origin_usage},
      {S::malformed, Src::origin_usage},    {S::reported, Src::caller_supplied},
      {S::unsupported, Src::explicit_capability},
  };
  int count = 0;
  // Casting 0 to 3 and 0 to 2 reaches every status and source only while those enums stay numbered
  // from zero without gaps.
  for (int s = 0; s < 4; ++s) {
    for (int src = 0; src < 3; ++src) {
      const CacheReadObservation o{static_cast<S>(s), static_cast<Src>(src)};
      const bool expected = std::find(allowed.begin(), allowed.end(), o) != allowed.end();
      EXPECT_EQ(is_allowed_cache_read_pair(o), expected)
          << cache_read_status_text(o.status) << "/" << cache_read_source_text(o.source);
      // A true comparison adds one, so count ends at the number of allowed pairs seen, which must
      // be five.
      count += expected;
    }
  }
  EXPECT_EQ(count, 5);
}

// One whole response body in a given dialect and the status expected from it.
struct BodyCase {
  D dialect;
  const char* body;
  S expected;
};

// In Chat Completions a present prompt_cache_hit_tokens decides alone, even over a bad
// cached_tokens, and a null one is malformed even beside a valid cached_tokens. A count must be a
// non-negative JSON integer no larger than 50000000000, so 50000000001, 5.0, 1e3, -1, -0, a string
// and a value past the uint64 range are all malformed. A missing count is absent, while a null or
// non-object usage or details member, or a body that is not an object, is malformed.
TEST(ClassifyCacheRead, WholeBodiesByDialect) {
  // Responses reads only input_tokens_details.cached_tokens, so a Chat Completions hit member
  // there counts as absent. Anthropic and Bedrock read cache_read_input_tokens, and Gemini reads
  // usageMetadata.cachedContentTokenCount. For Cohere a non-object body is absent, a null or
  // non-object usage is malformed, and no member inside usage reports. Ollama is absent for every
  // body shown.
  const std::vector<BodyCase> cases = {
      // Chat Completions: the hit member decides alone whenever usage holds it.
      {D::chat_completions, R"({"usage":{"prompt_cache_hit_tokens":12,"prompt_tokens_details":{"cached_tokens":"x"}}})", S::reported},
      {D::chat_completions, R"({"usage":{"prompt_cache_hit_tokens":50000000000}})", S::reported},
      {D::chat_completions, R"({"usage":{"prompt_cache_hit_tokens":50000000001}})", S::malformed},
      {D::chat_completions, R"({"usage":{"prompt_cache_hit_tokens":5.0}})", S::malformed},
      {D::chat_completions, R"({"usage":{"prompt_cache_hit_tokens":-1}})", S::malformed},
      {D::chat_completions, R"({"usage":{"prompt_cache_hit_tokens":-0}})", S::malformed},
      {D::chat_completions, R"({"usage":{"prompt_cache_hit_tokens":"12"}})", S::malformed},
      {D::chat_completions, R"({"usage":{"prompt_cache_hit_tokens":null,"prompt_tokens_details":{"cached_tokens":3}}})", S::malformed},
      {D::chat_completions, R"({"usage":{"prompt_tokens":4}})", S::absent},
      {D::chat_completions, R"({})", S::absent},
      {D::chat_completions, R"([{"usage":{}}])", S::malformed},
      {D::chat_completions, R"("usage")", S::malformed},
      {D::chat_completions, R"({"usage":null})", S::malformed},
      {D::chat_completions, R"({"usage":{"prompt_tokens_details":null}})", S::malformed},
      {D::chat_completions, R"({"usage":{"prompt_tokens_details":{}}})", S::absent},
      {D::chat_completions, R"({"usage":{"prompt_tokens_details":{"cached_tokens":0}}})", S::reported},
      {D::chat_completions, R"({"usage":{"prompt_tokens_details":{"cached_tokens":1e3}}})", S::malformed},
      {D::chat_completions, R"({"usage":{"prompt_tokens_details":{"cached_tokens":18446744073709551616}}})", S::malformed},
      // Responses
      {D::responses, R"([])", S::malformed},
      {D::responses, R"({"usage":1})", S::malformed},
      {D::responses, R"({"usage":{}})", S::absent},
      {D::responses, R"({"usage":{"input_tokens_details":"x"}})", S::malformed},
      {D::responses, R"({"usage":{"input_tokens_details":{}}})", S::absent},
      {D::responses, R"({"usage":{"input_tokens_details":{"cached_tokens":3}}})", S::reported},
      {D::responses, R"({"usage":{"input_tokens_details":{"cached_tokens":null}}})", S::malformed},
      {D::responses, R"({"usage":{"prompt_cache_hit_tokens":3}})", S::absent},
      // Anthropic and Bedrock
      {D::anthropic, R"({"usage":{"cache_read_input_tokens":0}})", S::reported},
      {D::anthropic, R"({"usage":{"input_tokens":5}})", S::absent},
      {D::anthropic, R"({"usage":{"cache_read_input_tokens":-1}})", S::malformed},
      {D::anthropic, R"({"usage":[0,0,0,0]})", S::malformed},
      {D::anthropic, R"("x")", S::malformed},
      {D::bedrock, R"({"usage":{"cache_read_input_tokens":7}})", S::reported},
      {D::bedrock, R"({"inputTextTokenCount":7})", S::absent},
      // Gemini
      {D::gemini, R"({"usageMetadata":{"cachedContentTokenCount":4}})", S::reported},
      {D::gemini, R"({"usageMetadata":{"promptTokenCount":4}})", S::absent},
      {D::gemini, R"({"usageMetadata":[]})", S::malformed},
      {D::gemini, R"({"usageMetadata":{"cachedContentTokenCount":"4"}})", S::malformed},
      {D::gemini, R"(7)", S::malformed},
      // Cohere never reports; a non-object body counts as missing usage.
      {D::cohere, R"([])", S::absent},
      {D::cohere, R"({"usage":null})", S::malformed},
      {D::cohere, R"({"usage":{}})", S::absent},
      {D::cohere, R"({"usage":{"cached_tokens":448}})", S::absent},
      {D::cohere, R"({"usage":5})", S::malformed},
      // Ollama: always absent.
      {D::ollama, R"([])", S::absent},
      {D::ollama, R"({"prompt_eval_count":"x","usage":null})", S::absent},
  };
  // read_json parses each body, and the expected observation is always the row's status with the
  // origin source.
  for (const BodyCase& c : cases) {
    EXPECT_EQ(classify_cache_read(c.dialect, read_json(c.body).root()), origin(c.expected))
        << "dialect " << int(c.dialect) << " body " << c.body;
  }
}

// An empty expected means the classifier gives no verdict for that chunk.
struct ChunkCase {
  D dialect;
  const char* chunk;
  std::optional<S> expected;
};

// Chunks differ from bodies: a chunk that is not an object, or that has no usage where the dialect
// looks, gives no verdict instead of malformed. In Chat Completions a null usage is excused while
// choices holds entries, but with empty or non-array choices it is malformed. Responses reads
// response.usage when response is an object, and the top-level usage when there is no response
// member. A non-object response gives no verdict, and a null usage is excused only when the
// chunk's own type is response.created or response.in_progress.
TEST(ClassifyStreamChunkCacheRead, FinalUsageChunksByDialect) {
  // Anthropic reads message.usage only in message_start and the top-level usage only in
  // message_delta; other or non-string types, and a non-object message, give no verdict. Gemini
  // reads usageMetadata, Bedrock the top-level usage, and Ollama answers absent only when done is
  // the boolean true. Cohere reads the chunk's own usage first and otherwise delta.usage.
  const std::vector<ChunkCase> cases = {
      // Chat Completions
      {D::chat_completions, R"({"choices":[{"delta":{}}],"usage":null})", std::nullopt},
      {D::chat_completions, R"({"choices":[],"usage":null})", S::malformed},
      {D::chat_completions, R"({"usage":null})", S::malformed},
      {D::chat_completions, R"({"choices":"x","usage":null})", S::malformed},
      {D::chat_completions, R"({"choices":[{"delta":{}}]})", std::nullopt},
      {D::chat_completions, R"({"choices":[{}],"usage":{"prompt_tokens_details":{"cached_tokens":3}}})", S::reported},
      {D::chat_completions, R"({"choices":[],"usage":{"prompt_tokens":3}})", S::absent},
      {D::chat_completions, R"([1])", std::nullopt},
      // Responses
      {D::responses, R"({"type":"response.created","response":{"usage":null}})", std::nullopt},
      {D::responses, R"({"type":"response.in_progress","response":{"usage":null}})", std::nullopt},
      {D::responses, R"({"type":"response.completed","response":{"usage":null}})", S::malformed},
      {D::responses, R"({"type":"response.completed","response":{"usage":{"input_tokens_details":{"cached_tokens":3}}}})", S::reported},
      {D::responses, R"({"type":"response.completed","response":{"usage":{}}})", S::absent},
      {D::responses, R"({"type":"response.output_text.delta","delta":"x"})", std::nullopt},
      {D::responses, R"({"usage":{"input_tokens_details":{"cached_tokens":1}}})", S::reported},
      {D::responses, R"({"type":"response.created","usage":null})", std::nullopt},
      {D::responses, R"({"response":5,"usage":{}})", std::nullopt},
      {D::responses, R"({"type":"response.completed","response":null,"usage":{}})", std::nullopt},
      // Only the chunk's own type excuses a null usage, not the response's.
      {D::responses, R"({"response":{"type":"response.created","usage":null}})", S::malformed},
      {D::responses, R"({"type":"response.in_progress","response":{"usage":{"input_tokens_details":null}}})", S::malformed},
      // Anthropic
      {D::anthropic, R"({"type":"message_start","message":{"usage":{"cache_read_input_tokens":0}}})", S::reported},
      {D::anthropic, R"({"type":"message_start","message":{"id":"m"}})", std::nullopt},
      {D::anthropic, R"({"type":"message_start","usage":{"cache_read_input_tokens":0}})", std::nullopt},
      {D::anthropic, R"({"type":"message_start","message":[{"usage":{}}]})", std::nullopt},
      {D::anthropic, R"({"type":"message_start","message":{"usage":null}})", S::malformed},
      {D::anthropic, R"({"type":"message_delta","usage":{"cache_read_input_tokens":"1"}})", S::malformed},
      {D::anthropic, R"({"type":"message_delta","usage":{"output_tokens":5}})", S::absent},
      {D::anthropic, R"({"type":"message_delta","usage":null})", S::malformed},
      {D::anthropic, R"({"type":"message_delta","delta":{}})", std::nullopt},
      {D::anthropic, R"({"type":"content_block_delta","usage":{"cache_read_input_tokens":1}})", std::nullopt},
      {D::anthropic, R"({"type":5,"usage":{"cache_read_input_tokens":1}})", std::nullopt},
      // Gemini
      {D::gemini, R"({"usageMetadata":{"cachedContentTokenCount":4}})", S::reported},
      {D::gemini, R"({"usageMetadata":null})", S::malformed},
      {D::gemini, R"({"candidates":[]})", std::nullopt},
      // Cohere
      {D::cohere, R"({"usage":{}})", S::absent},
      {D::cohere, R"({"type":"message-end","delta":{"usage":{"billed_units":{}}}})", S::absent},
      {D::cohere, R"({"delta":{"usage":null}})", S::malformed},
      {D::cohere, R"({"delta":{}})", std::nullopt},
      // The chunk's own usage is the one classified when both are there.
      {D::cohere, R"({"usage":5,"delta":{"usage":{}}})", S::malformed},
      {D::cohere, R"({"delta":{"usage":{"billed_units":{"input_tokens":3}}}})", S::absent},
      {D::cohere, R"({})", std::nullopt},
      // Ollama
      {D::ollama, R"({"done":false,"eval_count":3})", std::nullopt},
      {D::ollama, R"({"done":true})", S::absent},
      {D::ollama, R"({"done":"true"})", std::nullopt},
      {D::ollama, R"({})", std::nullopt},
      // Bedrock
      {D::bedrock, R"({"usage":{"cache_read_input_tokens":2}})", S::reported},
      {D::bedrock, R"({"inputTextTokenCount":2})", std::nullopt},
      {D::bedrock, R"({"usage":null})", S::malformed},
      {D::bedrock, R"({"type":"message_delta","usage":{}})", S::absent},
  };
  // Rows with a status expect it wrapped as an origin observation; rows without one expect an
  // empty optional.
  for (const ChunkCase& c : cases) {
    const std::optional<CacheReadObservation> expected =
        c.expected ? std::optional<CacheReadObservation>(origin(*c.expected)) : std::nullopt;
    EXPECT_EQ(classify_stream_chunk_cache_read(c.dialect, read_json(c.chunk).root()), expected)
        << "dialect " << int(c.dialect) << " chunk " << c.chunk;
  }
}

// Each status and source has one exact lowercase snake_case spelling, and that spelling reads back
// to the same value.
TEST(CacheReadText, FormsRoundTripAndRefuseOtherSpellings) {
  const std::vector<std::pair<S, std::string_view>> statuses = {
      {S::reported, "reported"}, {S::absent, "absent"}, {S::malformed, "malformed"}, {S::unsupported, "unsupported"}};
  for (const auto& [value, text] : statuses) {
    EXPECT_EQ(cache_read_status_text(value), text);
    auto back = cache_read_status_from_text(text);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, value);
  }
  const std::vector<std::pair<Src, std::string_view>> sources = {{Src::origin_usage, "origin_usage"},
                                                                 {Src::caller_supplied, "caller_supplied"},
                                                                 {Src::explicit_capability, "explicit_capability"}};
  for (const auto& [value, text] : sources) {
    EXPECT_EQ(cache_read_source_text(value), text);
    auto back = cache_read_source_from_text(text);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, value);
  }
  // Any other spelling, even one that differs only in case, is refused with a message listing the
  // accepted forms in enum order.
  auto bad_status = cache_read_status_from_text("Reported");
  ASSERT_FALSE(bad_status.ok());
  EXPECT_EQ(bad_status.error().to_string(),
            "unknown variant `Reported`, expected one of `reported`, `absent`, `malformed`, `unsupported`");
  // The empty string is refused the same way and shows as an empty pair of backticks.
  auto bad_source = cache_read_source_from_text("");
  ASSERT_FALSE(bad_source.ok());
  EXPECT_EQ(bad_source.error().to_string(),
            "unknown variant ``, expected one of `origin_usage`, `caller_supplied`, `explicit_capability`");
}

// The value is an object holding the status text under status and the source text under source.
TEST(CacheReadValue, ToValueHoldsTheTwoTextForms) {
  const json::Value v = cache_read_observation_to_value(origin(S::reported));
  EXPECT_EQ(v, json::Value(json::Object{{"status", json::Value("reported")}, {"source", json::Value("origin_usage")}}));
  const json::Value w = cache_read_observation_to_value({S::unsupported, Src::explicit_capability});
  // Serialized through json::to_json, the keys come out as source then status, the reverse of the
  // direct observation writer below.
  EXPECT_EQ(json::to_json(w), R"({"source":"explicit_capability","status":"unsupported"})");
}

// A failing row gives the exact error text and leaves expected empty.
struct FromValueCase {
  const char* input;
  std::optional<CacheReadObservation> expected;
  const char* error;  // when expected is empty
};

// The reader takes each member either as a bare string or as a map whose one key names the variant
// with a null value. It ignores unknown members and checks status before source, so an empty
// object reports the missing status. Enum errors list the allowed spellings, and type errors name
// what was found.
TEST(CacheReadValue, FromValueReadsBothFormsAndRefusesTheRest) {
  const std::vector<FromValueCase> cases = {
      {R"({"source":"caller_supplied","status":{"reported":null},"extra":1})", CacheReadObservation{S::reported, Src::caller_supplied}, ""},
      {R"({"status":"absent","source":{"origin_usage":null},"x":{"y":[1,{}]}})", origin(S::absent), ""},
      // The reader does not judge the pair; its caller does.
      {R"({"status":"absent","source":"caller_supplied"})", CacheReadObservation{S::absent, Src::caller_supplied}, ""},
      {R"({"status":"unsupported","source":"explicit_capability"})", CacheReadObservation{S::unsupported, Src::explicit_capability}, ""},
      {R"({"status":"reported"})", std::nullopt, "missing field `source`"},
      {R"({})", std::nullopt, "missing field `status`"},
      {R"({"source":"origin_usage"})", std::nullopt, "missing field `status`"},
      {R"({"status":"Reported","source":"origin_usage"})", std::nullopt,
       "unknown variant `Reported`, expected one of `reported`, `absent`, `malformed`, `unsupported`"},
      {R"({"status":"reported","source":"Origin_usage"})", std::nullopt,
       "unknown variant `Origin_usage`, expected one of `origin_usage`, `caller_supplied`, `explicit_capability`"},
      {R"({"status":{"reported":1},"source":"origin_usage"})", std::nullopt, "invalid type: integer `1`, expected unit variant"},
      {R"({"status":{},"source":"origin_usage"})", std::nullopt, "invalid value: map, expected map with a single key"},
      {R"({"status":{"reported":null,"absent":null},"source":"origin_usage"})", std::nullopt,
       "invalid value: map, expected map with a single key"},
      {R"({"status":{"nope":null},"source":"origin_usage"})", std::nullopt,
       "unknown variant `nope`, expected one of `reported`, `absent`, `malformed`, `unsupported`"},
      {R"({"status":5,"source":"origin_usage"})", std::nullopt, "invalid type: integer `5`, expected string or map"},
      {R"({"status":null,"source":"origin_usage"})", std::nullopt, "invalid type: null, expected string or map"},
      {R"({"status":"reported","source":["origin_usage"]})", std::nullopt, "invalid type: sequence, expected string or map"},
      {R"("x\"y")", std::nullopt, R"(invalid type: string "x\"y", expected struct CacheReadObservation)"},
      {R"(1.5)", std::nullopt, "invalid type: floating point `1.5`, expected struct CacheReadObservation"},
      // A found string shows non-printing characters as \u{h}, whether one
      // byte or several in UTF-8; printable non-ASCII text stays raw.
      {R"("a\u00a0\u00e9\u200b\u0085\u007f\u0001\t")", std::nullopt,
       "invalid type: string \"a\\u{a0}\xC3\xA9\\u{200b}\\u{85}\\u{7f}\\u{1}\\t\", expected struct CacheReadObservation"},
      {R"({"status":{"reported":"\u2028\ufeff\ud83d\ude00"},"source":"origin_usage"})", std::nullopt,
       "invalid type: string \"\\u{2028}\\u{feff}\xF0\x9F\x98\x80\", expected unit variant"},
  };
  // Each row must either succeed with the given observation or fail with exactly the given text.
  for (const FromValueCase& c : cases) {
    auto r = cache_read_observation_from_value(parse_json(c.input));
    if (c.expected) {
      ASSERT_TRUE(r.ok()) << c.input << ": " << r.error().to_string();
      EXPECT_EQ(*r, *c.expected) << c.input;
    } else {
      ASSERT_FALSE(r.ok()) << c.input;
      EXPECT_EQ(r.error().to_string(), c.error) << c.input;
      // Errors raised while reading a json::Value must carry no position.
      EXPECT_FALSE(r.error().positioned()) << c.input;
    }
  }
}

// All twelve pairs, allowed or not, survive to_value and then from_value unchanged, since neither
// step applies the pair rule.
TEST(CacheReadValue, EveryObservationSurvivesTheValueRoundTrip) {
  for (int s = 0; s < 4; ++s) {
    for (int src = 0; src < 3; ++src) {
      const CacheReadObservation o{static_cast<S>(s), static_cast<Src>(src)};
      auto back = cache_read_observation_from_value(cache_read_observation_to_value(o));
      ASSERT_TRUE(back.ok());
      EXPECT_EQ(*back, o);
    }
  }
}

// The observation writer emits status then source. The coverage writer emits reported, absent,
// malformed, unsupported and unknown in the order given to the initializer, and writes the uint64
// maximum in full as an integer.
TEST(CacheReadWriters, ObservationAndCoverageObjects) {
  std::string out = json::new_document_buffer();
  write_cache_read_observation(out, origin(S::reported));
  EXPECT_EQ(out, R"({"status":"reported","source":"origin_usage"})");

  // The buffer is reused, so it is cleared first; otherwise the coverage object would follow the
  // observation.
  out.clear();
  write_cache_read_coverage(out, CacheReadCoverage{1, 2, 3, 4, 18446744073709551615ULL});
  EXPECT_EQ(out, R"({"reported":1,"absent":2,"malformed":3,"unsupported":4,"unknown":18446744073709551615})");
}

// Entry writers add key-value pairs to an open ObjectWriter, and close emits the closing brace
// before the block ends the writer.
TEST(CacheReadWriters, EntryWritersIncludingNullForAbsent) {
  std::string out;
  {
    json::ObjectWriter obj(out);
    write_entry_cache_read_status(obj, "a", S::malformed);
    write_entry_cache_read_status(obj, "b", S::unsupported);
    write_entry_cache_read_source(obj, "c", Src::caller_supplied);
    write_entry_cache_read_source(obj, "d", Src::explicit_capability);
    // An empty optional observation is written as null rather than left out.
    write_entry_opt_cache_read_observation(obj, "e", std::nullopt);
    write_entry_opt_cache_read_observation(obj, "f", CacheReadObservation{S::reported, Src::caller_supplied});
    write_entry_opt_coverage(obj, "g", std::nullopt);
    // A default-constructed coverage writes every count as zero.
    write_entry_opt_coverage(obj, "h", CacheReadCoverage{});
    obj.close();
  }
  EXPECT_EQ(out,
            R"({"a":"malformed","b":"unsupported","c":"caller_supplied","d":"explicit_capability","e":null,)"
            R"("f":{"status":"reported","source":"caller_supplied"},"g":null,)"
            R"("h":{"reported":0,"absent":0,"malformed":0,"unsupported":0,"unknown":0}})");
}

}  // namespace
}  // namespace korvel::metering
