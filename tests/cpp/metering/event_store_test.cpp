// The three roads a UsageEvent's fields travel (the event store, the sink
// line, the dict view), checked field by field: every row starts from one
// fully populated event and changes exactly one field, which must come back
// from the store as it went in and show up in the line and the dict under
// its own key and no other.
#include "korvel/metering/event_store.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "korvel/json/reader.h"
#include "korvel/metering/usage_event_fields.h"

namespace korvel::metering {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// An event as the Gateway records it: its request id and timestamp made from
// the instants and the sequence number.
struct Recorded {
  // Everything except request_id and occurred_at is set directly. stamp() overwrites those two
  // from the instants and the sequence below.
  UsageEvent event;
  // The instant the request id is made from. It is kept outside the event so a row can move it and
  // let stamp() make the id again.
  WallInstant request_at = WallInstant(seconds(1'767'225'600)) + milliseconds(250);
  WallInstant occurred_at = WallInstant(seconds(1'767'225'601)) + nanoseconds(123'456'789);
  // The number after the last underscore of the request id.
  std::uint64_t sequence = 7;

  // Both texts are derived, so stamp() must run after every change to the instants or the
  // sequence. Otherwise a row that only moves request_at would show no difference in the event.
  void stamp() {
    event.request_id = format_request_id(request_at, sequence);
    event.occurred_at = format_rfc3339_utc(occurred_at);
  }
};

// Every field present, every value distinct from its default and from the
// other fields of its type.
Recorded full() {
  Recorded r;
  UsageEvent& e = r.event;
  e.schema_version = "1";
  e.provider = "prov";
  e.model = "mod";
  e.backend = Backend::self_hosted;
  e.virtual_key_id = "vk";
  e.subject_id = "sub";
  e.group_id = "grp";
  e.route = "rt";
  e.session_id = "sess";
  e.idempotency_key = "idem";
  e.run_id = "run";
  e.step_id = "step";
  e.parent_id = "parent";
  e.trace_context = "00-trace-01";
  e.tokens_in = 11;
  e.tokens_out = 12;
  e.cache_creation_tokens = 13;
  e.cache_read_tokens = 14;
  // A status and source pair that the line and dict show, unlike the absent and caller_supplied
  // pair that one row uses.
  e.cache_read_observation = CacheReadObservation{CacheReadStatus::reported, CacheReadSource::caller_supplied};
  e.usage_completeness = UsageCompleteness::partial;
  e.usage_basis = UsageBasis::estimated;
  e.attempts = 3;
  e.outcome = "error";
  e.upstream_request_id = "up";
  e.gpu_seconds = 1.25;
  e.duration_ms = 100;
  e.duration_source = LatencySource::boundary;
  e.time_to_first_token_ms = 20;
  e.time_to_first_token_source = LatencySource::origin;
  e.reasoning_tokens = 30;
  e.reasoning_included = true;
  // With the default instants, this gives request_id "req_1767225600250_7" and occurred_at
  // "2026-01-01T00:00:01.123456789Z", as the request-id test checks.
  r.stamp();
  return r;
}

// Several rows may share a key. One row sets a new value and another resets the optional, so both
// present-to-other and present-to-absent are exercised.
struct Row {
  std::string_view key;  // the one field the row changes
  // Changes either the event or the instants and sequence. The instants and sequence reach the
  // event only through stamp().
  std::function<void(Recorded&)> change;
};

// The table is built once, on the first call. EachFieldComesBackAsItWentIn maps store index i to
// rows()[i - 1], which depends on this single, fixed order.
const std::vector<Row>& rows() {
  static const std::vector<Row> table = {
      {"schema_version", [](Recorded& r) { r.event.schema_version = "2"; }},
      {"request_id", [](Recorded& r) { r.sequence = 8; }},
      {"request_id", [](Recorded& r) { r.request_at += milliseconds(1); }},
      {"occurred_at", [](Recorded& r) { r.occurred_at += nanoseconds(1); }},
      {"provider", [](Recorded& r) { r.event.provider = "prov2"; }},
      {"model", [](Recorded& r) { r.event.model = ""; }},
      {"backend", [](Recorded& r) { r.event.backend = Backend::external; }},
      {"virtual_key_id", [](Recorded& r) { r.event.virtual_key_id = "vk2"; }},
      {"virtual_key_id", [](Recorded& r) { r.event.virtual_key_id.reset(); }},
      {"subject_id", [](Recorded& r) { r.event.subject_id = "sub2"; }},
      {"subject_id", [](Recorded& r) { r.event.subject_id.reset(); }},
      {"group_id", [](Recorded& r) { r.event.group_id = ""; }},
      {"group_id", [](Recorded& r) { r.event.group_id.reset(); }},
      {"route", [](Recorded& r) { r.event.route = "rt2"; }},
      {"route", [](Recorded& r) { r.event.route.reset(); }},
      {"session_id", [](Recorded& r) { r.event.session_id = "sess2"; }},
      {"session_id", [](Recorded& r) { r.event.session_id.reset(); }},
      {"idempotency_key", [](Recorded& r) { r.event.idempotency_key = "idem2"; }},
      {"idempotency_key", [](Recorded& r) { r.event.idempotency_key.reset(); }},
      {"run_id", [](Recorded& r) { r.event.run_id = "step"; }},  // another field's value
      {"run_id", [](Recorded& r) { r.event.run_id.reset(); }},
      {"step_id", [](Recorded& r) { r.event.step_id = "run"; }},
      {"step_id", [](Recorded& r) { r.event.step_id.reset(); }},
      {"parent_id", [](Recorded& r) { r.event.parent_id = "parent2"; }},
      {"parent_id", [](Recorded& r) { r.event.parent_id.reset(); }},
      {"trace_context", [](Recorded& r) { r.event.trace_context = "00-trace-02"; }},
      {"trace_context", [](Recorded& r) { r.event.trace_context.reset(); }},
      {"tokens_in", [](Recorded& r) { r.event.tokens_in = std::numeric_limits<std::uint64_t>::max(); }},
      {"tokens_out", [](Recorded& r) { r.event.tokens_out = 0; }},
      {"cache_creation_tokens", [](Recorded& r) { r.event.cache_creation_tokens = 130; }},
      {"cache_read_tokens", [](Recorded& r) { r.event.cache_read_tokens = 140; }},
      {"cache_read_observation",
       [](Recorded& r) {
         r.event.cache_read_observation =
             CacheReadObservation{CacheReadStatus::malformed, CacheReadSource::origin_usage};
       }},
      {"cache_read_observation",
       [](Recorded& r) {
         r.event.cache_read_observation =
             CacheReadObservation{CacheReadStatus::unsupported, CacheReadSource::explicit_capability};
       }},
      // A disallowed pair is stored as it is, but neither written nor shown.
      {"cache_read_observation",
       [](Recorded& r) {
         r.event.cache_read_observation =
             CacheReadObservation{CacheReadStatus::absent, CacheReadSource::caller_supplied};
       }},
      {"cache_read_observation", [](Recorded& r) { r.event.cache_read_observation.reset(); }},
      {"usage_completeness", [](Recorded& r) { r.event.usage_completeness = UsageCompleteness::final; }},
      {"usage_completeness", [](Recorded& r) { r.event.usage_completeness = UsageCompleteness::unavailable; }},
      {"usage_basis", [](Recorded& r) { r.event.usage_basis = UsageBasis::provider_reported; }},
      {"attempts", [](Recorded& r) { r.event.attempts = std::numeric_limits<std::uint32_t>::max(); }},
      {"outcome", [](Recorded& r) { r.event.outcome = "success"; }},
      {"outcome", [](Recorded& r) { r.event.outcome.reset(); }},
      {"upstream_request_id", [](Recorded& r) { r.event.upstream_request_id = "up2"; }},
      {"upstream_request_id", [](Recorded& r) { r.event.upstream_request_id.reset(); }},
      {"gpu_seconds", [](Recorded& r) { r.event.gpu_seconds = 0.0; }},
      {"gpu_seconds", [](Recorded& r) { r.event.gpu_seconds = std::numeric_limits<double>::infinity(); }},
      {"gpu_seconds", [](Recorded& r) { r.event.gpu_seconds.reset(); }},
      {"duration_ms", [](Recorded& r) { r.event.duration_ms = 0; }},
      {"duration_ms", [](Recorded& r) { r.event.duration_ms.reset(); }},
      {"duration_source", [](Recorded& r) { r.event.duration_source = LatencySource::origin; }},
      {"duration_source", [](Recorded& r) { r.event.duration_source.reset(); }},
      {"time_to_first_token_ms", [](Recorded& r) { r.event.time_to_first_token_ms = 21; }},
      {"time_to_first_token_ms", [](Recorded& r) { r.event.time_to_first_token_ms.reset(); }},
      {"time_to_first_token_source",
       [](Recorded& r) { r.event.time_to_first_token_source = LatencySource::boundary; }},
      {"time_to_first_token_source", [](Recorded& r) { r.event.time_to_first_token_source.reset(); }},
      {"reasoning_tokens", [](Recorded& r) { r.event.reasoning_tokens = 0; }},
      {"reasoning_tokens", [](Recorded& r) { r.event.reasoning_tokens.reset(); }},
      {"reasoning_included", [](Recorded& r) { r.event.reasoning_included = false; }},
      {"reasoning_included", [](Recorded& r) { r.event.reasoning_included.reset(); }},
  };
  return table;
}

// Each row starts from a fresh full() so changes never pile up. stamp() runs after the change, so
// a row that moves request_at or the sequence differs only in request_id.
Recorded changed(const Row& row) {
  Recorded r = full();
  row.change(r);
  r.stamp();
  return r;
}

// The keys of the field table whose members differ between two events.
std::set<std::string_view> differing_fields(const UsageEvent& a, const UsageEvent& b) {
  std::set<std::string_view> keys;
  // Walks the event_fields table through its member pointers. Only fields listed in the table are
  // compared, so a UsageEvent member missing from the table is not seen here.
  event_fields::for_each_field([&](const auto& field) {
    // Written as !(==) so each field type needs only operator==.
    if (!(a.*field.member == b.*field.member)) keys.insert(field.key);
  });
  return keys;
}

// The keys whose values differ between two maps (a key in one only included).
template <class Map>
std::set<std::string_view> differing_keys(const Map& a, const Map& b) {
  std::set<std::string_view> keys;
  // A key that is missing from b, or whose value differs, counts. For example, resetting
  // virtual_key_id drops the key from that row's line.
  for (const auto& [key, value] : a) {
    auto it = b.find(key);
    if (it == b.end() || !(it->second == value)) keys.insert(key);
  }
  // Keys found only in b are added here. Values of shared keys were already compared in the first
  // loop.
  for (const auto& [key, value] : b)
    if (!a.contains(key)) keys.insert(key);
  return keys;
}

// Writes the sink line and parses it back. A parse failure is recorded as a test failure and
// yields an empty map, so the caller's comparison fails as well. std::less<> lets differing_keys
// look up and test keys without building a std::string.
std::map<std::string, json::Value, std::less<>> line_members(const UsageEvent& e) {
  std::string line;
  write_usage_event_json(line, e);
  auto parsed = json::parse(line);
  EXPECT_TRUE(parsed.ok()) << line;
  std::map<std::string, json::Value, std::less<>> out;
  if (!parsed.ok()) return out;
  // Each top-level member of the line becomes one map entry, keyed by its JSON name.
  for (const auto& [key, value] : *parsed->as_object()) out.emplace(key, value);
  return out;
}

// Views into `e`: the event must outlive the map.
std::map<std::string_view, UsageEventDictValue> dict_members(const UsageEvent& e) {
  std::map<std::string_view, UsageEventDictValue> out;
  for (const auto& entry : usage_event_dict_fields(e)) out.emplace(entry.key, entry.value);
  return out;
}

// A key absent from the table gives false. So does a field whose dict_position is kNotInDict,
// because such a field never appears in the dict view.
bool in_dict(std::string_view key) {
  bool found = false;
  event_fields::for_each_field([&](const auto& field) {
    if (field.key == key) found = field.dict_position != event_fields::kNotInDict;
  });
  return found;
}

// The first check requires each row to touch only its own key. The second requires that every
// table field has at least one row, so adding a field without a row fails here.
TEST(EventStore, EveryRowChangesOnlyItsOwnField) {
  const Recorded base = full();
  std::set<std::string_view> covered;
  for (const Row& row : rows()) {
    EXPECT_EQ(differing_fields(base.event, changed(row).event), std::set<std::string_view>{row.key}) << row.key;
    covered.insert(row.key);
  }
  std::set<std::string_view> all;
  event_fields::for_each_field([&](const auto& field) { all.insert(field.key); });
  EXPECT_EQ(covered, all) << "every field of the table needs a row";
}

// The full event is pushed first, then one event per row. expand_into then runs twice: into a
// default event, and into reused, which already holds a full event. A field that the store left
// untouched rather than overwrote, such as a reset optional, would show up as a difference in
// reused.
TEST(EventStore, EachFieldComesBackAsItWentIn) {
  EventStore store;
  std::vector<Recorded> pushed = {full()};
  for (const Row& row : rows()) pushed.push_back(changed(row));
  // The instants and sequence go in beside the event, not only inside its text fields.
  for (const Recorded& r : pushed) store.push_back(r.event, r.request_at, r.occurred_at, r.sequence);
  ASSERT_EQ(store.size(), pushed.size());
  const std::set<std::string_view> none;
  UsageEvent reused = full().event;  // expand_into overwrites whatever is there
  for (std::size_t i = 0; i < pushed.size(); ++i) {
    const std::string_view name = i == 0 ? "the full event" : rows()[i - 1].key;
    UsageEvent fresh;
    store.expand_into(i, fresh);
    EXPECT_EQ(differing_fields(fresh, pushed[i].event), none) << name;
    // differing_fields sees only table fields, while operator== compares the whole event, so both
    // checks are needed.
    EXPECT_TRUE(fresh == pushed[i].event) << name;
    store.expand_into(i, reused);
    EXPECT_EQ(differing_fields(reused, pushed[i].event), none) << name;
  }
}

TEST(EventStore, TheSinkLineShowsEachChangeUnderItsOwnKey) {
  const auto base = line_members(full().event);
  // One member per table field, so a field the writer skips fails here before any row runs.
  EXPECT_EQ(base.size(), event_fields::kFieldCount);  // every field present
  for (const Row& row : rows()) {
    EXPECT_EQ(differing_keys(base, line_members(changed(row).event)), std::set<std::string_view>{row.key})
        << row.key;
  }
}

TEST(EventStore, TheDictViewShowsEachChangeUnderItsOwnKey) {
  const Recorded full_event = full();
  const auto base = dict_members(full_event.event);
  // The full event fills every dict slot.
  EXPECT_EQ(base.size(), UsageEventDictFields::kMaxEntries);
  for (const Row& row : rows()) {
    // Fields kept out of the dict must leave the dict view unchanged.
    const auto expected = in_dict(row.key) ? std::set<std::string_view>{row.key} : std::set<std::string_view>{};
    const Recorded r = changed(row);
    EXPECT_EQ(differing_keys(base, dict_members(r.event)), expected) << row.key;
  }
}

TEST(EventStore, RequestIdsAndTimestampsAreMadeAgainFromTheirInstants) {
  // The id is "req_" followed by whole milliseconds since the epoch, then the sequence. In the
  // second call, -5 ms is written as 0.
  EXPECT_EQ(format_request_id(WallInstant(milliseconds(1'767'225'600'250)), 7), "req_1767225600250_7");
  EXPECT_EQ(format_request_id(WallInstant(milliseconds(-5)), 0), "req_0_0");
  const Recorded r = full();
  EXPECT_EQ(r.event.request_id, "req_1767225600250_7");
  EXPECT_EQ(r.event.occurred_at, "2026-01-01T00:00:01.123456789Z");
}

// An absent optional interns to kAbsent, while the empty string gets its own id. The same text
// interned as a string_view or as an optional gets one id. assign writes back either "" or
// nullopt.
TEST(TextPool, KeepsEmptyApartFromAbsentAndInternsOnce) {
  TextPool pool;
  EXPECT_EQ(pool.intern(std::optional<std::string>()), TextPool::kAbsent);
  const std::uint32_t empty = pool.intern(std::string_view(""));
  EXPECT_NE(empty, TextPool::kAbsent);
  const std::uint32_t a = pool.intern(std::string_view("a"));
  EXPECT_EQ(pool.intern(std::optional<std::string>("a")), a);
  std::optional<std::string> out = "x";
  pool.assign(out, empty);
  EXPECT_EQ(out, std::optional<std::string>(""));
  pool.assign(out, TextPool::kAbsent);
  EXPECT_EQ(out, std::nullopt);
  EXPECT_EQ(pool.text(a), "a");
}

// The hint is an in-out id. It is returned when its text matches the one asked for. Otherwise the
// text is looked up or interned, and the hint is set to the result. For example: no hint, then "a"
// gives a; "b" misses, so it is interned and the hint becomes b.
TEST(TextPool, AHintIsUsedOnlyForItsOwnText) {
  TextPool pool;
  const std::uint32_t a = pool.intern(std::string_view("a"));
  std::uint32_t hint = TextPool::kAbsent;
  EXPECT_EQ(pool.intern(std::string_view("a"), hint), a);  // no hint yet: looked up
  EXPECT_EQ(hint, a);
  EXPECT_EQ(pool.intern(std::string_view("a"), hint), a);
  const std::uint32_t b = pool.intern(std::string_view("b"), hint);  // a miss interns the new text
  EXPECT_NE(b, a);
  EXPECT_EQ(hint, b);
  EXPECT_EQ(pool.intern(std::string_view("a"), hint), a);
  // The empty text is a present text, never the absent id the empty hint stands for.
  hint = TextPool::kAbsent;
  const std::uint32_t empty = pool.intern(std::string_view(""), hint);
  EXPECT_NE(empty, TextPool::kAbsent);
  EXPECT_EQ(pool.intern(std::string_view(""), hint), empty);
  EXPECT_EQ(pool.intern(std::string_view("")), empty);
}

}  // namespace
}  // namespace korvel::metering
