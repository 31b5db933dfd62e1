/*
 * Builds usage events, fills their counts from a parsed usage, and renders each event two ways: a
 * JSON sink line and a dict view. Both renderers walk the same field table from
 * usage_event_fields.h, read each field through its member pointer and pick an overload by the
 * field's type. A new field type therefore needs both a write_value and a dict_value overload.
 * Events start from make and pass through the rvalue-qualified with_ builders, each of which moves
 * the event on.
 */
#include "korvel/metering/usage_event.h"

#include <optional>
#include <utility>

#include "korvel/json/writer.h"
#include "korvel/metering/usage_event_fields.h"

namespace korvel::metering {
namespace {

// Given as the outcome of an event that had none when usage is applied.
constexpr std::string_view kSuccessOutcome = "success";

// Enumerations by their text forms.
std::string_view text_of(Backend value) noexcept { return backend_text(value); }
std::string_view text_of(UsageCompleteness value) noexcept { return usage_completeness_text(value); }
std::string_view text_of(UsageBasis value) noexcept { return usage_basis_text(value); }
std::string_view text_of(LatencySource value) noexcept { return latency_source_text(value); }

// Lets the template overloads below render any enumeration that has a text_of overload as its
// text.
template <class T>
concept TextEnum = requires(T value) { text_of(value); };

// ---- the sink line: one overload per field type; absent values have no key

void write_value(json::ObjectWriter& obj, std::string_view key, const std::string& value) {
  json::write_entry_string(obj, key, value);
}
void write_value(json::ObjectWriter& obj, std::string_view key, std::uint64_t value) {
  json::write_entry_u64(obj, key, value);
}
void write_value(json::ObjectWriter& obj, std::string_view key, std::uint32_t value) {
  json::write_entry_u32(obj, key, value);
}
void write_value(json::ObjectWriter& obj, std::string_view key, bool value) { json::write_entry_bool(obj, key, value); }
// write_entry_opt_f64 turns a NaN or an infinity into null.
void write_value(json::ObjectWriter& obj, std::string_view key, double value) {
  json::write_entry_opt_f64(obj, key, value);
}
template <TextEnum T>
void write_value(json::ObjectWriter& obj, std::string_view key, T value) {
  json::write_entry_string(obj, key, text_of(value));
}
// A disallowed observation writes no key, the same as an absent value.
void write_value(json::ObjectWriter& obj, std::string_view key, CacheReadObservation value) {
  if (is_allowed_cache_read_pair(value)) write_entry_opt_cache_read_observation(obj, key, value);
}
template <class T>
void write_value(json::ObjectWriter& obj, std::string_view key, const std::optional<T>& value) {
  if (value) write_value(obj, key, *value);
}

// ---- the dict view: one overload per field type; a None is std::monostate

UsageEventDictValue dict_value(const std::string& value) noexcept { return std::string_view(value); }
UsageEventDictValue dict_value(std::uint64_t value) noexcept { return value; }
// Widened so the view needs only one unsigned alternative.
UsageEventDictValue dict_value(std::uint32_t value) noexcept { return std::uint64_t{value}; }
UsageEventDictValue dict_value(bool value) noexcept { return value; }
UsageEventDictValue dict_value(double value) noexcept { return value; }
UsageEventDictValue dict_value(CacheReadObservation value) noexcept { return value; }
template <TextEnum T>
UsageEventDictValue dict_value(T value) noexcept {
  return text_of(value);
}
template <class T>
UsageEventDictValue dict_value(const std::optional<T>& value) noexcept {
  if (!value) return std::monostate{};
  return dict_value(*value);
}

// Every dict key is present (None when absent), except the observation's:
// only a present, allowed observation has one.
template <class T>
bool has_dict_key(const T&) noexcept {
  return true;
}
// The only overload that can drop a key, so a view may hold fewer than kMaxEntries entries.
bool has_dict_key(const std::optional<CacheReadObservation>& value) noexcept {
  return value && is_allowed_cache_read_pair(*value);
}

// The view's capacity is exactly the table's dict keys: push can never overrun.
static_assert(event_fields::kDictFieldCount == UsageEventDictFields::kMaxEntries,
              "the dict view holds every dict key of the field table");

}  // namespace

// Any value other than self_hosted renders as external.
std::string_view backend_text(Backend backend) noexcept {
  return backend == Backend::self_hosted ? "self_hosted" : "external";
}

UsageEvent UsageEvent::make(std::string request_id, std::string occurred_at, std::string_view provider,
                            std::string_view model, Backend backend) {
  UsageEvent event;
  event.request_id = std::move(request_id);
  event.occurred_at = std::move(occurred_at);
  event.provider = std::string(provider);
  event.model = std::string(model);
  event.backend = backend;
  return event;
}

// The three attribution fields are replaced together, so a nullopt argument clears an earlier
// value.
UsageEvent UsageEvent::with_attribution(std::optional<std::string> virtual_key_id,
                                        std::optional<std::string> subject_id,
                                        std::optional<std::string> group_id) && {
  this->virtual_key_id = std::move(virtual_key_id);
  this->subject_id = std::move(subject_id);
  this->group_id = std::move(group_id);
  return std::move(*this);
}

UsageEvent UsageEvent::with_session_id(std::optional<std::string> session_id) && {
  this->session_id = std::move(session_id);
  return std::move(*this);
}

UsageEvent UsageEvent::with_route(std::optional<std::string> route) && {
  this->route = std::move(route);
  return std::move(*this);
}

UsageEvent apply_parsed_usage(UsageEvent event, const ParsedUsage& parsed) {
  apply_parsed_usage_in_place(event, parsed);
  return event;
}

// Counts and the observation are always overwritten. Latencies change only when the parse reports
// them, and completeness, attempts and outcome change only while still at their unset values, so
// values the caller set for those survive.
void apply_parsed_usage_in_place(UsageEvent& event, const ParsedUsage& parsed) {
  event.cache_read_observation = parsed.cache_read_observation;
  // Drops a disallowed observation here, so an event filled by this function never holds one.
  if (event.cache_read_observation && !is_allowed_cache_read_pair(*event.cache_read_observation)) {
    event.cache_read_observation.reset();
  }
  event.reasoning_included = parsed.reasoning_included;
  // A zero reasoning count is stored as absent: 0 gives nullopt, 7 gives 7.
  event.reasoning_tokens = parsed.reasoning_tokens != 0 ? std::optional(parsed.reasoning_tokens) : std::nullopt;
  event.tokens_in = parsed.tokens_in;
  event.tokens_out = parsed.tokens_out;
  event.cache_creation_tokens = parsed.cache_creation_tokens;
  event.cache_read_tokens = parsed.cache_read_tokens;
  if (parsed.duration_ms) {
    event.duration_ms = parsed.duration_ms;
    event.duration_source = LatencySource::origin;
  }
  if (parsed.time_to_first_token_ms) {
    event.time_to_first_token_ms = parsed.time_to_first_token_ms;
    event.time_to_first_token_source = LatencySource::origin;
  }
  if (event.usage_completeness == UsageCompleteness::unavailable) {
    event.usage_completeness = UsageCompleteness::final;
  }
  // Zero attempts counts as unset and becomes one.
  if (event.attempts == 0) event.attempts = 1;
  if (!event.outcome) event.outcome = std::string(kSuccessOutcome);
}

// Keys appear in the field table's order, and close must run after the last field so that the
// object is ended.
void write_usage_event_json(std::string& out, const UsageEvent& e) {
  json::ObjectWriter obj(out);
  event_fields::for_each_field([&](const auto& field) { write_value(obj, field.key, e.*field.member); });
  obj.close();
}

// String entries are views into e's strings, so the result must not outlive e or a change to those
// fields.
UsageEventDictFields usage_event_dict_fields(const UsageEvent& e) noexcept {
  UsageEventDictFields d;
  // Each dict field's index arrives as a template argument, so its member pointer and type are
  // known at compile time and the overload is chosen per field.
  event_fields::for_each_dict_index([&]<std::size_t I>() {
    constexpr const auto& field = std::get<I>(event_fields::kFields);
    const auto& value = e.*field.member;
    if (has_dict_key(value)) d.push(field.key, dict_value(value));
  });
  return d;
}

}  // namespace korvel::metering
