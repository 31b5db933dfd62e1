/*
 * Turns a provider response body into one call's token counts. Each dialect's parser reads its
 * shape's members through read_usage_counter, which turns implausible counts into 0, and through
 * fresh_input, which removes the cached part from a prompt count. usage_dialect_for_provider maps
 * a slug through a fixed table, and parse_usage_for_dialect indexes the parser table by the
 * dialect's number. parse_builtin_usage chains the two, with a zero-count fallback.
 * check_chat_usage_consistency is a separate strict validator that reports the first bad member
 * instead of repairing it.
 */
#include "korvel/metering/usage.h"

#include <array>
#include <cmath>
#include <utility>

#include "korvel/base/log.h"
#include "korvel/base/saturating.h"
#include "korvel/json/writer.h"
#include "korvel/metering/messages.h"

namespace korvel::metering {
namespace {

using json::Element;

// ---- warnings (cold: built only when a sink listens) ----

[[gnu::cold, gnu::noinline]] void warn_absurd_count(std::string_view key, std::uint64_t count) {
  log::emit(log::Level::warn, msg::kAbsurdCountTarget, msg::kAbsurdCount,
            {{"key", std::string(key)}, {"count", count}, {"max", MAX_PLAUSIBLE_USAGE_COUNT}});
}

[[gnu::cold, gnu::noinline]] void warn_inconsistent_cache(std::string_view message, std::uint64_t prompt,
                                                          std::uint64_t cached) {
  log::emit(log::Level::warn, msg::kInconsistentCacheTarget, message, {{"prompt", prompt}, {"cached", cached}});
}

// Fresh input from a prompt count that includes the cached part; a cached
// count above the prompt count is reported and clamped to 0.
std::uint64_t fresh_input(std::uint64_t prompt, std::uint64_t cached, std::string_view warning) {
  // Example: prompt 100 and cached 30 give 70; prompt 100 and cached 120 warn with both numbers
  // and give 0 instead of wrapping.
  if (cached > prompt) {
    if (log::enabled()) warn_inconsistent_cache(warning, prompt, cached);
    return 0;
  }
  return prompt - cached;
}

// Floors at 0 without any warning: saturating_sub(5, 8) is 0 and saturating_sub(8, 5) is 3.
constexpr std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) noexcept { return a >= b ? a - b : 0; }

// Anthropic's usage object, read as a record: four optional signed counts.
// Any member that is not an integer within i64 makes the whole read fail.
struct AnthropicMessageUsage {
  std::optional<std::int64_t> cache_creation_input_tokens;
  std::optional<std::int64_t> cache_read_input_tokens;
  std::optional<std::int64_t> input_tokens;
  std::optional<std::int64_t> output_tokens;
};

// Same order as the slots in read_anthropic_message_usage; an array-shaped usage is read
// positionally in this order.
constexpr std::array<std::string_view, 4> kAnthropicFields = {
    "cache_creation_input_tokens", "cache_read_input_tokens", "input_tokens", "output_tokens"};

// false when the value is present but not an integer within i64.
bool read_i64_field(Element v, std::optional<std::int64_t>& out) noexcept {
  if (!v || v.is_null()) return true;
  // Only JSON integers qualify, so a float, string or bool fails the read, and so does an integer
  // for which as_i64 yields no value.
  if (v.is(json::Kind::unsigned_int) || v.is(json::Kind::negative_int)) {
    out = v.as_i64();
    return out.has_value();
  }
  return false;
}

// An object is read by member name, and an array of up to four entries by position; any other
// kind, or one bad member, gives nullopt for the whole usage.
std::optional<AnthropicMessageUsage> read_anthropic_message_usage(Element u) {
  AnthropicMessageUsage r;
  std::array<std::optional<std::int64_t>*, 4> slots = {&r.cache_creation_input_tokens, &r.cache_read_input_tokens,
                                                        &r.input_tokens, &r.output_tokens};
  if (u.is_object()) {
    for (std::size_t i = 0; i < slots.size(); ++i) {
      if (!read_i64_field(u.get(kAnthropicFields[i]), *slots[i])) return std::nullopt;
    }
    return r;
  }
  if (u.is_array()) {
    // Guards slots[i++] below, since a fifth element would index past the four slots; a shorter
    // array leaves the trailing fields nullopt.
    if (u.size() > slots.size()) return std::nullopt;
    std::size_t i = 0;
    for (const Element e : u.elements()) {
      if (!read_i64_field(e, *slots[i++])) return std::nullopt;
    }
    return r;
  }
  return std::nullopt;
}

// Absent, zero and negative counts read as 0: -5 gives 0, 42 gives 42.
constexpr std::uint64_t anthropic_count(std::optional<std::int64_t> v) noexcept {
  return v && *v >= 1 ? static_cast<std::uint64_t>(*v) : 0;
}

using Parser = std::optional<ParsedUsage> (*)(Element);

// Indexed by UsageDialect.
constexpr std::array<Parser, kUsageDialectCount> kParsers = {
    parse_openai_chat_usage, parse_responses_usage, parse_anthropic_usage, parse_gemini_usage,
    parse_cohere_usage,      parse_ollama_usage,    parse_bedrock_usage};

struct SlugDialect {
  std::string_view slug;
  UsageDialect dialect;
};

constexpr std::array<SlugDialect, 7> kSlugDialects = {{
    {"responses", UsageDialect::responses},
    {"openai_responses", UsageDialect::responses},
    {"anthropic", UsageDialect::anthropic},
    {"gemini", UsageDialect::gemini},
    {"cohere", UsageDialect::cohere},
    {"ollama", UsageDialect::ollama},
    {"bedrock", UsageDialect::bedrock},
}};

}  // namespace

// A value that as_u64 cannot produce reads as 0 silently; one above MAX_PLAUSIBLE_USAGE_COUNT also
// reads as 0, after the warning when logging is on, so such a count contributes nothing.
std::uint64_t read_usage_counter(Element holder, std::string_view key) {
  const std::optional<std::uint64_t> v = holder.get(key).as_u64();
  if (!v) return 0;
  if (*v <= MAX_PLAUSIBLE_USAGE_COUNT) return *v;
  if (log::enabled()) warn_absurd_count(key, *v);
  return 0;
}

// Example: 12.5 gives 13 and 12.4 gives 12; a missing member, NaN, an infinity or a negative gives
// nullopt.
std::optional<std::uint64_t> read_usage_duration_ms(Element holder, std::string_view key) {
  const std::optional<double> x = holder.get(key).as_f64();
  if (!x || !std::isfinite(*x) || *x < 0.0) return std::nullopt;
  const double r = std::round(*x);  // half away from zero
  // Written as a negated less-than so that any value not below 2^63 is rejected before the cast,
  // which keeps the conversion in range.
  if (!(r < 9223372036854775808.0)) return std::nullopt;
  return static_cast<std::uint64_t>(r);
}

// Two layouts: separate cache hit and miss counts, or a prompt count that includes the cached
// tokens given under prompt_tokens_details. Only this parser reads the latency members.
std::optional<ParsedUsage> parse_openai_chat_usage(Element body) {
  const Element u = body.get("usage");
  if (!u) return std::nullopt;
  ParsedUsage p;
  p.duration_ms = read_usage_duration_ms(u, "duration_ms");
  p.time_to_first_token_ms = read_usage_duration_ms(u, "time_to_first_token_ms");
  p.tokens_out = read_usage_counter(u, "completion_tokens");
  if (const Element d = u.get("completion_tokens_details")) p.reasoning_tokens = read_usage_counter(d, "reasoning_tokens");
  // A presence test: a hit member of any value selects the first layout, even one that reads as 0.
  if (u.get("prompt_cache_hit_tokens")) {
    // DeepSeek style: hit and miss are reported separately; no warning here.
    p.cache_read_tokens = read_usage_counter(u, "prompt_cache_hit_tokens");
    // With no miss member, fresh input is prompt minus hits floored at 0, so prompt 50 with hits
    // 80 gives 0.
    p.tokens_in = u.get("prompt_cache_miss_tokens")
                      ? read_usage_counter(u, "prompt_cache_miss_tokens")
                      : saturating_sub(read_usage_counter(u, "prompt_tokens"), p.cache_read_tokens);
  } else {
    const std::uint64_t prompt = read_usage_counter(u, "prompt_tokens");
    if (const Element d = u.get("prompt_tokens_details")) {
      p.cache_read_tokens = read_usage_counter(d, "cached_tokens");
      p.tokens_in = fresh_input(prompt, p.cache_read_tokens, msg::kOpenAiCachedExceedsPrompt);
    } else {
      p.tokens_in = prompt;
    }
  }
  p.reasoning_included = true;
  p.cache_read_observation = classify_cache_read(UsageDialect::chat_completions, body);
  return p;
}

std::optional<ParsedUsage> parse_responses_usage(Element body) {
  const Element u = body.get("usage");
  if (!u) return std::nullopt;
  ParsedUsage p;
  const std::uint64_t input = read_usage_counter(u, "input_tokens");
  p.tokens_out = read_usage_counter(u, "output_tokens");
  if (const Element d = u.get("input_tokens_details")) {
    p.cache_read_tokens = read_usage_counter(d, "cached_tokens");
    p.tokens_in = fresh_input(input, p.cache_read_tokens, msg::kResponsesCachedExceedsInput);
  } else {
    p.tokens_in = input;
  }
  if (const Element d = u.get("output_tokens_details")) p.reasoning_tokens = read_usage_counter(d, "reasoning_tokens");
  p.reasoning_included = true;
  p.cache_read_observation = classify_cache_read(UsageDialect::responses, body);
  return p;
}

// Unlike the other parsers, a malformed member makes the whole result nullopt instead of reading
// as 0.
std::optional<ParsedUsage> parse_anthropic_usage(Element body) {
  const Element u = body.get("usage");
  if (!u) return std::nullopt;
  const std::optional<AnthropicMessageUsage> a = read_anthropic_message_usage(u);
  if (!a) return std::nullopt;
  // input_tokens is already fresh input in this shape; no ceiling applies.
  ParsedUsage p;
  p.tokens_in = anthropic_count(a->input_tokens);
  p.tokens_out = anthropic_count(a->output_tokens);
  p.cache_creation_tokens = anthropic_count(a->cache_creation_input_tokens);
  p.cache_read_tokens = anthropic_count(a->cache_read_input_tokens);
  p.reasoning_included = true;
  p.cache_read_observation = classify_cache_read(UsageDialect::anthropic, body);
  return p;
}

// A missing cachedContentTokenCount reads 0, so fresh input then equals the prompt; thoughts are
// counted apart from candidates, hence reasoning_included is false.
std::optional<ParsedUsage> parse_gemini_usage(Element body) {
  const Element m = body.get("usageMetadata");
  if (!m) return std::nullopt;
  ParsedUsage p;
  const std::uint64_t prompt = read_usage_counter(m, "promptTokenCount");
  p.cache_read_tokens = read_usage_counter(m, "cachedContentTokenCount");
  p.tokens_in = fresh_input(prompt, p.cache_read_tokens, msg::kGeminiCachedExceedsPrompt);
  p.tokens_out = read_usage_counter(m, "candidatesTokenCount");
  p.reasoning_tokens = read_usage_counter(m, "thoughtsTokenCount");
  p.reasoning_included = false;
  p.cache_read_observation = classify_cache_read(UsageDialect::gemini, body);
  return p;
}

std::optional<ParsedUsage> parse_cohere_usage(Element body) {
  const Element u = body.get("usage");
  if (!u) return std::nullopt;
  // billed_units wins whenever present, even when it holds nothing usable.
  Element holder = u.get("billed_units");
  if (!holder) holder = u.get("tokens");
  if (!holder) holder = u;
  const std::uint64_t in = read_usage_counter(holder, "input_tokens");
  const std::uint64_t out = read_usage_counter(holder, "output_tokens");
  // Two zero counts, whether absent, invalid or literally 0, mean no usage in this shape, so the
  // result is nullopt rather than a zero record.
  if (in == 0 && out == 0) return std::nullopt;
  ParsedUsage p;
  p.tokens_in = in;
  p.tokens_out = out;
  p.reasoning_included = true;
  p.cache_read_observation = classify_cache_read(UsageDialect::cohere, body);
  return p;
}

std::optional<ParsedUsage> parse_ollama_usage(Element body) {
  // Either counter being present is enough; the other then reads 0.
  if (!body.get("prompt_eval_count") && !body.get("eval_count")) return std::nullopt;
  ParsedUsage p;
  p.tokens_in = read_usage_counter(body, "prompt_eval_count");
  p.tokens_out = read_usage_counter(body, "eval_count");
  p.reasoning_included = true;
  p.cache_read_observation = classify_cache_read(UsageDialect::ollama, body);
  return p;
}

// The shape is chosen by presence alone: a usage member wins even when inputTextTokenCount is also
// there, and a body with neither gives nullopt.
std::optional<ParsedUsage> parse_bedrock_usage(Element body) {
  ParsedUsage p;
  if (const Element u = body.get("usage")) {
    // Anthropic-on-Bedrock: input is already fresh.
    p.tokens_in = read_usage_counter(u, "input_tokens");
    p.tokens_out = read_usage_counter(u, "output_tokens");
    p.cache_creation_tokens = read_usage_counter(u, "cache_creation_input_tokens");
    p.cache_read_tokens = read_usage_counter(u, "cache_read_input_tokens");
  } else if (body.get("inputTextTokenCount")) {
    // Titan text shape: output is the sum over the results.
    p.tokens_in = read_usage_counter(body, "inputTextTokenCount");
    // Each tokenCount passes the ceiling check and is added with saturation, so a long list cannot
    // wrap the total.
    for (const Element r : body.get("results").elements()) {
      const std::uint64_t n = read_usage_counter(r, "tokenCount");
      p.tokens_out = saturating_add(p.tokens_out, n);
    }
  } else {
    return std::nullopt;
  }
  p.reasoning_included = true;
  p.cache_read_observation = classify_cache_read(UsageDialect::bedrock, body);
  return p;
}

UsageDialect usage_dialect_for_provider(std::string_view provider) noexcept {
  for (const SlugDialect& row : kSlugDialects) {
    if (row.slug == provider) return row.dialect;
  }
  return UsageDialect::chat_completions;
}

DialectUsage parse_usage_for_dialect(UsageDialect dialect, Element body) {
  // The enum's number is the table index, so kParsers must stay in UsageDialect order; a value
  // outside the seven gets no usage but still a classified observation.
  const auto i = static_cast<std::size_t>(dialect);
  if (i >= kParsers.size()) return DialectUsage{std::nullopt, classify_cache_read(dialect, body)};
  DialectUsage r;
  r.usage = kParsers[i](body);
  // A parser's own observation is the whole-body one; don't classify twice.
  r.observation = r.usage && r.usage->cache_read_observation ? *r.usage->cache_read_observation
                                                              : classify_cache_read(dialect, body);
  return r;
}

// Callers always get a record: when no usage is found every counter is 0 and only the observation
// is carried over.
ParsedUsage parse_builtin_usage(std::string_view provider, Element body) {
  DialectUsage r = parse_usage_for_dialect(usage_dialect_for_provider(provider), body);
  if (r.usage) return *std::move(r.usage);
  ParsedUsage p;
  p.cache_read_observation = r.observation;
  return p;
}

// The first failure wins, in this order: body kind, usage presence and kind, each counter's
// validity, cross-field consistency, and last total_tokens.
std::optional<ChatUsageVerdict> check_chat_usage_consistency(Element body) {
  using K = ChatUsageVerdictKind;
  const auto invalid = [](std::string_view field) { return ChatUsageVerdict{K::InvalidField, field}; };
  if (!body.is_object()) return ChatUsageVerdict{K::NotAnObject, {}};
  const Element u = body.get("usage");
  if (!u) return ChatUsageVerdict{K::MissingUsage, {}};
  if (!u.is_object()) return invalid("usage");

  const std::optional<std::uint64_t> p = valid_usage_counter(u.get("prompt_tokens"));
  if (!p) return invalid("prompt_tokens");
  const std::optional<std::uint64_t> o = valid_usage_counter(u.get("completion_tokens"));
  if (!o) return invalid("completion_tokens");

  // A details object that is missing or null carries no count; a details
  // object without the member carries none either.
  std::optional<std::uint64_t> c;
  if (const Element d = u.get("prompt_tokens_details"); d && !d.is_null()) {
    if (!d.is_object()) return invalid("prompt_tokens_details");
    if (const Element v = d.get("cached_tokens")) {
      c = valid_usage_counter(v);
      if (!c) return invalid("prompt_tokens_details.cached_tokens");
    }
  }
  std::optional<std::uint64_t> r;
  if (const Element d = u.get("completion_tokens_details"); d && !d.is_null()) {
    if (!d.is_object()) return invalid("completion_tokens_details");
    if (const Element v = d.get("reasoning_tokens")) {
      r = valid_usage_counter(v);
      if (!r) return invalid("completion_tokens_details.reasoning_tokens");
    }
  }
  std::optional<std::uint64_t> h;
  // Unlike the details objects, a null hit or miss member is not skipped but handed to
  // valid_usage_counter.
  if (const Element v = u.get("prompt_cache_hit_tokens")) {
    h = valid_usage_counter(v);
    if (!h) return invalid("prompt_cache_hit_tokens");
  }
  std::optional<std::uint64_t> m;
  if (const Element v = u.get("prompt_cache_miss_tokens")) {
    m = valid_usage_counter(v);
    if (!m) return invalid("prompt_cache_miss_tokens");
  }

  // Every count is at most MAX_PLAUSIBLE_USAGE_COUNT, so the sums cannot wrap.
  const bool inconsistent = (c && *c > *p) || (r && *r > *o) || (h && *h > *p) || (h && m && *h + *m != *p) ||
                            (m && !h) || (h && c && *h != *c);
  // Example: prompt 100 with hits 60 and misses 30 is inconsistent, since 60 plus 30 is not 100;
  // misses without hits, or hits that differ from cached_tokens, are inconsistent too.
  if (inconsistent) return ChatUsageVerdict{K::Inconsistent, {}};

  // total_tokens is optional; when present it must read through as_u64 and equal prompt plus
  // completion, so 100 and 20 require 120.
  const Element total = u.get("total_tokens");
  if (!total) return std::nullopt;
  const std::optional<std::uint64_t> t = total.as_u64();
  if (!t) return invalid("total_tokens");
  if (*t != *p + *o) return ChatUsageVerdict{K::Inconsistent, {}};
  return std::nullopt;
}

}  // namespace korvel::metering
