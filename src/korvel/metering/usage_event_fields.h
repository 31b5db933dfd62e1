// UsageEvent's fields, described once: key, member and place in the Python
// dict. The sink writer and the dict view (usage_event.cpp) and the event
// store (event_store.cpp) are all driven by this table, so a field is added,
// renamed or reordered here and nowhere else.
//
// A field's type decides how each of them handles it (the overloads in
// those files); the table's order is the declaration order of UsageEvent
// and the key order of the sink line.
#pragma once

#include <array>
#include <cstddef>
#include <tuple>
#include <utility>

#include "korvel/metering/usage_event.h"

namespace korvel::metering::event_fields {

inline constexpr int kNotInDict = -1;

template <class T>
struct Field {
  using type = T;
  std::string_view key;
  T UsageEvent::* member;
  int dict_position;     // index in the dict's key order, or kNotInDict
  bool derived = false;  // kept by the store as what it is made from, not as its text
};

template <class T>
Field(std::string_view, T UsageEvent::*, int, bool = false) -> Field<T>;

inline constexpr auto kFields = std::make_tuple(  //
    Field{"schema_version", &UsageEvent::schema_version, 0},
    Field{"request_id", &UsageEvent::request_id, 1, true},
    Field{"occurred_at", &UsageEvent::occurred_at, 2, true},
    Field{"provider", &UsageEvent::provider, 3},
    Field{"model", &UsageEvent::model, 4},
    Field{"backend", &UsageEvent::backend, 5},
    Field{"virtual_key_id", &UsageEvent::virtual_key_id, 6},
    Field{"subject_id", &UsageEvent::subject_id, 7},
    Field{"group_id", &UsageEvent::group_id, 8},
    Field{"route", &UsageEvent::route, 9},
    Field{"session_id", &UsageEvent::session_id, 10},
    Field{"idempotency_key", &UsageEvent::idempotency_key, kNotInDict},
    Field{"run_id", &UsageEvent::run_id, kNotInDict},
    Field{"step_id", &UsageEvent::step_id, kNotInDict},
    Field{"parent_id", &UsageEvent::parent_id, kNotInDict},
    Field{"trace_context", &UsageEvent::trace_context, kNotInDict},
    Field{"tokens_in", &UsageEvent::tokens_in, 11},
    Field{"tokens_out", &UsageEvent::tokens_out, 12},
    Field{"cache_creation_tokens", &UsageEvent::cache_creation_tokens, 15},
    Field{"cache_read_tokens", &UsageEvent::cache_read_tokens, 16},
    Field{"cache_read_observation", &UsageEvent::cache_read_observation, 17},
    Field{"usage_completeness", &UsageEvent::usage_completeness, 18},
    Field{"usage_basis", &UsageEvent::usage_basis, kNotInDict},
    Field{"attempts", &UsageEvent::attempts, 19},
    Field{"outcome", &UsageEvent::outcome, 20},
    Field{"upstream_request_id", &UsageEvent::upstream_request_id, 21},
    Field{"gpu_seconds", &UsageEvent::gpu_seconds, 22},
    Field{"duration_ms", &UsageEvent::duration_ms, 23},
    Field{"duration_source", &UsageEvent::duration_source, 24},
    Field{"time_to_first_token_ms", &UsageEvent::time_to_first_token_ms, 25},
    Field{"time_to_first_token_source", &UsageEvent::time_to_first_token_source, 26},
    Field{"reasoning_tokens", &UsageEvent::reasoning_tokens, 13},
    Field{"reasoning_included", &UsageEvent::reasoning_included, 14});

inline constexpr std::size_t kFieldCount = std::tuple_size_v<decltype(kFields)>;

// Calls f(field) for every field in table order; f sees each field as a
// constant of its own type, so per-type code is resolved at compile time.
template <class F>
constexpr void for_each_field(F&& f) {
  std::apply([&](const auto&... field) { (f(field), ...); }, kFields);
}

// f.template operator()<I>() for every table index I, in table order.
template <class F>
constexpr void for_each_index(F&& f) {
  [&]<std::size_t... I>(std::index_sequence<I...>) { (f.template operator()<I>(), ...); }
  (std::make_index_sequence<kFieldCount>{});
}

namespace detail {

constexpr std::array<int, kFieldCount> dict_positions() {
  std::array<int, kFieldCount> out{};
  std::size_t i = 0;
  for_each_field([&](const auto& field) { out[i++] = field.dict_position; });
  return out;
}

constexpr std::size_t dict_count() {
  std::size_t n = 0;
  for (int p : dict_positions()) n += p != kNotInDict ? 1 : 0;
  return n;
}

}  // namespace detail

// Number of dict keys (the observation's included).
inline constexpr std::size_t kDictFieldCount = detail::dict_count();

// Table indexes in dict key order.
inline constexpr std::array<std::size_t, kDictFieldCount> kDictOrder = [] {
  std::array<std::size_t, kDictFieldCount> order{};
  std::array<bool, kDictFieldCount> taken{};
  const auto positions = detail::dict_positions();
  for (std::size_t i = 0; i < kFieldCount; ++i) {
    const int p = positions[i];
    if (p == kNotInDict) continue;
    // Out of range or taken twice: not a constant expression, so the build fails.
    if (p < 0 || static_cast<std::size_t>(p) >= kDictFieldCount || taken[p]) throw "bad dict position";
    taken[p] = true;
    order[p] = i;
  }
  return order;
}();

// f.template operator()<I>() for every table index I that is a dict key, in
// dict key order.
template <class F>
constexpr void for_each_dict_index(F&& f) {
  [&]<std::size_t... P>(std::index_sequence<P...>) { (f.template operator()<kDictOrder[P]>(), ...); }
  (std::make_index_sequence<kDictFieldCount>{});
}

}  // namespace korvel::metering::event_fields
