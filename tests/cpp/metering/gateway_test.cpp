/*
 * Exercises the metering Gateway end to end. Covered areas: virtual key registration, recording a
 * usage event (two clock reads, a per-Gateway sequence, and a charge to a group or key scope),
 * budgets, JSONL sink appends and their logged failures, the parser handle registry, response
 * parsing, usage snapshots, a poisoned lock, and concurrent calls. ManualClock fixes the instants
 * a Gateway reads, so request ids and timestamps can be compared exactly. File-writing tests use a
 * directory named after the process id and the test, and remove it at the end.
 */
#include "korvel/metering/gateway.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "korvel/base/log.h"
#include "korvel/base/poison_mutex.h"
#include "korvel/json/reader.h"
#include "korvel/json/writer.h"
#include "korvel/metering/messages.h"
#include "metering/manual_clock.h"
#include "support/fixtures.h"

namespace korvel::metering {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// 2026-01-01T00:00:00Z
constexpr std::int64_t kNewYear2026 = 1767225600;

using testing::ManualClock;

// Negative unix_seconds give instants before the epoch, used for the request-id-zero cases.
WallInstant at(std::int64_t unix_seconds, std::int64_t nanos = 0) {
  return WallInstant(seconds(unix_seconds)) + nanoseconds(nanos);
}

// Subject and group default to absent. An empty group is a present group, and it is charged to
// "group:".
VirtualKey key(std::string id, std::optional<std::string> subject = std::nullopt,
               std::optional<std::string> group = std::nullopt) {
  VirtualKey k;
  k.id = std::move(id);
  k.subject = std::move(subject);
  k.group = std::move(group);
  return k;
}

ParsedUsage counts(std::uint64_t in, std::uint64_t out) {
  ParsedUsage p;
  p.tokens_in = in;
  p.tokens_out = out;
  return p;
}

// The two trailing members start absent. Tests that need them set session_id and route by name.
MeterCall call(std::string_view vk, std::string_view provider = "openai", std::string_view model = "m") {
  return MeterCall{vk, provider, model, std::nullopt, std::nullopt};
}

// The directory is removed first, so lines left by an earlier run of the same test cannot add to
// the counts.
std::filesystem::path temp_dir() {
  auto dir = std::filesystem::temp_directory_path() /
             ("korvel_gateway_test_" + std::to_string(::getpid()) + "_" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

// A missing file gives an empty vector, because the stream fails and the loop never runs.
std::vector<std::string> read_lines(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The exact text the sink should write for an event. read_lines strips the newline, so none is
// compared.
std::string line_of(const UsageEvent& event) {
  std::string out;
  write_usage_event_json(out, event);
  return out;
}

// The clock sits 0.5 s past the hour. The request id takes whole milliseconds (…600500) and
// sequence 0, and occurred_at trims the fraction to ".5".
TEST(Gateway, RecordsOneEventWithRequestIdAndTimestamp) {
  ManualClock clock(at(kNewYear2026, 500'000'000));
  Gateway gw(std::nullopt, clock);
  ASSERT_TRUE(gw.add_virtual_key(key("vk1", "alice", "platform")).ok());
  MeterCall c = call("vk1", "anthropic", "claude");
  c.session_id = "s1";
  c.route = "chat";
  auto event = gw.record_usage_event(c, counts(10, 5));
  ASSERT_TRUE(event.ok());
  EXPECT_EQ(event->request_id, "req_1767225600500_0");
  EXPECT_EQ(event->occurred_at, "2026-01-01T00:00:00.5Z");
  EXPECT_EQ(event->provider, "anthropic");
  EXPECT_EQ(event->model, "claude");
  EXPECT_EQ(event->virtual_key_id, "vk1");
  EXPECT_EQ(event->subject_id, "alice");
  EXPECT_EQ(event->group_id, "platform");
  EXPECT_EQ(event->session_id, "s1");
  EXPECT_EQ(event->route, "chat");
  EXPECT_EQ(event->tokens_in, 10u);
  EXPECT_EQ(event->tokens_out, 5u);
  EXPECT_EQ(event->usage_completeness, UsageCompleteness::final);
  EXPECT_EQ(event->outcome, "success");
}

// The first read gives …600.999999999 s, so the request id takes 999 ms. The second read adds
// 123'456'701 ns, giving …601.1234567 s for occurred_at. So there are exactly two reads, request
// id first.
TEST(Gateway, RequestIdTakesTheFirstClockReadAndOccurredAtTheSecond) {
  // The first read gives kNewYear2026 + 0.999999999 s, the second 1.1234567 s.
  ManualClock clock(at(kNewYear2026, 999'999'999));
  clock.step_each_read(nanoseconds(123'456'701));
  Gateway gw(std::nullopt, clock);
  ASSERT_TRUE(gw.add_virtual_key(key("vk")).ok());
  auto event = gw.record_usage_event(call("vk"), counts(1, 1));
  ASSERT_TRUE(event.ok());
  EXPECT_EQ(clock.reads(), 2u);
  EXPECT_EQ(event->request_id, "req_1767225600999_0");
  EXPECT_EQ(event->occurred_at, "2026-01-01T00:00:01.1234567Z");
  EXPECT_EQ(gw.events()->at(0), *event);
}

// A failed call consumes no sequence number, so the next two calls get _0 and _1. spent on a scope
// nobody charged returns 0, not an error. The sequence lives in each Gateway, so a second Gateway
// starts from _0 again.
TEST(Gateway, UnknownKeyTakesNoSequenceNumberAndChangesNothing) {
  ManualClock clock(at(kNewYear2026));
  Gateway gw(std::nullopt, clock);
  auto missing = gw.record_usage_event(call("nope"), counts(1, 1));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), (GatewayFailure{GatewayFailureKind::unknown_virtual_key, "unknown virtual key: nope"}));
  ASSERT_TRUE(gw.add_virtual_key(key("vk")).ok());
  EXPECT_EQ(gw.record_usage_event(call("vk"), counts(1, 1))->request_id, "req_1767225600000_0");
  EXPECT_EQ(gw.record_usage_event(call("vk"), counts(1, 1))->request_id, "req_1767225600000_1");
  EXPECT_EQ(gw.events()->size(), 2u);
  EXPECT_EQ(*gw.spent("vk:nope"), 0u);
  // A second Gateway counts from 0 again.
  Gateway other(std::nullopt, clock);
  ASSERT_TRUE(other.add_virtual_key(key("vk")).ok());
  EXPECT_EQ(other.record_usage_event(call("vk"), counts(1, 1))->request_id, "req_1767225600000_0");
}

// Lookup is byte-exact: a different case or a leading space is a different key.
TEST(Gateway, KeysAreExactBytes) {
  Gateway gw(std::nullopt);
  ASSERT_TRUE(gw.add_virtual_key(key("Key")).ok());
  EXPECT_FALSE(gw.record_usage_event(call("key"), counts(1, 1)).ok());
  EXPECT_FALSE(gw.record_usage_event(call(" Key"), counts(1, 1)).ok());
  EXPECT_TRUE(gw.record_usage_event(call("Key"), counts(1, 1)).ok());
}

// A key with a group, even an empty one, charges "group:<group>". A key without a group charges
// "vk:<id>". Here billable is in plus out: 150 goes to group:platform, 10 to vk:b, and 2 to
// "group:".
TEST(Gateway, ChargesTheGroupScopeOrTheKeyScope) {
  Gateway gw(std::nullopt);
  ASSERT_TRUE(gw.add_virtual_key(key("a", std::nullopt, "platform")).ok());
  ASSERT_TRUE(gw.add_virtual_key(key("b")).ok());
  ASSERT_TRUE(gw.add_virtual_key(key("c", std::nullopt, "")).ok());
  ASSERT_TRUE(gw.record_usage_event(call("a"), counts(100, 50)).ok());
  ASSERT_TRUE(gw.record_usage_event(call("b"), counts(7, 3)).ok());
  ASSERT_TRUE(gw.record_usage_event(call("c"), counts(1, 1)).ok());
  EXPECT_EQ(*gw.spent("group:platform"), 150u);
  EXPECT_EQ(*gw.spent("vk:a"), 0u);
  EXPECT_EQ(*gw.spent("vk:b"), 10u);
  EXPECT_EQ(*gw.spent("group:"), 2u);
  EXPECT_EQ(*gw.spent("vk:c"), 0u);
}

struct BillableCase {
  std::uint64_t tokens_out;
  std::optional<bool> reasoning_included;
  std::uint64_t charged;
};

class GatewayBillable : public ::testing::TestWithParam<BillableCase> {};

// Each case uses tokens_in 100, cache_read 20 and reasoning 30. The expected charges add up as 200
// = 100+50+20+30, 170 = 100+50+20 and 160 = 100+10+20+30. So the reasoning tokens are added only
// in the first and last rows.
TEST_P(GatewayBillable, ChargesThePerCallBillableTokens) {
  const BillableCase& c = GetParam();
  Gateway gw(std::nullopt);
  ASSERT_TRUE(gw.add_virtual_key(key("vk")).ok());
  ParsedUsage p = counts(100, c.tokens_out);
  p.cache_read_tokens = 20;
  p.reasoning_tokens = 30;
  p.reasoning_included = c.reasoning_included;
  ASSERT_TRUE(gw.record_usage_event(call("vk"), p).ok());
  EXPECT_EQ(*gw.spent("vk:vk"), c.charged);
}

INSTANTIATE_TEST_SUITE_P(Rows, GatewayBillable,
                         ::testing::Values(BillableCase{50, false, 200}, BillableCase{50, true, 170},
                                           BillableCase{50, std::nullopt, 170},
                                           BillableCase{10, std::nullopt, 160}));

// UINT64_MAX plus 1 stays at UINT64_MAX instead of wrapping.
TEST(Gateway, BillableTokensSaturate) {
  Gateway gw(std::nullopt);
  ASSERT_TRUE(gw.add_virtual_key(key("vk")).ok());
  ASSERT_TRUE(gw.record_usage_event(call("vk"), counts(UINT64_MAX, 1)).ok());
  EXPECT_EQ(*gw.spent("vk:vk"), UINT64_MAX);
}

// With budget 100 and nothing spent, 100 passes and 101 fails. The call that spends 150 still
// succeeds, after which even 0 fails. A scope with no budget accepts any amount. A new budget of
// 1000 keeps the 150 spent, so 850 passes.
TEST(Gateway, BudgetIsCheckedNotEnforced) {
  Gateway gw(std::nullopt);
  ASSERT_TRUE(gw.add_virtual_key(key("vk", std::nullopt, "g")).ok());
  ASSERT_TRUE(gw.set_budget("group:g", 100).ok());
  EXPECT_TRUE(*gw.check_budget("group:g", 100));
  EXPECT_FALSE(*gw.check_budget("group:g", 101));
  ASSERT_TRUE(gw.record_usage_event(call("vk"), counts(100, 50)).ok());
  EXPECT_FALSE(*gw.check_budget("group:g", 0));
  EXPECT_TRUE(*gw.check_budget("group:other", UINT64_MAX));
  // A new budget keeps the spend.
  ASSERT_TRUE(gw.set_budget("group:g", 1000).ok());
  EXPECT_EQ(*gw.spent("group:g"), 150u);
  EXPECT_TRUE(*gw.check_budget("group:g", 850));
}

// An event takes the key's subject and group as they are when it is recorded. Earlier events and
// their charges stay where they were.
TEST(Gateway, ReRegisteringAKeyMovesLaterCallsOnly) {
  Gateway gw(std::nullopt);
  ASSERT_TRUE(gw.add_virtual_key(key("vk", "s", "old")).ok());
  ASSERT_TRUE(gw.record_usage_event(call("vk"), counts(1, 0)).ok());
  ASSERT_TRUE(gw.add_virtual_key(key("vk", std::nullopt, "new")).ok());
  ASSERT_TRUE(gw.record_usage_event(call("vk"), counts(2, 0)).ok());
  auto events = *gw.events();
  EXPECT_EQ(events[0].group_id, "old");
  EXPECT_EQ(events[0].subject_id, "s");
  EXPECT_EQ(events[1].group_id, "new");
  EXPECT_EQ(events[1].subject_id, std::nullopt);
  EXPECT_EQ(*gw.spent("group:old"), 1u);
  EXPECT_EQ(*gw.spent("group:new"), 2u);
}

// Covers empty versus absent texts, a route holding a quote and a newline, an empty key id, a
// clock before the epoch, and a disallowed cache pair. Finally it checks that events() gives back
// exactly what each call returned.
TEST(Gateway, StoredEventsReadBackExactly) {
  ManualClock clock(at(kNewYear2026, 123'456'700));
  Gateway gw(std::nullopt, clock);
  ASSERT_TRUE(gw.add_virtual_key(key("vk", "", "g")).ok());
  ASSERT_TRUE(gw.add_virtual_key(key("")).ok());
  std::vector<UsageEvent> returned;
  ParsedUsage full = counts(3, 4);
  full.cache_creation_tokens = 5;
  full.cache_read_tokens = 6;
  full.reasoning_tokens = 7;
  full.reasoning_included = false;
  full.duration_ms = 8;
  full.time_to_first_token_ms = 9;
  full.cache_read_observation = CacheReadObservation{CacheReadStatus::reported, CacheReadSource::caller_supplied};
  MeterCall c = call("vk", "gemini", "gemini-3-pro");
  c.session_id = "";
  c.route = "r\"\n";
  returned.push_back(*gw.record_usage_event(c, full));
  // At -5 s the request id's time is 0 while the sequence is 1. occurred_at still shows the real
  // pre-epoch instant.
  clock.set(at(-5));  // before the epoch: request id time 0
  ParsedUsage disallowed = counts(0, 0);
  disallowed.cache_read_observation = CacheReadObservation{CacheReadStatus::absent, CacheReadSource::caller_supplied};
  disallowed.reasoning_included = true;
  returned.push_back(*gw.record_usage_event(call(""), disallowed));
  clock.set(at(kNewYear2026));
  returned.push_back(*gw.record_usage_event(call("vk"), ParsedUsage{}));

  EXPECT_EQ(returned[1].request_id, "req_0_1");
  EXPECT_EQ(returned[1].occurred_at, "1969-12-31T23:59:55Z");
  // The disallowed pair is dropped from the recorded event.
  EXPECT_EQ(returned[1].cache_read_observation, std::nullopt);
  EXPECT_EQ(returned[0].subject_id, "");
  EXPECT_EQ(returned[0].session_id, "");
  EXPECT_EQ(returned[2].session_id, std::nullopt);
  EXPECT_EQ(*gw.events(), returned);
}

TEST(Gateway, SinkGetsOneLinePerEvent) {
  const auto dir = temp_dir();
  const auto path = dir / "usage.jsonl";
  Gateway gw(path.string());
  ASSERT_TRUE(gw.add_virtual_key(key("vk")).ok());
  std::vector<UsageEvent> returned;
  for (int i = 0; i < 3; ++i) returned.push_back(*gw.record_usage_event(call("vk"), counts(i, 1)));
  const auto lines = read_lines(path);
  ASSERT_EQ(lines.size(), 3u);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // The sink line must equal the writer's text for the event that was returned, and it must
    // parse as JSON.
    EXPECT_EQ(lines[i], line_of(returned[i]));
    EXPECT_TRUE(json::parse(lines[i]).ok());
  }
  // Deleted between events: the next event creates the file again.
  std::filesystem::remove(path);
  ASSERT_TRUE(gw.record_usage_event(call("vk"), counts(9, 9)).ok());
  EXPECT_EQ(read_lines(path).size(), 1u);
  std::filesystem::remove_all(dir);
}

TEST(Gateway, SinkAppendsToAnExistingFile) {
  const auto dir = temp_dir();
  const auto path = dir / "usage.jsonl";
  { std::ofstream(path) << "earlier\n"; }
  Gateway gw(path.string());
  ASSERT_TRUE(gw.add_virtual_key(key("vk")).ok());
  ASSERT_TRUE(gw.record_usage_event(call("vk"), counts(1, 1)).ok());
  const auto lines = read_lines(path);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "earlier");
  std::filesystem::remove_all(dir);
}

// Only string-valued log fields are kept, in the order they were emitted.
struct CapturedLog {
  std::string target;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;
};

class GatewaySinkFailure : public ::testing::Test {
 protected:
  // TearDown resets the sink to empty, so later tests never call into a destroyed fixture.
  void SetUp() override {
    log::set_log_sink([this](const log::Event& e) {
      std::lock_guard<std::mutex> hold(mu_);
      CapturedLog captured{std::string(e.target), std::string(e.message), {}};
      for (const auto& f : e.fields)
        if (auto* s = std::get_if<std::string>(&f.value)) captured.fields.emplace_back(std::string(f.name), *s);
      logs_.push_back(std::move(captured));
    });
  }
  void TearDown() override { log::set_log_sink({}); }

  // Guards logs_ against log events arriving from several threads.
  std::mutex mu_;
  std::vector<CapturedLog> logs_;
};

// The append fails because the parent directory is missing. The event is still stored and charged,
// and exactly one log names the path and the system error text.
TEST_F(GatewaySinkFailure, AMissingDirectoryLosesTheLineVisiblyButNotTheEvent) {
  const auto dir = temp_dir();
  const std::string path = (dir / "missing" / "usage.jsonl").string();
  Gateway gw(path);
  ASSERT_TRUE(gw.add_virtual_key(key("vk", std::nullopt, "g")).ok());
  ASSERT_TRUE(gw.record_usage_event(call("vk"), counts(4, 6)).ok());
  EXPECT_EQ(gw.events()->size(), 1u);
  EXPECT_EQ(*gw.spent("group:g"), 10u);
  EXPECT_FALSE(std::filesystem::exists(path));
  ASSERT_EQ(logs_.size(), 1u);
  EXPECT_EQ(logs_[0].target, msg::kSinkTarget);
  EXPECT_EQ(logs_[0].message, msg::kSinkAppendFailed);
  ASSERT_EQ(logs_[0].fields.size(), 2u);
  EXPECT_EQ(logs_[0].fields[0], (std::pair<std::string, std::string>{"path", path}));
  EXPECT_EQ(logs_[0].fields[1], (std::pair<std::string, std::string>{"error", "No such file or directory"}));
  std::filesystem::remove_all(dir);
}

// The sink path is set but empty, so every append fails, logging once per event.
TEST_F(GatewaySinkFailure, AnEmptyPathIsSetButNeverWritten) {
  Gateway gw(std::string{});
  ASSERT_TRUE(gw.add_virtual_key(key("vk")).ok());
  ASSERT_TRUE(gw.record_usage_event(call("vk"), counts(1, 1)).ok());
  ASSERT_TRUE(gw.record_usage_event(call("vk"), counts(1, 1)).ok());
  EXPECT_EQ(gw.events()->size(), 2u);
  EXPECT_EQ(logs_.size(), 2u);
}

TEST(Gateway, ParsersAreExactProviderTexts) {
  Gateway gw(std::nullopt);
  int a = 0, b = 0;
  // Static because retain must be a captureless lambda converted to a function pointer, so it
  // cannot capture a local.
  static int retained;
  retained = 0;
  auto retain = +[](HostParserHandle) { ++retained; };
  // Registering returns the previously held handle, which is nullptr the first time.
  EXPECT_EQ(*gw.register_parser("acme", &a), nullptr);
  EXPECT_EQ(*gw.register_parser("acme", &b), &a);  // the replaced handle goes back to the caller
  // A hit calls retain once on the handle before returning it. A miss, here a different case,
  // calls nothing.
  EXPECT_EQ(*gw.find_parser("acme", retain), &b);
  EXPECT_EQ(retained, 1);
  EXPECT_EQ(*gw.find_parser("ACME", retain), nullptr);
  EXPECT_EQ(retained, 1);
  std::vector<HostParserHandle> visited;
  EXPECT_EQ(gw.visit_parsers(
                [](HostParserHandle h, void* out) {
                  static_cast<std::vector<HostParserHandle>*>(out)->push_back(h);
                  return 0;
                },
                &visited),
            0);
  EXPECT_EQ(visited, std::vector<HostParserHandle>{&b});
  // The visitor's nonzero return value comes back from visit_parsers.
  EXPECT_EQ(gw.visit_parsers([](HostParserHandle, void*) { return 7; }, nullptr), 7);
  // take_parsers hands every handle back and empties the registry, so the later lookup misses.
  auto taken = gw.take_parsers();
  EXPECT_EQ(taken, std::vector<HostParserHandle>{&b});
  EXPECT_EQ(*gw.find_parser("acme", retain), nullptr);
}

TEST(ParseResponseUsage, ReadsTheBodyOrReportsTheReaderError) {
  // Reader errors come back as invalid_response_json, with the reader's own text after the prefix
  // "response_json is not valid JSON: ".
  auto ok = parse_response_usage("anthropic", R"({"usage":{"input_tokens":12,"output_tokens":3}})");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->tokens_in, 12u);
  EXPECT_EQ(ok->tokens_out, 3u);
  auto empty = parse_response_usage("openai", "");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error(), (GatewayFailure{GatewayFailureKind::invalid_response_json,
                                           "response_json is not valid JSON: EOF while parsing a value at line 1 "
                                           "column 0"}));
  auto trailing = parse_response_usage("openai", "{} x");
  ASSERT_FALSE(trailing.ok());
  EXPECT_EQ(trailing.error().message, "response_json is not valid JSON: trailing characters at line 1 column 4");
}

// The meter road reads the text and hands the document to the built-in
// parser: it must give exactly what that parser gives on the whole body.
TEST(ParseResponseUsage, EqualsTheFullParseForEveryDialect) {
  // Inline bodies cover duplicate usage keys, deep arrays, a null usage, a top-level array, a
  // top-level string and an empty object. Every .json fixture is added after them.
  std::vector<std::string> bodies = {
      R"({"inputTextTokenCount":11,"results":[{"tokenCount":4},{"tokenCount":5},{}],"x":[[[1]]]})",
      R"({"eval_count":3,"prompt_eval_count":9,"done":true})",
      R"({"usage":{"input_tokens":1},"usage":{"input_tokens":2,"output_tokens":3}})",
      R"({"usageMetadata":{"promptTokenCount":10,"cachedContentTokenCount":4},"candidates":[{"x":"\u00e9"}]})",
      R"({"usage":null,"choices":[]})",
      R"([{"usage":{"prompt_tokens":5}}])",
      R"("text")",
      "{}",
  };
  for (const auto& entry : std::filesystem::recursive_directory_iterator(test::fixture_path(""))) {
    if (entry.path().extension() != ".json") continue;
    bodies.push_back(test::read_file(entry.path()));
  }
  // Eight inline bodies are present, so this check fails if no fixture was found.
  ASSERT_GT(bodies.size(), 12u);
  for (const std::string provider :
       {"openai", "responses", "openai_responses", "anthropic", "gemini", "cohere", "ollama", "bedrock"}) {
    for (const std::string& body : bodies) {
      auto full = json::Document::parse(body);
      ASSERT_TRUE(full.ok()) << body;
      auto got = parse_response_usage(provider, body);
      ASSERT_TRUE(got.ok());
      EXPECT_EQ(*got, parse_builtin_usage(provider, full->root())) << provider << " " << body.substr(0, 80);
    }
  }
}

TEST(ParseResponseUsage, RejectsWhatAFullParseRejectsWithTheSameText) {
  // Each body below is one that a full parse rejects. Most put the fault in a member other than
  // usage, and the error text must still equal the full parse's text.
  const std::string deep = "{\"skipped\":" + std::string(130, '[') + std::string(130, ']') + "}";
  const std::string cases[] = {
      deep,
      R"({"skipped":1e999999})",
      R"({"skipped":[1,2,]})",
      R"({"skipped":"\x"})",
      R"({"usage":{"a":1},})",
      "{\"skipped\":\"a\u0001\"}",
      R"({"usage":{}} {})",
  };
  for (const std::string& body : cases) {
    auto full = json::parse(body);
    ASSERT_FALSE(full.ok()) << body;
    auto got = parse_response_usage("openai", body);
    ASSERT_FALSE(got.ok()) << body;
    EXPECT_EQ(got.error().message, "response_json is not valid JSON: " + full.error().to_string());
  }
}

// Under the group dimension, a key with no group folds into "(none)". The dimension " USER " is
// accepted as written, and a limit of 0 folds every row into "(overflow)". Calls without a cache
// observation count as unknown. An empty Gateway gives "[]".
TEST(GatewaySnapshot, FoldsByDimension) {
  Gateway gw(std::nullopt);
  ASSERT_TRUE(gw.add_virtual_key(key("a", "alice", "g1")).ok());
  ASSERT_TRUE(gw.add_virtual_key(key("b", "bob")).ok());
  ASSERT_TRUE(gw.record_usage_event(call("a"), counts(1, 2)).ok());
  ASSERT_TRUE(gw.record_usage_event(call("b"), counts(10, 20)).ok());
  EXPECT_EQ(*gw.usage_snapshot_json("group", std::nullopt),
            R"j([{"key":"(none)","calls":1,"tokens_in":10,"tokens_out":20,"cache_creation_tokens":0,)j"
            R"j("cache_read_tokens":0,"cache_read_coverage":{"reported":0,"absent":0,"malformed":0,)j"
            R"j("unsupported":0,"unknown":1},"reasoning_tokens":0,"billable_tokens":30},)j"
            R"j({"key":"g1","calls":1,"tokens_in":1,"tokens_out":2,"cache_creation_tokens":0,)j"
            R"j("cache_read_tokens":0,"cache_read_coverage":{"reported":0,"absent":0,"malformed":0,)j"
            R"j("unsupported":0,"unknown":1},"reasoning_tokens":0,"billable_tokens":3}])j");
  EXPECT_EQ(*gw.usage_snapshot_json(" USER ", 0),
            R"j([{"key":"(overflow)","calls":2,"tokens_in":11,"tokens_out":22,"cache_creation_tokens":0,)j"
            R"j("cache_read_tokens":0,"cache_read_coverage":{"reported":0,"absent":0,"malformed":0,)j"
            R"j("unsupported":0,"unknown":2},"reasoning_tokens":0,"billable_tokens":33}])j");
  Gateway empty(std::nullopt);
  EXPECT_EQ(*empty.usage_snapshot_json("total", std::nullopt), "[]");
}

TEST(GatewaySnapshot, UnknownDimensionIsDebugQuoted) {
  Gateway gw(std::nullopt);
  const std::string expected_tail = "; expected one of subject, group, provider, model, key, session, total";
  struct Row {
    std::string_view dimension;
    std::string quoted;
  };
  // Each row pairs raw dimension bytes with the quoted form expected in the message.
  const Row rows[] = {
      {"keys", "\"keys\""},
      {"", "\"\""},
      {std::string_view("a\"b\\c\0d\te\rf\ng", 13), R"("a\"b\\c\0d\te\rf\ng")"},
      {"\x01\x7f", R"("\u{1}\u{7f}")"},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"\xE2\x80\x8B", R"("\u{200b}")"},
      // Separators other than the space, private use, unassigned code points
      // and grapheme extenders are escaped too; other non-ASCII stays raw.
      {"x\xC2\xA0y", R"("x\u{a0}y")"},
      {"\xE3\x80\x80", R"("\u{3000}")"},
      {"\xEE\x80\x80", R"("\u{e000}")"},
      {"\xCD\xB8", R"("\u{378}")"},
      {"a\xCC\x81", R"("a\u{301}")"},
      {"\xE2\x80\x83", R"("\u{2003}")"},
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
  };
  for (const Row& row : rows) {
    auto r = gw.usage_snapshot_json(row.dimension, std::nullopt);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), (GatewayFailure{GatewayFailureKind::unknown_dimension,
                                         "unknown usage dimension " + row.quoted + expected_tail}));
  }
}

// After poisoning, each locked operation fails with kind fault and kPoisonedLockText. The
// dimension is still checked and reported as unknown_dimension.
TEST(Gateway, APoisonedMutexFailsEveryOperationButTheDimensionCheck) {
  Gateway gw(std::nullopt);
  ASSERT_TRUE(gw.add_virtual_key(key("vk")).ok());
  int parser = 0;
  ASSERT_TRUE(gw.register_parser("p", &parser).ok());
  gw.poison_for_testing();
  const GatewayFailure poisoned{GatewayFailureKind::fault, std::string(kPoisonedLockText)};
  EXPECT_EQ(gw.add_virtual_key(key("x")).error(), poisoned);
  EXPECT_EQ(gw.set_budget("s", 1).error(), poisoned);
  EXPECT_EQ(gw.check_budget("s", 1).error(), poisoned);
  EXPECT_EQ(gw.spent("s").error(), poisoned);
  EXPECT_EQ(gw.register_parser("p", &parser).error(), poisoned);
  EXPECT_EQ(gw.find_parser("p", +[](HostParserHandle) {}).error(), poisoned);
  EXPECT_EQ(gw.record_usage_event(call("vk"), counts(1, 1)).error(), poisoned);
  EXPECT_EQ(gw.events().error(), poisoned);
  EXPECT_EQ(gw.usage_snapshot_json("total", std::nullopt).error(), poisoned);
  EXPECT_EQ(gw.usage_snapshot_json("bad", std::nullopt).error().kind, GatewayFailureKind::unknown_dimension);
  // The owner still gets its handles back to release them.
  EXPECT_EQ(gw.take_parsers(), std::vector<HostParserHandle>{&parser});
}

// Eight threads make 300 calls each, with a snapshot every tenth call. No event may be lost. Each
// sequence number must equal the event's position in events(), and the sink lines must follow the
// same order, whole and unmixed. The charge is 2400 × 3.
TEST(Gateway, ConcurrentCallsLoseAndInterleaveNothing) {
  const auto dir = temp_dir();
  const auto path = dir / "usage.jsonl";
  Gateway gw(path.string());
  constexpr int kThreads = 8;
  constexpr int kCalls = 300;
  for (int t = 0; t < kThreads; ++t) ASSERT_TRUE(gw.add_virtual_key(key("k" + std::to_string(t), std::nullopt, "g")).ok());
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&gw, t] {
      const std::string id = "k" + std::to_string(t);
      for (int i = 0; i < kCalls; ++i) {
        if (i % 10 == 0) (void)gw.usage_snapshot_json("key", std::nullopt);
        ASSERT_TRUE(gw.record_usage_event(call(id), counts(1, 2)).ok());
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const auto events = *gw.events();
  ASSERT_EQ(events.size(), std::size_t{kThreads * kCalls});
  const auto lines = read_lines(path);
  ASSERT_EQ(lines.size(), events.size());
  for (std::size_t i = 0; i < events.size(); ++i) {
    // The text after the last underscore of a request id is the sequence.
    EXPECT_EQ(events[i].request_id.substr(events[i].request_id.rfind('_') + 1), std::to_string(i));
    EXPECT_EQ(lines[i], line_of(events[i]));
  }
  EXPECT_EQ(*gw.spent("group:g"), std::uint64_t{kThreads * kCalls * 3});
  std::filesystem::remove_all(dir);
}

// Nanoseconds are cut, not rounded: 123'999'999 gives 123 ms. The largest uint64 sequence is
// printed in full. -1 s plus 999 ms is -1 ms, written as 0.
TEST(FormatRequestId, UsesWholeMillisecondsAndTheSequence) {
  EXPECT_EQ(format_request_id(at(kNewYear2026, 123'999'999), 0), "req_1767225600123_0");
  EXPECT_EQ(format_request_id(at(0), 18446744073709551615ull), "req_0_18446744073709551615");
  EXPECT_EQ(format_request_id(at(-1, 999'000'000), 7), "req_0_7");
}

}  // namespace
}  // namespace korvel::metering
