/*
 * Checks how a UsageEvent built by make and the with_ setters is completed by apply_parsed_usage.
 * It also checks how the event is rendered two ways: as one JSON line by write_usage_event_json,
 * and as an ordered key/value list by usage_event_dict_fields. The JSON line omits absent optional
 * fields, while the dict list keeps each of its keys and marks absence with monostate. The two
 * outputs order their keys differently and the dict list carries fewer keys, so each output is
 * pinned separately. origin_usage observations appear in the output, while a caller_supplied one
 * is left out of the JSON and dropped by apply_parsed_usage.
 */
#include "korvel/metering/usage_event.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace korvel::metering {
namespace {

// The origin_usage observations are kept and written by the tests below; the caller_supplied one
// is dropped or omitted.
constexpr CacheReadObservation kOriginAbsent{CacheReadStatus::absent, CacheReadSource::origin_usage};
constexpr CacheReadObservation kOriginReported{CacheReadStatus::reported, CacheReadSource::origin_usage};
constexpr CacheReadObservation kCallerAbsent{CacheReadStatus::absent, CacheReadSource::caller_supplied};

// Baseline event whose defaults NewEvent pins: zero counts, completeness unavailable, basis
// provider_reported, and one attempt.
UsageEvent new_event() {
  return UsageEvent::make("req_1_0", "2024-01-01T00:00:00Z", "openai", "m", Backend::external);
}

// The writer fills a caller-owned string; starting from an empty one makes the result exactly one
// event's line.
std::string line(const UsageEvent& e) {
  std::string out;
  write_usage_event_json(out, e);
  return out;
}

TEST(UsageEventJson, NewEvent) {
  EXPECT_EQ(line(new_event()),
            R"({"schema_version":"1","request_id":"req_1_0","occurred_at":"2024-01-01T00:00:00Z",)"
            R"("provider":"openai","model":"m","backend":"external","tokens_in":0,"tokens_out":0,)"
            R"("cache_creation_tokens":0,"cache_read_tokens":0,"usage_completeness":"unavailable",)"
            R"("usage_basis":"provider_reported","attempts":1})");
}

// Every optional field is set, so the expected line fixes the JSON key order. Here the reasoning
// fields come last, whereas usage_event_dict_fields puts them right after tokens_out.
TEST(UsageEventJson, EveryFieldPresentInDeclarationOrder) {
  UsageEvent e = UsageEvent::make("r", "t", "p", "m", Backend::self_hosted)
                     .with_attribution("vk", "sub", "grp")
                     .with_session_id("sess")
                     .with_route("rt");
  e.idempotency_key = "idem";
  e.run_id = "run";
  e.step_id = "step";
  e.parent_id = "parent";
  e.trace_context = "00-abc-def-01";
  // The largest uint64 must print exactly as 18446744073709551615, which rules out passing counts
  // through a double.
  e.tokens_in = std::numeric_limits<std::uint64_t>::max();
  e.tokens_out = 2;
  e.cache_creation_tokens = 3;
  e.cache_read_tokens = 4;
  e.cache_read_observation = kOriginReported;
  e.usage_completeness = UsageCompleteness::partial;
  e.usage_basis = UsageBasis::estimated;
  e.attempts = 3;
  e.outcome = "error";
  e.upstream_request_id = "up";
  e.gpu_seconds = 1.5;
  e.duration_ms = 10;
  e.duration_source = LatencySource::boundary;
  e.time_to_first_token_ms = 5;
  e.time_to_first_token_source = LatencySource::origin;
  // A zero set directly is still written, unlike a zero count from ParsedUsage, which
  // apply_parsed_usage turns into absent.
  e.reasoning_tokens = 0;
  e.reasoning_included = false;
  EXPECT_EQ(line(e),
            R"({"schema_version":"1","request_id":"r","occurred_at":"t","provider":"p","model":"m",)"
            R"("backend":"self_hosted","virtual_key_id":"vk","subject_id":"sub","group_id":"grp","route":"rt",)"
            R"("session_id":"sess","idempotency_key":"idem","run_id":"run","step_id":"step","parent_id":"parent",)"
            R"("trace_context":"00-abc-def-01","tokens_in":18446744073709551615,"tokens_out":2,)"
            R"("cache_creation_tokens":3,"cache_read_tokens":4,)"
            R"("cache_read_observation":{"status":"reported","source":"origin_usage"},)"
            R"("usage_completeness":"partial","usage_basis":"estimated","attempts":3,"outcome":"error",)"
            R"("upstream_request_id":"up","gpu_seconds":1.5,"duration_ms":10,"duration_source":"boundary",)"
            R"("time_to_first_token_ms":5,"time_to_first_token_source":"origin","reasoning_tokens":0,)"
            R"("reasoning_included":false})");
}

// NaN and infinity are not valid JSON numbers, so gpu_seconds is written as null, while the other
// absent fields are omitted.
TEST(UsageEventJson, NonFiniteGpuSecondsIsTheOnlyNull) {
  const double values[] = {std::nan(""), std::numeric_limits<double>::infinity()};
  for (double v : values) {
    UsageEvent e = new_event();
    e.gpu_seconds = v;
    EXPECT_EQ(line(e),
              R"({"schema_version":"1","request_id":"req_1_0","occurred_at":"2024-01-01T00:00:00Z",)"
              R"("provider":"openai","model":"m","backend":"external","tokens_in":0,"tokens_out":0,)"
              R"("cache_creation_tokens":0,"cache_read_tokens":0,"usage_completeness":"unavailable",)"
              R"("usage_basis":"provider_reported","attempts":1,"gpu_seconds":null})");
  }
}

TEST(UsageEventJson, DisallowedObservationAndEscapedTexts) {
  UsageEvent e = UsageEvent::make("r", "t", "p\"q", "m", Backend::external).with_route("a\"b\\c\n\x01");
  e.cache_read_observation = kCallerAbsent;  // set directly, bypassing apply_parsed_usage
  EXPECT_EQ(line(e),
            R"({"schema_version":"1","request_id":"r","occurred_at":"t","provider":"p\"q","model":"m",)"
            R"("backend":"external","route":"a\"b\\c\n\u0001","tokens_in":0,"tokens_out":0,)"
            R"("cache_creation_tokens":0,"cache_read_tokens":0,"usage_completeness":"unavailable",)"
            R"("usage_basis":"provider_reported","attempts":1})");
}

// A nullopt argument clears the field instead of leaving the old value, while an empty string
// stays present, so absence and emptiness remain distinct.
TEST(UsageEventSetters, AbsentArgumentsClearFields) {
  UsageEvent e = new_event().with_attribution("vk", "s", "g").with_session_id("x").with_route("y");
  e = std::move(e).with_attribution(std::nullopt, "s2", std::nullopt).with_session_id(std::nullopt).with_route("");
  EXPECT_EQ(e.virtual_key_id, std::nullopt);
  EXPECT_EQ(e.subject_id, "s2");
  EXPECT_EQ(e.group_id, std::nullopt);
  EXPECT_EQ(e.session_id, std::nullopt);
  EXPECT_EQ(e.route, std::optional<std::string>(""));
}

// A body with no usage still yields completeness final and outcome success, with zero counts and
// an origin observation saying nothing was reported.
TEST(ApplyParsedUsage, BodyWithoutUsage) {
  ParsedUsage parsed;
  parsed.cache_read_observation = kOriginAbsent;
  const UsageEvent e = apply_parsed_usage(new_event(), parsed);
  EXPECT_EQ(line(e),
            R"({"schema_version":"1","request_id":"req_1_0","occurred_at":"2024-01-01T00:00:00Z",)"
            R"("provider":"openai","model":"m","backend":"external","tokens_in":0,"tokens_out":0,)"
            R"("cache_creation_tokens":0,"cache_read_tokens":0,)"
            R"("cache_read_observation":{"status":"absent","source":"origin_usage"},)"
            R"("usage_completeness":"final","usage_basis":"provider_reported","attempts":1,"outcome":"success"})");
}

TEST(ApplyParsedUsage, CountsReasoningAndOriginLatencies) {
  ParsedUsage parsed;
  parsed.tokens_in = 100;
  parsed.tokens_out = 50;
  parsed.cache_creation_tokens = 7;
  parsed.cache_read_tokens = 20;
  parsed.reasoning_tokens = 30;
  parsed.reasoning_included = true;
  parsed.duration_ms = 1200;
  parsed.time_to_first_token_ms = 80;
  const UsageEvent e = apply_parsed_usage(new_event(), parsed);
  EXPECT_EQ(e.tokens_in, 100u);
  EXPECT_EQ(e.tokens_out, 50u);
  EXPECT_EQ(e.cache_creation_tokens, 7u);
  EXPECT_EQ(e.cache_read_tokens, 20u);
  EXPECT_EQ(e.reasoning_tokens, 30u);
  EXPECT_EQ(e.reasoning_included, true);
  EXPECT_EQ(e.duration_ms, 1200u);
  EXPECT_EQ(e.duration_source, LatencySource::origin);
  EXPECT_EQ(e.time_to_first_token_ms, 80u);
  EXPECT_EQ(e.time_to_first_token_source, LatencySource::origin);
  // The parsed observation was left unset, so the event ends with none.
  EXPECT_EQ(e.cache_read_observation, std::nullopt);
}

// A zero reasoning count from ParsedUsage becomes absent, but reasoning_included is copied on its
// own, so the JSON carries the flag without the count.
TEST(ApplyParsedUsage, ZeroReasoningTokensAreAbsentButTheFlagStays) {
  ParsedUsage parsed;
  parsed.reasoning_included = true;
  const UsageEvent e = apply_parsed_usage(new_event(), parsed);
  EXPECT_EQ(e.reasoning_tokens, std::nullopt);
  EXPECT_EQ(e.reasoning_included, true);
  EXPECT_EQ(line(e),
            R"({"schema_version":"1","request_id":"req_1_0","occurred_at":"2024-01-01T00:00:00Z",)"
            R"("provider":"openai","model":"m","backend":"external","tokens_in":0,"tokens_out":0,)"
            R"("cache_creation_tokens":0,"cache_read_tokens":0,"usage_completeness":"final",)"
            R"("usage_basis":"provider_reported","attempts":1,"outcome":"success","reasoning_included":true})");
}

// A caller_supplied observation passed through apply_parsed_usage is discarded, so the dict list
// has no key for it.
TEST(ApplyParsedUsage, DisallowedObservationIsDropped) {
  ParsedUsage parsed;
  parsed.cache_read_observation = kCallerAbsent;
  const UsageEvent e = apply_parsed_usage(new_event(), parsed);
  EXPECT_EQ(e.cache_read_observation, std::nullopt);
  for (const auto& entry : usage_event_dict_fields(e)) EXPECT_NE(entry.key, "cache_read_observation");
}

// With an empty ParsedUsage, values the event already holds survive. Partial completeness is not
// raised to final, outcome and attempts are kept, and boundary latencies are not relabelled
// origin.
TEST(ApplyParsedUsage, KeepsWhatIsAlreadySet) {
  UsageEvent before = new_event();
  before.usage_completeness = UsageCompleteness::partial;
  before.outcome = "error";
  before.attempts = 4;
  before.duration_ms = 900;
  before.duration_source = LatencySource::boundary;
  before.time_to_first_token_ms = 40;
  before.time_to_first_token_source = LatencySource::boundary;
  before.cache_read_observation = kOriginReported;
  const UsageEvent e = apply_parsed_usage(before, ParsedUsage{});
  EXPECT_EQ(e.usage_completeness, UsageCompleteness::partial);
  EXPECT_EQ(e.outcome, "error");
  EXPECT_EQ(e.attempts, 4u);
  EXPECT_EQ(e.duration_ms, 900u);
  EXPECT_EQ(e.duration_source, LatencySource::boundary);
  EXPECT_EQ(e.time_to_first_token_ms, 40u);
  EXPECT_EQ(e.time_to_first_token_source, LatencySource::boundary);
  EXPECT_EQ(e.cache_read_observation, std::nullopt);  // replaced by the parsed (absent) one

  // Zero attempts is treated as unset and raised to one.
  UsageEvent zero_attempts = new_event();
  zero_attempts.attempts = 0;
  EXPECT_EQ(apply_parsed_usage(zero_attempts, ParsedUsage{}).attempts, 1u);
}

std::vector<std::string_view> dict_keys(const UsageEvent& e) {
  std::vector<std::string_view> keys;
  for (const auto& entry : usage_event_dict_fields(e)) keys.push_back(entry.key);
  return keys;
}

// A fresh event lists these 26 keys even though most values are absent. Keys such as
// idempotency_key, trace_context and usage_basis, which the JSON can carry, are not among them.
TEST(UsageEventDictFields, KeysInInsertionOrderAndNoneForAbsent) {
  const UsageEvent e = new_event();
  const std::vector<std::string_view> expected = {
      "schema_version", "request_id", "occurred_at", "provider", "model", "backend",
      "virtual_key_id", "subject_id", "group_id", "route", "session_id", "tokens_in", "tokens_out",
      "reasoning_tokens", "reasoning_included", "cache_creation_tokens", "cache_read_tokens",
      "usage_completeness", "attempts", "outcome", "upstream_request_id", "gpu_seconds", "duration_ms",
      "duration_source", "time_to_first_token_ms", "time_to_first_token_source"};
  EXPECT_EQ(dict_keys(e), expected);
  // Absent optionals are monostate, enums appear as their text names, and counts are uint64
  // values.
  for (const auto& entry : usage_event_dict_fields(e)) {
    if (entry.key == "route" || entry.key == "reasoning_tokens" || entry.key == "outcome") {
      EXPECT_TRUE(std::holds_alternative<std::monostate>(entry.value)) << entry.key;
    }
    if (entry.key == "backend") {
      EXPECT_EQ(std::get<std::string_view>(entry.value), "external");
    }
    if (entry.key == "usage_completeness") {
      EXPECT_EQ(std::get<std::string_view>(entry.value), "unavailable");
    }
    if (entry.key == "attempts") {
      EXPECT_EQ(std::get<std::uint64_t>(entry.value), 1u);
    }
  }
}

TEST(UsageEventDictFields, ValuesOfAFilledEvent) {
  UsageEvent e = new_event().with_route("a\"b\n");
  e.cache_read_observation = kOriginReported;
  e.reasoning_tokens = 9;
  e.reasoning_included = false;
  e.gpu_seconds = std::nan("");
  e.duration_ms = 12;
  e.duration_source = LatencySource::boundary;
  const auto fields = usage_event_dict_fields(e);
  // The present observation grows the list from 26 keys to 27; it lands at index 17, just after
  // cache_read_tokens.
  ASSERT_EQ(fields.size(), 27u);
  const auto at = [&](std::string_view key) -> const UsageEventDictValue& {
    for (const auto& entry : fields) {
      if (entry.key == key) return entry.value;
    }
    ADD_FAILURE() << "no key " << key;
    // This line is reached only after ADD_FAILURE. The size check above guarantees a first entry,
    // so the lambda can still return a reference.
    return fields.begin()->value;
  };
  EXPECT_EQ(dict_keys(e)[17], "cache_read_observation");
  EXPECT_EQ(std::get<CacheReadObservation>(at("cache_read_observation")), kOriginReported);
  EXPECT_EQ(std::get<std::string_view>(at("route")), "a\"b\n");  // unescaped
  EXPECT_EQ(std::get<std::uint64_t>(at("reasoning_tokens")), 9u);
  EXPECT_EQ(std::get<bool>(at("reasoning_included")), false);
  // Unlike the JSON writer, the dict keeps NaN as a double instead of turning it into null.
  EXPECT_TRUE(std::isnan(std::get<double>(at("gpu_seconds"))));
  EXPECT_EQ(std::get<std::uint64_t>(at("duration_ms")), 12u);
  EXPECT_EQ(std::get<std::string_view>(at("duration_source")), "boundary");
  // Only duration_source was set, so the first-token source stays monostate, which shows the two
  // latency sources are independent.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(at("time_to_first_token_source")));
}

}  // namespace
}  // namespace korvel::metering
