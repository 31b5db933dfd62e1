// UsageEvent: the one neutral record emitted per metered model call, with
// its by-value setters, the fill from a ParsedUsage, the usage-sink line
// writer and the field view that the Python dict form is built from.
//
// An event is a plain value owned by one thread at a time; it owns all its
// texts. Nothing here locks, fails or touches Python.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "korvel/metering/cache_read.h"
#include "korvel/metering/usage.h"
#include "korvel/metering/usage_v2.h"

namespace korvel::metering {

// Cost basis of the call's backend.
enum class Backend : std::uint8_t {
  external = 0,     // a provider API, billed in tokens
  self_hosted = 1,  // a local serving stack, billed in GPU time
};

// "external" or "self_hosted"; a static view.
std::string_view backend_text(Backend backend) noexcept;

// Fields in declaration order, which is also the key order of the sink line.
// usage_event_fields.h describes each one for the sink writer, the dict view
// and the event store: a new field goes there too.
struct UsageEvent {
  std::string schema_version = "1";
  std::string request_id;
  std::string occurred_at;  // RFC 3339 UTC time of completion
  std::string provider;
  std::string model;
  Backend backend = Backend::external;
  std::optional<std::string> virtual_key_id;
  std::optional<std::string> subject_id;
  std::optional<std::string> group_id;
  std::optional<std::string> route;
  std::optional<std::string> session_id;
  std::optional<std::string> idempotency_key;
  std::optional<std::string> run_id;
  std::optional<std::string> step_id;
  std::optional<std::string> parent_id;
  std::optional<std::string> trace_context;  // W3C traceparent
  std::uint64_t tokens_in = 0;               // fresh input tokens
  std::uint64_t tokens_out = 0;
  std::uint64_t cache_creation_tokens = 0;
  std::uint64_t cache_read_tokens = 0;
  std::optional<CacheReadObservation> cache_read_observation;
  UsageCompleteness usage_completeness = UsageCompleteness::unavailable;
  UsageBasis usage_basis = UsageBasis::provider_reported;
  std::uint32_t attempts = 1;
  std::optional<std::string> outcome;
  std::optional<std::string> upstream_request_id;
  std::optional<double> gpu_seconds;
  std::optional<std::uint64_t> duration_ms;
  std::optional<LatencySource> duration_source;
  std::optional<std::uint64_t> time_to_first_token_ms;
  std::optional<LatencySource> time_to_first_token_source;
  std::optional<std::uint64_t> reasoning_tokens;
  std::optional<bool> reasoning_included;  // true: reasoning_tokens are inside tokens_out

  // A new event: the given identity, everything else at its default.
  static UsageEvent make(std::string request_id, std::string occurred_at, std::string_view provider,
                         std::string_view model, Backend backend);

  // By-value setters; an absent argument clears the field.
  UsageEvent with_attribution(std::optional<std::string> virtual_key_id, std::optional<std::string> subject_id,
                              std::optional<std::string> group_id) &&;
  UsageEvent with_session_id(std::optional<std::string> session_id) &&;
  UsageEvent with_route(std::optional<std::string> route) &&;

  friend bool operator==(const UsageEvent&, const UsageEvent&) = default;
};

// Fills the event's usage from `parsed` (read only): an allowed observation
// only, reasoning_tokens only when not 0, origin latencies with their source,
// unavailable completeness becomes final, 0 attempts become 1, an absent
// outcome becomes "success".
UsageEvent apply_parsed_usage(UsageEvent event, const ParsedUsage& parsed);
// The same fill, in place: the event is large, and passing it by value moves
// all of it twice.
void apply_parsed_usage_in_place(UsageEvent& event, const ParsedUsage& parsed);

// Appends the event as one compact JSON object (no newline): absent optional
// fields have no key, a disallowed observation is left out, a non-finite
// gpu_seconds is the line's only possible null.
void write_usage_event_json(std::string& out, const UsageEvent& event);

// The Python dict form, as plain values: one entry per dict key, in
// insertion order. A None value is std::monostate; texts (enumerations in
// their text form included) are string views into the event or static
// texts, so the view must not outlive the event. The "cache_read_observation"
// entry exists only for a present, allowed observation; the binding turns
// it into {"status": ..., "source": ...}.
using UsageEventDictValue =
    std::variant<std::monostate, std::string_view, std::uint64_t, bool, double, CacheReadObservation>;

struct UsageEventDictEntry {
  std::string_view key;
  UsageEventDictValue value;
};

// At most kMaxEntries entries, which is every dict key of the field table
// (usage_event.cpp checks the two agree when it is built); only
// usage_event_dict_fields fills it.
class UsageEventDictFields {
 public:
  static constexpr std::size_t kMaxEntries = 27;
  const UsageEventDictEntry* begin() const noexcept { return entries_.data(); }
  const UsageEventDictEntry* end() const noexcept { return entries_.data() + count_; }
  std::size_t size() const noexcept { return count_; }

 private:
  friend UsageEventDictFields usage_event_dict_fields(const UsageEvent& event) noexcept;
  // An entry past the capacity is a fault of the table, never of the event:
  // it ends the process rather than write past the array.
  void push(std::string_view key, UsageEventDictValue value) noexcept {
    if (count_ == kMaxEntries) std::abort();
    entries_[count_++] = {key, value};
  }

  std::array<UsageEventDictEntry, kMaxEntries> entries_{};
  std::size_t count_ = 0;
};

UsageEventDictFields usage_event_dict_fields(const UsageEvent& event) noexcept;

}  // namespace korvel::metering
