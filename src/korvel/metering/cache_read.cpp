/*
 * Classifies whether a provider response reported its prompt-cache read counter, per usage
 * dialect, and converts observations and coverage to and from text, generic values and JSON. Two
 * tables indexed by UsageDialect pick one whole-body classifier and one stream-chunk classifier
 * per dialect. A chunk classifier decides whether the chunk carries the call's final usage and, if
 * so, passes the object holding it to the body classifier. The object-holding dialects share
 * classify_nested, which walks body, container, optional details object and counter. The text
 * tables are in enum declaration order, so text and enum convert by index.
 */
#include "korvel/metering/cache_read.h"

#include <array>
#include <cstddef>

#include "korvel/json/read_errors.h"
#include "korvel/metering/messages.h"

namespace korvel::metering {
namespace {

using json::Value;

// The index of each text is the enumerator's number; reordering either side breaks both the
// writers and the readers.
constexpr std::array<std::string_view, 4> kStatusTexts = {"reported", "absent", "malformed", "unsupported"};
constexpr std::array<std::string_view, 3> kSourceTexts = {"origin_usage", "caller_supplied", "explicit_capability"};

constexpr CacheReadObservation origin(OriginCacheReadStatus s) noexcept {
  return origin_cache_read_observation(s);
}

// Every classifier returns one of these three, so its source is always origin_usage.
constexpr CacheReadObservation kReported = origin(OriginCacheReadStatus::reported);
constexpr CacheReadObservation kAbsent = origin(OriginCacheReadStatus::absent);
constexpr CacheReadObservation kMalformed = origin(OriginCacheReadStatus::malformed);

using json::Element;

// The counter test: a present member is reported when valid, else malformed.
CacheReadObservation counter_test(Element member) noexcept {
  // Only called on a present member, so a nullopt here means a wrong type or an out-of-range
  // value.
  return valid_usage_counter(member) ? kReported : kMalformed;
}

// The shared shape of the object-holding dialects: body -> container ->
// optional nested details object -> counter.
CacheReadObservation classify_nested(Element body, std::string_view container, std::string_view details,
                                     std::string_view counter) {
  // Example (Anthropic): {"usage":{"cache_read_input_tokens":12}} is reported, {"usage":{}}
  // absent, {"usage":5} malformed, and a non-object body malformed.
  if (!body.is_object()) return kMalformed;
  const Element u = body.get(container);
  if (!u) return kAbsent;
  if (!u.is_object()) return kMalformed;
  Element holder = u;
  // An empty details name means the counter sits directly in the container, as for Anthropic and
  // Gemini.
  if (!details.empty()) {
    holder = u.get(details);
    if (!holder) return kAbsent;
    if (!holder.is_object()) return kMalformed;
  }
  const Element c = holder.get(counter);
  if (!c) return kAbsent;
  return counter_test(c);
}

CacheReadObservation classify_chat(Element body) {
  // prompt_cache_hit_tokens (DeepSeek style) decides alone whenever present.
  if (const Element u = body.get("usage"); u.is_object()) {
    // A present hit counter decides even when invalid:
    // {"usage":{"prompt_cache_hit_tokens":"7","prompt_tokens_details":{"cached_tokens":3}}} is
    // malformed.
    if (const Element hit = u.get("prompt_cache_hit_tokens")) return counter_test(hit);
  }
  return classify_nested(body, "usage", "prompt_tokens_details", "cached_tokens");
}

CacheReadObservation classify_responses(Element body) {
  return classify_nested(body, "usage", "input_tokens_details", "cached_tokens");
}

CacheReadObservation classify_anthropic(Element body) {
  return classify_nested(body, "usage", {}, "cache_read_input_tokens");
}

CacheReadObservation classify_gemini(Element body) {
  return classify_nested(body, "usageMetadata", {}, "cachedContentTokenCount");
}

// Cohere's usage carries no cache-read counter we trust, so it never reports.
CacheReadObservation classify_cohere(Element body) {
  const Element u = body.get("usage");
  // A missing usage or an object usage gives absent; any other usage value gives malformed, so
  // this dialect never yields reported.
  if (!u || u.is_object()) return kAbsent;
  return kMalformed;
}

CacheReadObservation classify_ollama(Element) { return kAbsent; }

using BodyClassifier = CacheReadObservation (*)(Element);

// Indexed by UsageDialect.
constexpr std::array<BodyClassifier, kUsageDialectCount> kBodyClassifiers = {
    classify_chat, classify_responses, classify_anthropic, classify_gemini,
    classify_cohere, classify_ollama, classify_anthropic /* bedrock */};

using Chunk = std::optional<CacheReadObservation>;

Chunk chunk_chat(Element chunk) {
  const Element u = chunk.get("usage");
  if (!u) return std::nullopt;
  // A null usage with no non-empty choices falls through to classify_chat, where the non-object
  // usage reads as malformed.
  if (u.is_null()) {
    // A null usage on a chunk that still carries choices is an ordinary
    // content chunk of a stream that includes usage only at its end.
    const Element choices = chunk.get("choices");
    if (choices.is_array() && choices.size() > 0) return std::nullopt;
  }
  return classify_chat(chunk);
}

Chunk chunk_responses(Element chunk) {
  const Element response = chunk.get("response");
  // When the chunk wraps a "response" object, usage is read from that object; otherwise it is read
  // from the chunk itself.
  const Element root = response ? response : chunk;
  const Element u = root.get("usage");
  if (!u) return std::nullopt;
  if (u.is_null()) {
    const std::optional<std::string_view> t = chunk.get("type").as_string();
    // Only these two event types may carry a null usage unjudged; a null usage on any other event
    // classifies as malformed.
    if (t == "response.created" || t == "response.in_progress") return std::nullopt;
  }
  return classify_responses(root);
}

Chunk chunk_anthropic(Element chunk) {
  const std::optional<std::string_view> t = chunk.get("type").as_string();
  if (!t) return std::nullopt;
  // message_start holds its usage inside the message object, while message_delta holds it on the
  // chunk; every other event type is skipped.
  if (*t == "message_start") {
    const Element message = chunk.get("message");
    if (!message.get("usage")) return std::nullopt;
    return classify_anthropic(message);
  }
  if (*t == "message_delta") {
    if (!chunk.get("usage")) return std::nullopt;
    return classify_anthropic(chunk);
  }
  return std::nullopt;
}

Chunk chunk_gemini(Element chunk) {
  if (!chunk.get("usageMetadata")) return std::nullopt;
  return classify_gemini(chunk);
}

Chunk chunk_cohere(Element chunk) {
  // Usage is taken from the chunk's top level first, else from its delta object.
  if (chunk.get("usage")) return classify_cohere(chunk);
  const Element delta = chunk.get("delta");
  if (!delta.get("usage")) return std::nullopt;
  return classify_cohere(delta);
}

Chunk chunk_ollama(Element chunk) {
  // Only the final line, whose done is boolean true, is classified; a done of any other value
  // skips the line.
  if (chunk.get("done").as_bool() != std::optional<bool>(true)) return std::nullopt;
  return classify_ollama(chunk);
}

Chunk chunk_bedrock(Element chunk) {
  if (!chunk.get("usage")) return std::nullopt;
  return classify_anthropic(chunk);
}

using ChunkClassifier = Chunk (*)(Element);

constexpr std::array<ChunkClassifier, kUsageDialectCount> kChunkClassifiers = {
    chunk_chat, chunk_responses, chunk_anthropic, chunk_gemini, chunk_cohere, chunk_ollama, chunk_bedrock};

// ---- readers of the text and value forms ----

template <class E, std::size_t N>
json::ReadResult<E> enum_from_text(std::string_view text, const std::array<std::string_view, N>& names) {
  // Linear scan; the matching index becomes the enumerator.
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == text) return static_cast<E>(i);
  }
  return fail(json::unknown_variant(text, names));
}

// An enumeration without data inside a generic value: its text form, or an
// object whose single member is named by the text form and holds null.
template <class E, std::size_t N>
json::ReadResult<E> enum_from_value(const Value& v, const std::array<std::string_view, N>& names) {
  // Both "reported" and {"reported":null} read as reported; {"reported":1} fails as not a unit
  // variant, and an object with zero or several members fails as not a single-key map.
  if (const std::string* s = v.as_string()) return enum_from_text<E>(*s, names);
  const json::Object* o = v.as_object();
  if (o == nullptr) return fail(json::invalid_type(json::Found::of(v), msg::kExpectedEnum));
  if (o->size() != 1)
    return fail(json::invalid_value(json::Found::of_what(json::Found::What::map), msg::kExpectedSingleKeyMap));
  const auto& [name, payload] = *o->begin();
  E e = KORVEL_TRY(enum_from_text<E>(name, names));
  if (!payload.is_null()) return fail(json::invalid_type(json::Found::of(payload), msg::kExpectedUnitVariant));
  return e;
}

}  // namespace

std::optional<std::uint64_t> valid_usage_counter(json::Element value) noexcept {
  const std::optional<std::uint64_t> v = value.as_u64();
  // A value above the plausible maximum is treated like a missing or non-integer one.
  if (!v || *v > MAX_PLAUSIBLE_USAGE_COUNT) return std::nullopt;
  return v;
}

bool is_allowed_cache_read_pair(CacheReadObservation o) noexcept {
  switch (o.source) {
    // origin_usage allows every status but unsupported, which only explicit_capability may state.
    case CacheReadSource::origin_usage: return o.status != CacheReadStatus::unsupported;
    case CacheReadSource::caller_supplied: return o.status == CacheReadStatus::reported;
    case CacheReadSource::explicit_capability: return o.status == CacheReadStatus::unsupported;
  }
  return false;
}

CacheReadObservation classify_cache_read(UsageDialect dialect, json::Element value) {
  const auto i = static_cast<std::size_t>(dialect);
  // A dialect value past the table reads as malformed instead of indexing out of bounds.
  if (i >= kBodyClassifiers.size()) return kMalformed;
  return kBodyClassifiers[i](value);
}

std::optional<CacheReadObservation> classify_stream_chunk_cache_read(UsageDialect dialect, json::Element chunk) {
  const auto i = static_cast<std::size_t>(dialect);
  // A dialect value past the table means the chunk is not classified at all.
  if (i >= kChunkClassifiers.size()) return std::nullopt;
  return kChunkClassifiers[i](chunk);
}

std::string_view cache_read_status_text(CacheReadStatus status) noexcept {
  const auto i = static_cast<std::size_t>(status);
  // A value outside the enum gives an empty view.
  return i < kStatusTexts.size() ? kStatusTexts[i] : std::string_view{};
}

std::string_view cache_read_source_text(CacheReadSource source) noexcept {
  const auto i = static_cast<std::size_t>(source);
  return i < kSourceTexts.size() ? kSourceTexts[i] : std::string_view{};
}

json::ReadResult<CacheReadStatus> cache_read_status_from_text(std::string_view text) {
  return enum_from_text<CacheReadStatus>(text, kStatusTexts);
}

json::ReadResult<CacheReadSource> cache_read_source_from_text(std::string_view text) {
  return enum_from_text<CacheReadSource>(text, kSourceTexts);
}

Value cache_read_observation_to_value(CacheReadObservation observation) {
  json::Object o;
  o.reserve(2);
  o.set("status", Value(cache_read_status_text(observation.status)));
  o.set("source", Value(cache_read_source_text(observation.source)));
  return Value(std::move(o));
}

json::ReadResult<CacheReadObservation> cache_read_observation_from_value(const Value& value) {
  const json::Object* o = value.as_object();
  if (o == nullptr) return fail(json::invalid_type(json::Found::of(value), msg::kExpectedObservation));
  std::optional<CacheReadStatus> status;
  std::optional<CacheReadSource> source;
  // Members in the object's (byte) order, as a reader walking them would.
  for (const auto& [key, member] : *o) {
    if (key == "status") {
      status = KORVEL_TRY(enum_from_value<CacheReadStatus>(member, kStatusTexts));
    } else if (key == "source") {
      source = KORVEL_TRY(enum_from_value<CacheReadSource>(member, kSourceTexts));
    }
  }
  // Missing status is reported first, so an object lacking both names status.
  if (!status) return fail(json::missing_field("status"));
  if (!source) return fail(json::missing_field("source"));
  return CacheReadObservation{*status, *source};
}

void write_cache_read_observation(std::string& out, CacheReadObservation observation) {
  json::ObjectWriter obj(out);
  write_entry_cache_read_status(obj, "status", observation.status);
  write_entry_cache_read_source(obj, "source", observation.source);
  obj.close();
}

void write_cache_read_coverage(std::string& out, const CacheReadCoverage& c) {
  json::ObjectWriter obj(out);
  json::write_entry_u64(obj, "reported", c.reported);
  json::write_entry_u64(obj, "absent", c.absent);
  json::write_entry_u64(obj, "malformed", c.malformed);
  json::write_entry_u64(obj, "unsupported", c.unsupported);
  json::write_entry_u64(obj, "unknown", c.unknown);
  obj.close();
}

void write_entry_cache_read_status(json::ObjectWriter& obj, std::string_view key, CacheReadStatus status) {
  json::write_entry_string(obj, key, cache_read_status_text(status));
}

void write_entry_cache_read_source(json::ObjectWriter& obj, std::string_view key, CacheReadSource source) {
  json::write_entry_string(obj, key, cache_read_source_text(source));
}

void write_entry_opt_cache_read_observation(json::ObjectWriter& obj, std::string_view key,
                                            const std::optional<CacheReadObservation>& observation) {
  // The key is written first, so either the observation object or null follows it as the entry's
  // value.
  obj.key(key);
  if (observation) {
    write_cache_read_observation(obj.out(), *observation);
  } else {
    obj.out().append("null");
  }
}

void write_entry_opt_coverage(json::ObjectWriter& obj, std::string_view key,
                              const std::optional<CacheReadCoverage>& coverage) {
  obj.key(key);
  if (coverage) {
    write_cache_read_coverage(obj.out(), *coverage);
  } else {
    obj.out().append("null");
  }
}

}  // namespace korvel::metering
