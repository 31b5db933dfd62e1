/*
 * Tests the metering usage layer: mapping provider slugs to a UsageDialect, parsing each dialect's
 * usage shape into ParsedUsage, reading single counters and durations, the warnings those reads
 * log, and the strict Chat Completions consistency check. Most tests are tables of inline JSON
 * whose expected results are built through the small U helper. Each dialect parse is also compared
 * with classify_cache_read on the same body, so the observation inside a result matches the
 * standalone classification. LogCapture records events only from its construction on, which lets
 * the warning tests separate a quiet parse from a listened one.
 */
#include "korvel/metering/usage.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "korvel/metering/messages.h"
#include "metering/usage_test_support.h"

namespace korvel::metering {

// gtest finds this printer by argument-dependent lookup, so it must sit in ParsedUsage's own
// namespace rather than the anonymous one. Unset optionals print as "-", so a failed comparison
// shows every field.
void PrintTo(const ParsedUsage& p, std::ostream* os) {
  *os << "{in=" << p.tokens_in << " out=" << p.tokens_out << " create=" << p.cache_creation_tokens
      << " read=" << p.cache_read_tokens << " reasoning=" << p.reasoning_tokens << " obs=";
  if (p.cache_read_observation) {
    *os << cache_read_status_text(p.cache_read_observation->status) << "/"
        << cache_read_source_text(p.cache_read_observation->source);
  } else {
    *os << "-";
  }
  *os << " incl=" << (p.reasoning_included ? (*p.reasoning_included ? "true" : "false") : "-")
      << " dur=" << (p.duration_ms ? std::to_string(*p.duration_ms) : "-")
      << " ttft=" << (p.time_to_first_token_ms ? std::to_string(*p.time_to_first_token_ms) : "-") << "}";
}

namespace {

using testing::CapturedEvent;
using testing::LogCapture;
using testing::read_json;
using D = UsageDialect;
using S = CacheReadStatus;

// Every parse in this file reports its observation with the origin_usage source, so expectations
// carry only the status.
constexpr CacheReadObservation origin(S s) { return CacheReadObservation{s, CacheReadSource::origin_usage}; }

// Expected results, written in the order of ParsedUsage's fields.
struct U {
  // Counts default to zero, so each case names only the fields it expects to be nonzero.
  std::uint64_t in = 0, out = 0, create = 0, read = 0;
  S status = S::absent;
  std::uint64_t reasoning = 0;
  // Defaults to true, the value most dialects give once usage is found. Gemini cases set false,
  // and cases without usage set nullopt.
  std::optional<bool> included = true;
  // Stay unset unless a Chat Completions usage reports a readable duration_ms or
  // time_to_first_token_ms.
  std::optional<std::uint64_t> duration = std::nullopt, ttft = std::nullopt;

  // Expands the designated-initializer form into a ParsedUsage, always with an origin_usage
  // observation.
  ParsedUsage usage() const {
    return ParsedUsage{in, out, create, read, origin(status), reasoning, included, duration, ttft};
  }
};

// Matching is exact and case sensitive. Every other string falls back to chat_completions: the
// empty one, surrounding spaces, another case, a hyphenated spelling, and "gemini" followed by an
// embedded NUL in a seven-byte string. The NUL case catches a lookup that stops at the first zero
// byte.
TEST(UsageDialectForProvider, ExactSlugsOnly) {
  const std::vector<std::pair<std::string, D>> cases = {
      {"responses", D::responses}, {"openai_responses", D::responses}, {"anthropic", D::anthropic},
      {"gemini", D::gemini},       {"cohere", D::cohere},              {"ollama", D::ollama},
      {"bedrock", D::bedrock},     {"openai", D::chat_completions},    {"", D::chat_completions},
      {"Anthropic", D::chat_completions}, {" gemini", D::chat_completions}, {"gemini ", D::chat_completions},
      {"Gemini", D::chat_completions},    {"openai-responses", D::chat_completions},
      {std::string("gemini\0", 7), D::chat_completions},
  };
  for (const auto& [slug, dialect] : cases) EXPECT_EQ(usage_dialect_for_provider(slug), dialect) << '"' << slug << '"';
}

// Same body, two slugs. "Gemini" reaches the Chat Completions parser, which finds no usage member
// and returns zeros with the included flag unset and an absent observation. "gemini" reads
// usageMetadata and reports reasoning as not included.
TEST(ParseBuiltinUsage, SlugPicksTheParser) {
  const json::Document gemini_doc = read_json(R"({"usageMetadata":{"promptTokenCount":10,"candidatesTokenCount":3}})");
  const json::Element gemini = gemini_doc.root();
  // "Gemini" is not the gemini slug: the Chat Completions parser finds no usage.
  EXPECT_EQ(parse_builtin_usage("Gemini", gemini), (U{.status = S::absent, .included = std::nullopt}.usage()));
  EXPECT_EQ(parse_builtin_usage("gemini", gemini), (U{.in = 10, .out = 3, .included = false}.usage()));

  const json::Document responses_doc = read_json(R"({"usage":{"input_tokens":9,"output_tokens":2}})");
  const json::Element responses = responses_doc.root();
  EXPECT_EQ(parse_builtin_usage("openai_responses", responses), (U{.in = 9, .out = 2}.usage()));
  // Chat Completions reads the same usage object by other names.
  EXPECT_EQ(parse_builtin_usage("openai", responses), (U{.in = 0, .out = 0}.usage()));
}

// parse_builtin_usage turns "no usage" into a default ParsedUsage rather than nullopt. It keeps
// only the observation classify_cache_read gives the whole body, so a null or string usage still
// reports malformed. The reasoning-included flag stays unset in every case here, unlike an empty
// but present usage object, whose flag is set.
TEST(ParseBuiltinUsage, NoUsageGivesZerosWithTheWholeBodyObservation) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"openai", R"({"id":"x"})"},
      {"openai", R"([])"},
      {"cohere", R"({"usage":null})"},
      {"anthropic", R"({"usage":"x"})"},
      {"ollama", R"({"done":true})"},
      // Billed zeros are no usage; the raw token counts are not consulted.
      {"cohere", R"({"usage":{"billed_units":{"input_tokens":0,"output_tokens":0},"tokens":{"input_tokens":5}}})"},
      {"bedrock", R"({"results":[{"tokenCount":4}]})"},
  };
  for (const auto& [slug, body] : cases) {
    const json::Document doc = read_json(body);
    const json::Element v = doc.root();
    ParsedUsage expected;
    expected.cache_read_observation = classify_cache_read(usage_dialect_for_provider(slug), v);
    EXPECT_EQ(parse_builtin_usage(slug, v), expected) << slug << " " << body;
    EXPECT_FALSE(parse_builtin_usage(slug, v).reasoning_included.has_value());
  }
}

struct ParseCase {
  D dialect;
  const char* body;
  std::optional<U> expected;  // nullopt: no usage
  S observation;              // whole-body observation in either case
};

TEST(ParseUsageForDialect, TableOfShapes) {
  // Responses subtracts like Chat Completions. Anthropic input is already fresh and has no
  // ceiling; negatives read 0 and up to 2^63-1 is accepted. An array reads as creation, read,
  // input, output for up to four entries. A fractional, string, boolean or out-of-range counter
  // voids all usage. Gemini subtracts cachedContentTokenCount (10 minus 4 gives 6). Cohere prefers
  // billed_units, so a zero or null billed_units means no usage and flat siblings are ignored.
  // Ollama needs a top-level count member, even a null one. Bedrock prefers a usage object, else
  // sums results tokenCount (4+5+0 gives 9).
  const std::vector<ParseCase> cases = {
      // ---- Chat Completions ----
      {D::chat_completions, R"({"usage":{"prompt_tokens":100,"completion_tokens":20,"prompt_tokens_details":{"cached_tokens":30}}})",
       U{.in = 70, .out = 20, .read = 30, .status = S::reported}, S::reported},
      {D::chat_completions, R"({"usage":{"prompt_tokens":100,"prompt_tokens_details":{"cached_tokens":120}}})",
       U{.in = 0, .read = 120, .status = S::reported}, S::reported},
      {D::chat_completions, R"({"usage":{"prompt_tokens":100,"prompt_cache_hit_tokens":130}})",
       U{.in = 0, .read = 130, .status = S::reported}, S::reported},
      {D::chat_completions, R"({"usage":{"prompt_tokens":100,"prompt_cache_hit_tokens":130,"prompt_cache_miss_tokens":7}})",
       U{.in = 7, .read = 130, .status = S::reported}, S::reported},
      {D::chat_completions, R"({"usage":{"prompt_tokens":100,"prompt_cache_hit_tokens":"x","prompt_tokens_details":{"cached_tokens":30}}})",
       U{.in = 100, .read = 0, .status = S::malformed}, S::malformed},
      {D::chat_completions, R"({"usage":{"prompt_tokens":9,"prompt_tokens_details":null}})",
       U{.in = 9, .status = S::malformed}, S::malformed},
      {D::chat_completions, R"({"usage":{"completion_tokens":8,"completion_tokens_details":{"reasoning_tokens":5}}})",
       U{.out = 8, .reasoning = 5}, S::absent},
      {D::chat_completions, R"({"usage":{"duration_ms":1234.5,"time_to_first_token_ms":12.49}})",
       U{.duration = 1235, .ttft = 12}, S::absent},
      {D::chat_completions, R"({"usage":{"duration_ms":-1,"time_to_first_token_ms":"1234"}})", U{}, S::absent},
      {D::chat_completions, R"({"usage":{"prompt_tokens":1e3,"completion_tokens":1000.0}})", U{}, S::absent},
      {D::chat_completions, R"({"usage":null})", U{.status = S::malformed}, S::malformed},
      {D::chat_completions, R"({"usage":"x"})", U{.status = S::malformed}, S::malformed},
      {D::chat_completions, R"({"id":"x"})", std::nullopt, S::absent},
      {D::chat_completions, R"([{"usage":{"prompt_tokens":3}}])", std::nullopt, S::malformed},
      // A repeated key reads as its last member, at every level.
      {D::chat_completions,
       R"({"usage":{"prompt_tokens":1},"usage":{"prompt_tokens":100,"prompt_tokens_details":{"cached_tokens":30},"prompt_tokens":90,"prompt_tokens_details":{"cached_tokens":40}}})",
       U{.in = 50, .read = 40, .status = S::reported}, S::reported},
      {D::chat_completions, R"({"usage":{"prompt_tokens":7},"usage":null})", U{.status = S::malformed}, S::malformed},
      {D::chat_completions, R"({"usage":null,"usage":{"prompt_tokens":7}})", U{.in = 7}, S::absent},
      // Objects wide enough to be looked up through a sorted index.
      {D::chat_completions,
       R"({"a":1,"b":2,"c":3,"d":4,"e":5,"f":6,"g":7,"h":8,"i":9,"j":10,"k":11,"l":12,"m":13,"n":14,"o":15,"p":16,"q":17,)"
       R"("usage":{"a":1,"b":2,"c":3,"d":4,"e":5,"f":6,"g":7,"h":8,"i":9,"j":10,"k":11,"l":12,"m":13,"n":14,)"
       R"("prompt_tokens":3,"completion_tokens":8,"prompt_cache_hit_tokens":1,"prompt_tokens":12},"z":0})",
       U{.in = 11, .out = 8, .read = 1, .status = S::reported}, S::reported},
      // ---- Responses ----
      {D::responses,
       R"({"usage":{"input_tokens":100,"output_tokens":20,"input_tokens_details":{"cached_tokens":30},"output_tokens_details":{"reasoning_tokens":4}}})",
       U{.in = 70, .out = 20, .read = 30, .status = S::reported, .reasoning = 4}, S::reported},
      {D::responses, R"({"usage":{"input_tokens":100,"input_tokens_details":{"cached_tokens":120}}})",
       U{.in = 0, .read = 120, .status = S::reported}, S::reported},
      {D::responses, R"({"usage":{"input_tokens":5}})", U{.in = 5}, S::absent},
      {D::responses, R"({"usage":null})", U{.status = S::malformed}, S::malformed},
      {D::responses, R"({"output":[]})", std::nullopt, S::absent},
      // ---- Anthropic ----
      {D::anthropic, R"({"usage":{"input_tokens":10,"output_tokens":3,"cache_creation_input_tokens":4,"cache_read_input_tokens":6}})",
       U{.in = 10, .out = 3, .create = 4, .read = 6, .status = S::reported}, S::reported},
      // No ceiling in this dialect, and negative counts are 0; the observation
      // still judges the read counter implausible.
      {D::anthropic, R"({"usage":{"input_tokens":-5,"output_tokens":7,"cache_read_input_tokens":90000000000}})",
       U{.in = 0, .out = 7, .read = 90000000000ULL, .status = S::malformed}, S::malformed},
      {D::anthropic, R"({"usage":{"input_tokens":9223372036854775807}})",
       U{.in = 9223372036854775807ULL}, S::absent},
      {D::anthropic, R"({"usage":{}})", U{}, S::absent},
      {D::anthropic, R"({"usage":{"input_tokens":null,"output_tokens":2,"service_tier":"standard"}})", U{.out = 2}, S::absent},
      {D::anthropic, R"({"usage":[1,2,3,4]})", U{.in = 3, .out = 4, .create = 1, .read = 2, .status = S::malformed}, S::malformed},
      {D::anthropic, R"({"usage":[null,5]})", U{.read = 5, .status = S::malformed}, S::malformed},
      {D::anthropic, R"({"usage":[]})", U{.status = S::malformed}, S::malformed},
      {D::anthropic, R"({"usage":[1,2,3,4,5]})", std::nullopt, S::malformed},
      {D::anthropic, R"({"usage":{"output_tokens":7.0}})", std::nullopt, S::absent},
      {D::anthropic, R"({"usage":{"input_tokens":9223372036854775808}})", std::nullopt, S::absent},
      {D::anthropic, R"({"usage":{"input_tokens":"3"}})", std::nullopt, S::absent},
      {D::anthropic, R"({"usage":{"input_tokens":true}})", std::nullopt, S::absent},
      {D::anthropic, R"({"usage":null})", std::nullopt, S::malformed},
      {D::anthropic, R"({"usage":12})", std::nullopt, S::malformed},
      {D::anthropic, R"({"content":[]})", std::nullopt, S::absent},
      // ---- Gemini ----
      {D::gemini, R"({"usageMetadata":{"promptTokenCount":10,"cachedContentTokenCount":4,"candidatesTokenCount":3,"thoughtsTokenCount":2}})",
       U{.in = 6, .out = 3, .read = 4, .status = S::reported, .reasoning = 2, .included = false}, S::reported},
      {D::gemini, R"({"usageMetadata":{"promptTokenCount":3,"cachedContentTokenCount":4}})",
       U{.in = 0, .read = 4, .status = S::reported, .included = false}, S::reported},
      {D::gemini, R"({"usageMetadata":{}})", U{.included = false}, S::absent},
      {D::gemini, R"({"usageMetadata":null})", U{.status = S::malformed, .included = false}, S::malformed},
      {D::gemini, R"({"candidates":[]})", std::nullopt, S::absent},
      // ---- Cohere ----
      {D::cohere, R"({"usage":{"billed_units":{"input_tokens":0,"output_tokens":0},"tokens":{"input_tokens":5}}})", std::nullopt, S::absent},
      {D::cohere, R"({"usage":{"billed_units":null,"tokens":{"input_tokens":5}}})", std::nullopt, S::absent},
      {D::cohere, R"({"usage":{"tokens":{"input_tokens":5,"output_tokens":2}}})", U{.in = 5, .out = 2}, S::absent},
      {D::cohere, R"({"usage":{"input_tokens":3}})", U{.in = 3}, S::absent},
      {D::cohere, R"({"usage":{"billed_units":{"output_tokens":1},"input_tokens":3}})", U{.out = 1}, S::absent},
      {D::cohere, R"({"usage":null})", std::nullopt, S::malformed},
      {D::cohere, R"({"message":{}})", std::nullopt, S::absent},
      // ---- Ollama ----
      {D::ollama, R"({"eval_count":3})", U{.in = 0, .out = 3}, S::absent},
      {D::ollama, R"({"prompt_eval_count":4,"eval_count":3})", U{.in = 4, .out = 3}, S::absent},
      {D::ollama, R"({"prompt_eval_count":null})", U{}, S::absent},
      {D::ollama, R"({"done":true})", std::nullopt, S::absent},
      {D::ollama, R"({"message":{"eval_count":3}})", std::nullopt, S::absent},
      // ---- Bedrock ----
      {D::bedrock, R"({"inputTextTokenCount":11,"results":[{"tokenCount":4},{"tokenCount":5},{}]})", U{.in = 11, .out = 9}, S::absent},
      {D::bedrock, R"({"inputTextTokenCount":2,"results":"x"})", U{.in = 2}, S::absent},
      {D::bedrock, R"({"usage":{"input_tokens":3,"output_tokens":4,"cache_creation_input_tokens":5,"cache_read_input_tokens":6}})",
       U{.in = 3, .out = 4, .create = 5, .read = 6, .status = S::reported}, S::reported},
      {D::bedrock, R"({"usage":{"input_tokens":3},"inputTextTokenCount":50})", U{.in = 3}, S::absent},
      {D::bedrock, R"({"results":[{"tokenCount":4}]})", std::nullopt, S::absent},
      {D::bedrock, R"({"inputTextTokenCount":1,"results":[{"tokenCount":4,"tokenCount":6}],"results":[{"tokenCount":2}]})",
       U{.in = 1, .out = 2}, S::absent},
  };
  // Each case checks three things: the usage, its observation against the expected status, and
  // that observation against classify_cache_read on the same body. The parser and the standalone
  // classifier must therefore agree on every shape.
  for (const ParseCase& c : cases) {
    const json::Document doc = read_json(c.body);
    const json::Element body = doc.root();
    const DialectUsage r = parse_usage_for_dialect(c.dialect, body);
    // A missing expectation means parse_usage_for_dialect must return no usage at all, not a
    // zeroed one.
    const std::optional<ParsedUsage> expected =
        c.expected ? std::optional<ParsedUsage>(c.expected->usage()) : std::nullopt;
    EXPECT_EQ(r.usage, expected) << "dialect " << int(c.dialect) << " body " << c.body;
    EXPECT_EQ(r.observation, origin(c.observation)) << "dialect " << int(c.dialect) << " body " << c.body;
    EXPECT_EQ(r.observation, classify_cache_read(c.dialect, body)) << c.body;
  }
}

// Only non-negative integer literals up to the 50,000,000,000 ceiling are read, and the ceiling
// itself is accepted. Everything else reads 0: one more than the ceiling, a negative, a fraction
// or exponent form, a string, null, a boolean, an array, an object, a missing member, 2^64-1 and
// 2^64. Non-object holders and a default Element give 0 too, so "0" does not index an array.
TEST(ReadUsageCounter, ValidCountersOnly) {
  const json::Document doc = read_json(
      R"({"a":0,"b":50000000000,"c":50000000001,"d":-1,"e":-0,"f":5.0,"g":1e3,"h":"12","i":null,"j":true,)"
      R"("k":18446744073709551615,"l":18446744073709551616,"m":[1],"n":{"a":1}})");
  const std::vector<std::pair<const char*, std::uint64_t>> cases = {
      {"a", 0}, {"b", 50000000000ULL}, {"c", 0}, {"d", 0}, {"e", 0}, {"f", 0}, {"g", 0},
      {"h", 0}, {"i", 0}, {"j", 0},    {"k", 0}, {"l", 0}, {"m", 0}, {"n", 0}, {"missing", 0},
  };
  for (const auto& [key, expected] : cases) EXPECT_EQ(read_usage_counter(doc.root(), key), expected) << key;
  EXPECT_EQ(read_usage_counter(read_json("[7]").root(), "0"), 0u);
  EXPECT_EQ(read_usage_counter(read_json("7").root(), "a"), 0u);
  EXPECT_EQ(read_usage_counter(json::Element(), "a"), 0u);
}

// Durations are read as doubles and rounded half away from zero, so 2.5 gives 3. Negatives are
// refused except -0, and the result must stay below 2^63. 9223372036854775807 becomes the double
// 2^63 and is refused; 9223372036854774784, which is 2^63 minus 1024 and the largest double below
// it, is kept.
TEST(ReadUsageDurationMs, RoundsHalfAwayFromZeroBelowTwoToThe63) {
  const std::vector<std::pair<const char*, std::optional<std::uint64_t>>> cases = {
      {"1234.5", 1235},
      {"12.5", 13},
      {"0.5", 1},
      {"2.5", 3},  // half away from zero, not half to even
      {"1e1", 10},
      {"12.49", 12},
      {"0.4", 0},
      {"0", 0},
      {"7", 7},
      {"-0", 0},
      {"-0.4", std::nullopt},
      {"-1", std::nullopt},
      {"\"1234\"", std::nullopt},
      {"null", std::nullopt},
      {"true", std::nullopt},
      {"9.3e18", std::nullopt},
      {"9223372036854775807", std::nullopt},  // nearest double is 2^63
      {"9223372036854774784", 9223372036854774784ULL},
      {"18446744073709551615", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    const json::Document holder = read_json(std::string(R"({"d":)") + text + "}");
    EXPECT_EQ(read_usage_duration_ms(holder.root(), "d"), expected) << text;
  }
  EXPECT_EQ(read_usage_duration_ms(read_json("{}").root(), "d"), std::nullopt);
  EXPECT_EQ(read_usage_duration_ms(json::Element(), "d"), std::nullopt);
  // No document holds an infinite or NaN number: text beyond the double
  // range is refused when read, so the finite test above is the last guard.
  for (const char* text : {R"({"d":1e400})", R"({"d":-1e400})"}) {
    EXPECT_FALSE(json::Document::parse(text).ok()) << text;
  }
}

// Expected warning for a counter above the ceiling: it names the member, its raw value and the
// 50,000,000,000 limit under the absurd-count target.
CapturedEvent absurd(const char* key, std::uint64_t count) {
  return CapturedEvent{log::Level::warn, std::string(msg::kAbsurdCountTarget), std::string(msg::kAbsurdCount),
                       {{"key", std::string(key)}, {"count", count}, {"max", std::uint64_t{50000000000ULL}}}};
}

// Expected warning for cached tokens exceeding the prompt. It carries both counts as they read
// after the ceiling check, so an absurd prompt shows as 0.
CapturedEvent inconsistent(std::string_view message, std::uint64_t prompt, std::uint64_t cached) {
  return CapturedEvent{log::Level::warn, std::string(msg::kInconsistentCacheTarget), std::string(message),
                       {{"prompt", prompt}, {"cached", cached}}};
}

// Pins the exact target and message strings, so any rewording fails here.
TEST(UsageWarnings, TextsAreTheSystemsOwn) {
  EXPECT_EQ(msg::kAbsurdCountTarget, "korvel.usage.absurd_count");
  EXPECT_EQ(msg::kAbsurdCount, "usage field exceeds the plausible per-call ceiling; clamping to 0");
  EXPECT_EQ(msg::kInconsistentCacheTarget, "korvel.usage.inconsistent_cache");
}

// The warning's key holds only the member name, for example "cached_tokens" rather than its path
// inside usage.
TEST(UsageWarnings, AbsurdCountNamesTheMemberWithoutParents) {
  LogCapture capture;
  // A value above the ceiling reads 0 and logs exactly one warning.
  EXPECT_EQ(read_usage_counter(read_json(R"({"prompt_tokens":60000000000})").root(), "prompt_tokens"), 0u);
  EXPECT_EQ(capture.events(), std::vector<CapturedEvent>{absurd("prompt_tokens", 60000000000ULL)});

  capture.clear();
  // The absurd cached count reads 0, so fresh input stays the full 10 and no inconsistency warning
  // follows.
  const auto p = parse_openai_chat_usage(
      read_json(R"({"usage":{"prompt_tokens":10,"prompt_tokens_details":{"cached_tokens":18446744073709551615}}})").root());
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->tokens_in, 10u);
  EXPECT_EQ(p->cache_read_tokens, 0u);
  EXPECT_EQ(capture.events(), std::vector<CapturedEvent>{absurd("cached_tokens", 18446744073709551615ULL)});

  capture.clear();
  // Exponent and fractional forms, a value exactly at the ceiling, and a negative all stay silent;
  // only an integer literal above the ceiling warns.
  for (const char* quiet : {R"({"n":1e3})", R"({"n":1000.0})", R"({"n":50000000000})", R"({"n":-60000000000})"}) {
    (void)read_usage_counter(read_json(quiet).root(), "n");
  }
  EXPECT_TRUE(capture.events().empty());
}

struct WarningCase {
  D dialect;
  const char* body;
  std::vector<CapturedEvent> events;
};

// Only the details cached_tokens path of Chat Completions, plus Responses and Gemini, warns when
// the cache exceeds the prompt, and only when strictly greater: 100 of 100 stays quiet. The
// warning order shows that Chat Completions reads the completion and reasoning counts before
// prompt_tokens.
TEST(UsageWarnings, InconsistentCacheByDialect) {
  const std::vector<WarningCase> cases = {
      {D::chat_completions, R"({"usage":{"prompt_tokens":100,"prompt_tokens_details":{"cached_tokens":120}}})",
       {inconsistent(msg::kOpenAiCachedExceedsPrompt, 100, 120)}},
      {D::responses, R"({"usage":{"input_tokens":100,"input_tokens_details":{"cached_tokens":120}}})",
       {inconsistent(msg::kResponsesCachedExceedsInput, 100, 120)}},
      {D::gemini, R"({"usageMetadata":{"promptTokenCount":3,"cachedContentTokenCount":4}})",
       {inconsistent(msg::kGeminiCachedExceedsPrompt, 3, 4)}},
      // The hit/miss path clamps silently.
      {D::chat_completions, R"({"usage":{"prompt_tokens":100,"prompt_cache_hit_tokens":130}})", {}},
      {D::chat_completions, R"({"usage":{"prompt_tokens":100,"prompt_tokens_details":{"cached_tokens":100}}})", {}},
      // An implausible prompt count reads as 0 first, then the cache exceeds it.
      {D::chat_completions, R"({"usage":{"prompt_tokens":60000000000,"prompt_tokens_details":{"cached_tokens":5}}})",
       {absurd("prompt_tokens", 60000000000ULL), inconsistent(msg::kOpenAiCachedExceedsPrompt, 0, 5)}},
      // Each implausible counter warns once, in the order the parser reads them.
      {D::chat_completions,
       R"({"usage":{"prompt_tokens":60000000001,"completion_tokens":60000000002,"completion_tokens_details":{"reasoning_tokens":60000000003}}})",
       {absurd("completion_tokens", 60000000002ULL), absurd("reasoning_tokens", 60000000003ULL),
        absurd("prompt_tokens", 60000000001ULL)}},
      // With a miss count the prompt count is never read.
      {D::chat_completions,
       R"({"usage":{"prompt_tokens":60000000000,"prompt_cache_hit_tokens":60000000001,"prompt_cache_miss_tokens":3}})",
       {absurd("prompt_cache_hit_tokens", 60000000001ULL)}},
      {D::gemini, R"({"usageMetadata":{"promptTokenCount":60000000000,"cachedContentTokenCount":4}})",
       {absurd("promptTokenCount", 60000000000ULL), inconsistent(msg::kGeminiCachedExceedsPrompt, 0, 4)}},
      {D::bedrock, R"({"inputTextTokenCount":1,"results":[{"tokenCount":60000000000},{"tokenCount":2}]})",
       {absurd("tokenCount", 60000000000ULL)}},
      {D::cohere, R"({"usage":{"billed_units":{"input_tokens":60000000000,"output_tokens":1}}})",
       {absurd("input_tokens", 60000000000ULL)}},
      // Anthropic has neither ceiling nor warning.
      {D::anthropic, R"({"usage":{"input_tokens":60000000000,"cache_read_input_tokens":90000000000}})", {}},
  };
  for (const WarningCase& c : cases) {
    const json::Document doc = read_json(c.body);
    const json::Element body = doc.root();
    // This parse runs before the capture exists, so its events are not compared. The second parse
    // must log exactly the expected events and still return the same result.
    const DialectUsage quiet = parse_usage_for_dialect(c.dialect, body);
    LogCapture capture;
    const DialectUsage heard = parse_usage_for_dialect(c.dialect, body);
    EXPECT_EQ(capture.events(), c.events) << c.body;
    // Listening never changes a result.
    EXPECT_EQ(heard, quiet) << c.body;
  }
  EXPECT_EQ(msg::kOpenAiCachedExceedsPrompt,
            "OpenAI usage reports cached_tokens > prompt_tokens; clamping fresh input to 0");
  EXPECT_EQ(msg::kResponsesCachedExceedsInput,
            "Responses usage reports cached_tokens > input_tokens; clamping fresh input to 0");
  EXPECT_EQ(msg::kGeminiCachedExceedsPrompt,
            "Gemini usageMetadata reports cachedContentTokenCount > promptTokenCount; clamping fresh input to 0");
}

struct VerdictCase {
  const char* body;
  std::optional<ChatUsageVerdict> expected;
};

// The checker validates every field before judging consistency and returns the first finding. The
// order is: not an object, missing usage, invalid fields named by dotted path, then Inconsistent.
// prompt_tokens and completion_tokens are required and capped by the ceiling. total_tokens must be
// a non-negative integer but is uncapped and must equal their sum, so 2^64-1 against 15 is
// Inconsistent. Detail objects may be null or empty, but a null cached_tokens is invalid.
TEST(CheckChatUsageConsistency, FirstFindingWins) {
  using K = ChatUsageVerdictKind;
  const auto invalid = [](std::string_view f) { return ChatUsageVerdict{K::InvalidField, f}; };
  const ChatUsageVerdict inconsistent{K::Inconsistent, {}};
  // Each of these is Inconsistent: cached or reasoning above their totals, a hit above the prompt,
  // hit plus miss unequal to the prompt, a miss count without a hit, and cached_tokens disagreeing
  // with the hit. Hit 4, miss 6, cached 4 passes; cached 3 fails.
  const std::vector<VerdictCase> cases = {
      {R"([])", ChatUsageVerdict{K::NotAnObject, {}}},
      {R"({})", ChatUsageVerdict{K::MissingUsage, {}}},
      {R"({"usage":null})", invalid("usage")},
      {R"({"usage":{}})", invalid("prompt_tokens")},
      {R"({"usage":{"prompt_tokens":10}})", invalid("completion_tokens")},
      {R"({"usage":{"prompt_tokens":60000000000,"completion_tokens":1}})", invalid("prompt_tokens")},
      {R"({"usage":{"prompt_tokens":10,"completion_tokens":5}})", std::nullopt},
      {R"({"usage":{"prompt_tokens":10,"completion_tokens":5,"total_tokens":15}})", std::nullopt},
      {R"({"usage":{"prompt_tokens":10,"completion_tokens":5,"total_tokens":16}})", inconsistent},
      {R"({"usage":{"prompt_tokens":10,"completion_tokens":5,"total_tokens":"15"}})", invalid("total_tokens")},
      {R"({"usage":{"prompt_tokens":10,"completion_tokens":5,"total_tokens":-15}})", invalid("total_tokens")},
      {R"({"usage":{"prompt_tokens":10,"completion_tokens":5,"total_tokens":15.0}})", invalid("total_tokens")},
      {R"({"usage":{"prompt_tokens":10,"completion_tokens":5,"total_tokens":18446744073709551615}})", inconsistent},
      {R"({"usage":{"prompt_tokens":10,"completion_tokens":5,"total_tokens":15,"prompt_cache_miss_tokens":10}})", inconsistent},
      {R"({"usage":{"prompt_tokens":10,"completion_tokens":5,"prompt_tokens_details":null,"completion_tokens_details":null}})", std::nullopt},
      {R"({"usage":{"prompt_tokens":10,"completion_tokens":5,"prompt_tokens_details":{},"completion_tokens_details":{}}})", std::nullopt},
      {R"({"usage":{"prompt_tokens":10,"completion_tokens":5,"prompt_tokens_details":5}})", invalid("prompt_tokens_details")},
      {R"({"usage":{"prompt_tokens":10,"completion_tokens":5,"prompt_tokens_details":{"cached_tokens":"x"}}})",
       invalid("prompt_tokens_details.cached_tokens")},
      {R"({"usage":{"prompt_tokens":10,"completion_tokens":5,"prompt_tokens_details":{"cached_tokens":null}}})",
       invalid("prompt_tokens_details.cached_tokens")},
      {R"({"usage":{"prompt_tokens":10,"completion_tokens":5,"prompt_tokens_details":{"cached_tokens":11}}})", inconsistent},
      {R"({"usage":{"prompt_tokens":10,"completion_tokens":5,"completion_tokens_details":[]}})", invalid("completion_tokens_details")},
      {R"({"usage":{"prompt_tokens":10,"completion_tokens":5,"completion_tokens_details":{"reasoning_tokens":-1}}})",
       invalid("completion_tokens_details.reasoning_tokens")},
      {R"({"usage":{"prompt_tokens":10,"completion_tokens":5,"completion_tokens_details":{"reasoning_tokens":6}}})", inconsistent},
      {R"({"usage":{"prompt_tokens":10,"completion_tokens":5,"prompt_cache_hit_tokens":null}})", invalid("prompt_cache_hit_tokens")},
      {R"({"usage":{"prompt_tokens":10,"completion_tokens":5,"prompt_cache_hit_tokens":4,"prompt_cache_miss_tokens":1.0}})",
       invalid("prompt_cache_miss_tokens")},
      {R"({"usage":{"prompt_tokens":10,"completion_tokens":5,"prompt_cache_hit_tokens":4,"prompt_cache_miss_tokens":6}})", std::nullopt},
      {R"({"usage":{"prompt_tokens":10,"completion_tokens":5,"prompt_cache_hit_tokens":4,"prompt_cache_miss_tokens":5}})", inconsistent},
      {R"({"usage":{"prompt_tokens":10,"completion_tokens":5,"prompt_cache_hit_tokens":11}})", inconsistent},
      {R"({"usage":{"prompt_tokens":10,"completion_tokens":5,"prompt_cache_hit_tokens":4,"prompt_cache_miss_tokens":6,"prompt_tokens_details":{"cached_tokens":4}}})",
       std::nullopt},
      {R"({"usage":{"prompt_tokens":10,"completion_tokens":5,"prompt_cache_hit_tokens":4}})", std::nullopt},
      // No ceiling applies to total_tokens, only equality with the sum.
      {R"({"usage":{"prompt_tokens":50000000000,"completion_tokens":50000000000,"total_tokens":100000000000}})", std::nullopt},
      {R"({"usage":{"prompt_tokens":10,"completion_tokens":5,"total_tokens":null}})", invalid("total_tokens")},
      {R"({"usage":{"prompt_tokens":-1,"completion_tokens":"x"}})", invalid("prompt_tokens")},
      {R"({"usage":{"prompt_tokens":10,"completion_tokens":5,"prompt_cache_hit_tokens":4,"prompt_cache_miss_tokens":6,"prompt_tokens_details":{"cached_tokens":3}}})",
       inconsistent},
      // A field fault is found before any inconsistency.
      {R"({"usage":{"prompt_tokens":10,"completion_tokens":5,"prompt_tokens_details":{"cached_tokens":11},"prompt_cache_hit_tokens":"x"}})",
       invalid("prompt_cache_hit_tokens")},
  };
  // The checker never logs, even for a body such as cached 11 over prompt 10 that the parser would
  // warn about.
  LogCapture capture;
  for (const VerdictCase& c : cases) {
    EXPECT_EQ(check_chat_usage_consistency(read_json(c.body).root()), c.expected) << c.body;
  }
  EXPECT_TRUE(capture.events().empty());
}

// A default-constructed Element behaves as JSON null in every dialect and never yields a stream
// observation. The loop casts each index below kUsageDialectCount to a dialect, so it reaches
// every dialect only while their values run from 0 without gaps.
TEST(ParseUsageForDialect, MissingElementReadsAsNull) {
  const json::Document null_doc = read_json("null");
  for (std::size_t d = 0; d < kUsageDialectCount; ++d) {
    const auto dialect = static_cast<D>(d);
    EXPECT_EQ(parse_usage_for_dialect(dialect, json::Element()), parse_usage_for_dialect(dialect, null_doc.root()))
        << d;
    EXPECT_EQ(classify_cache_read(dialect, json::Element()), classify_cache_read(dialect, null_doc.root())) << d;
    EXPECT_EQ(classify_stream_chunk_cache_read(dialect, json::Element()), std::nullopt) << d;
  }
  // Without an element, the checker reports NotAnObject rather than MissingUsage.
  EXPECT_EQ(check_chat_usage_consistency(json::Element()), (ChatUsageVerdict{ChatUsageVerdictKind::NotAnObject, {}}));
}

// The generic-value adapters read what the element versions read from the
// same text.
}  // namespace
}  // namespace korvel::metering
