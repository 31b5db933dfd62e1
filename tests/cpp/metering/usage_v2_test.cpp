/*
 * Checks the exact JSON text that the usage block writer produces: the default block's shortest
 * form, every field in its fixed order, when optional members appear, and the text forms of the
 * enums. The `write` helper serializes one block into a fresh buffer, and each test compares the
 * whole string. Any change in field order, key names or omission rules therefore shows as a
 * mismatch rather than passing unnoticed.
 */
#include "korvel/metering/usage_v2.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "korvel/json/writer.h"

namespace korvel::metering {
namespace {

// The expected strings begin at the opening brace, so they hold only if this buffer starts with
// nothing written.
std::string write(const UsageV2& u) {
  std::string out = json::new_document_buffer();
  write_usage_v2_json(out, u);
  return out;
}

// The four counters, completeness, basis and attempts are written even at their defaults (0,
// "unavailable", "provider_reported", 1); every other member is left out when unset.
constexpr const char* kShortest =
    R"({"tokens_in":0,"tokens_out":0,"cache_creation_tokens":0,"cache_read_tokens":0,)"
    R"("completeness":"unavailable","basis":"provider_reported","attempts":1})";

TEST(UsageV2Writer, DefaultBlockIsTheShortestForm) { EXPECT_EQ(write(UsageV2{}), kShortest); }

TEST(UsageV2Writer, EveryFieldInDeclarationOrder) {
  UsageV2 u;
  u.tokens_in = 1;
  u.tokens_out = 2;
  u.cache_creation_tokens = 3;
  // The uint64 maximum here and the uint32 maximum for attempts check that numbers are printed in
  // full, with no sign, exponent or truncation.
  u.cache_read_tokens = 18446744073709551615ULL;
  u.cache_read_observation = CacheReadObservation{CacheReadStatus::reported, CacheReadSource::origin_usage};
  u.audio_input_tokens = 5;
  u.audio_output_tokens = 6;
  // Zero, false and the empty upstream_request_id are still written: an optional member appears
  // because it is set, not because its value is non-zero or non-empty.
  u.reasoning_tokens = 0;
  u.reasoning_included = false;
  u.accepted_prediction_tokens = 8;
  u.rejected_prediction_tokens = 9;
  u.completeness = UsageCompleteness::partial;
  u.basis = UsageBasis::estimated;
  u.attempts = 4294967295U;
  u.outcome = "ok \"quoted\"";
  u.upstream_request_id = "";
  u.duration_ms = 10;
  u.duration_source = LatencySource::origin;
  u.time_to_first_token_ms = 0;
  u.time_to_first_token_source = LatencySource::boundary;
  EXPECT_EQ(write(u),
            R"({"tokens_in":1,"tokens_out":2,"cache_creation_tokens":3,"cache_read_tokens":18446744073709551615,)"
            R"("cache_read_observation":{"status":"reported","source":"origin_usage"},)"
            R"("audio_input_tokens":5,"audio_output_tokens":6,"reasoning_tokens":0,"reasoning_included":false,)"
            R"("accepted_prediction_tokens":8,"rejected_prediction_tokens":9,)"
            R"("completeness":"partial","basis":"estimated","attempts":4294967295,)"
            R"("outcome":"ok \"quoted\"","upstream_request_id":"","duration_ms":10,"duration_source":"origin",)"
            R"("time_to_first_token_ms":0,"time_to_first_token_source":"boundary"})");
}

// Walks status values 0 to 3 against source values 0 to 2. A pair that is_allowed_cache_read_pair
// rejects gives exactly kShortest, as if no observation had been set.
TEST(UsageV2Writer, ObservationOnlyWhenThePairIsAllowed) {
  for (int s = 0; s < 4; ++s) {
    for (int src = 0; src < 3; ++src) {
      const CacheReadObservation o{static_cast<CacheReadStatus>(s), static_cast<CacheReadSource>(src)};
      UsageV2 u;
      u.cache_read_observation = o;
      std::string expected = kShortest;
      if (is_allowed_cache_read_pair(o)) {
        expected = std::string(R"({"tokens_in":0,"tokens_out":0,"cache_creation_tokens":0,"cache_read_tokens":0,)") +
                   R"("cache_read_observation":{"status":")" + std::string(cache_read_status_text(o.status)) +
                   R"(","source":")" + std::string(cache_read_source_text(o.source)) +
                   R"("},"completeness":"unavailable","basis":"provider_reported","attempts":1})";
      }
      EXPECT_EQ(write(u), expected) << s << "/" << src;
    }
  }
}

// duration_ms and its source, and time-to-first-token and its source, each appear independently,
// so a value without its source or a source without its value is written alone.
TEST(UsageV2Writer, LatencyAndItsSourceAreWrittenByTheirOwnPresence) {
  UsageV2 a;
  a.duration_ms = 7;
  EXPECT_EQ(write(a),
            R"({"tokens_in":0,"tokens_out":0,"cache_creation_tokens":0,"cache_read_tokens":0,)"
            R"("completeness":"unavailable","basis":"provider_reported","attempts":1,"duration_ms":7})");
  UsageV2 b;
  b.time_to_first_token_source = LatencySource::origin;
  // attempts 0 and completeness "final" still appear, because these members are always written.
  b.attempts = 0;
  b.completeness = UsageCompleteness::final;
  EXPECT_EQ(write(b),
            R"({"tokens_in":0,"tokens_out":0,"cache_creation_tokens":0,"cache_read_tokens":0,)"
            R"("completeness":"final","basis":"provider_reported","attempts":0,"time_to_first_token_source":"origin"})");
}

// write_entry_usage writes the same text as the standalone writer, as the value of a key inside an
// object the caller has opened and later closes.
TEST(UsageV2Writer, EntryWriterNestsTheBlock) {
  std::string out;
  json::ObjectWriter obj(out);
  json::write_entry_string(obj, "event", "usage");
  write_entry_usage(obj, "usage", UsageV2{});
  obj.close();
  EXPECT_EQ(out, std::string(R"({"event":"usage","usage":)") + kShortest + "}");
}

TEST(UsageEnums, TextValueAndEntryForms) {
  const std::vector<std::pair<UsageCompleteness, const char*>> completeness = {
      {UsageCompleteness::final, "final"},
      {UsageCompleteness::partial, "partial"},
      {UsageCompleteness::unavailable, "unavailable"}};
  for (const auto& [v, text] : completeness) {
    EXPECT_EQ(usage_completeness_text(v), text);
    EXPECT_EQ(usage_completeness_to_value(v), json::Value(text));
  }
  EXPECT_EQ(usage_basis_to_value(UsageBasis::provider_reported), json::Value("provider_reported"));
  EXPECT_EQ(usage_basis_to_value(UsageBasis::estimated), json::Value("estimated"));
  EXPECT_EQ(latency_source_to_value(LatencySource::origin), json::Value("origin"));
  EXPECT_EQ(latency_source_to_value(LatencySource::boundary), json::Value("boundary"));
  EXPECT_EQ(UsageV2{}.completeness, UsageCompleteness::unavailable);
  EXPECT_EQ(UsageV2{}.basis, UsageBasis::provider_reported);

  std::string out;
  json::ObjectWriter obj(out);
  write_entry_usage_completeness(obj, "c", UsageCompleteness::partial);
  write_entry_usage_basis(obj, "b", UsageBasis::estimated);
  write_entry_opt_latency_source(obj, "l", LatencySource::boundary);
  // An empty optional source still writes its key, with null as the value, instead of dropping the
  // key.
  write_entry_opt_latency_source(obj, "n", std::nullopt);
  obj.close();
  EXPECT_EQ(out, R"({"c":"partial","b":"estimated","l":"boundary","n":null})");
}

}  // namespace
}  // namespace korvel::metering
