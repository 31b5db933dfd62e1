// What the contract writers produce, pinned in tests/fixtures/schema/written/
// so that the Python suite can validate the very same bytes against the
// published documents (it has no way to make these records itself yet).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "korvel/contract/provider_descriptors.h"
#include "korvel/contract/provider_error.h"
#include "korvel/contract/response.h"
#include "korvel/contract/stream_event.h"
#include "korvel/metering/usage_v2.h"
#include "support/fixtures.h"

namespace korvel::contract {
namespace {

using metering::CacheReadObservation;
using metering::CacheReadSource;
using metering::CacheReadStatus;
using metering::UsageV2;

// Reading and rewriting both go through this path, so the update mode writes exactly the file the
// comparison reads.
std::filesystem::path fixture_path(const std::string& name) { return test::fixture_path("schema/written/" + name); }

// read_file gives an empty string for an unreadable file. A missing pinned file therefore fails as
// a mismatch that prints the full written text, instead of throwing.
std::string read_fixture(const std::string& name) { return test::read_file(fixture_path(name)); }

// One document per line.
template <class Record, class Writer>
std::string lines(const std::vector<Record>& records, Writer write) {
  // Each writer gets the same `out`, and the newline is pushed after its output, so the writers
  // must append. The result ends with a line feed after every record, and an empty vector gives an
  // empty string.
  std::string out;
  for (const Record& record : records) {
    write(out, record);
    out.push_back('\n');
  }
  return out;
}

// Sets the token counters, the cache-read observation, the reasoning, prediction, completeness and
// basis members, and the timing values with their sources. One record exercises all of them
// together.
UsageV2 full_usage() {
  UsageV2 u;
  u.tokens_in = 1200;
  u.tokens_out = 345;
  u.cache_creation_tokens = 10;
  u.cache_read_tokens = 1024;
  u.cache_read_observation = CacheReadObservation{CacheReadStatus::reported, CacheReadSource::origin_usage};
  u.audio_input_tokens = 1;
  u.audio_output_tokens = 2;
  u.reasoning_tokens = 64;
  u.reasoning_included = true;
  u.accepted_prediction_tokens = 3;
  u.rejected_prediction_tokens = 4;
  u.completeness = metering::UsageCompleteness::final;
  u.basis = metering::UsageBasis::estimated;
  u.attempts = 3;
  u.outcome = "success";
  u.upstream_request_id = "req-up-1";
  u.duration_ms = 812;
  u.duration_source = metering::LatencySource::boundary;
  u.time_to_first_token_ms = 95;
  u.time_to_first_token_source = metering::LatencySource::origin;
  return u;
}

// A default usage pins what the writer emits when nothing is set. The third block pins an
// unsupported cache read declared by an explicit capability, partial completeness, and an attempt
// count of 4294967295, the uint32 maximum.
std::vector<UsageV2> usage_blocks() {
  UsageV2 explicit_unsupported;
  explicit_unsupported.cache_read_observation =
      CacheReadObservation{CacheReadStatus::unsupported, CacheReadSource::explicit_capability};
  explicit_unsupported.completeness = metering::UsageCompleteness::partial;
  explicit_unsupported.attempts = std::numeric_limits<std::uint32_t>::max();
  return {UsageV2{}, full_usage(), explicit_unsupported};
}

// The message holds a quote and a line feed, so the line pins their escaping inside compact
// output. details nests an object under "body".
ProviderErrorV1 full_error() {
  ProviderErrorV1 e{.code = "rate_limited",
                    .message = "slow down \"now\"\n",
                    .retryable = true,
                    .http_status = 429,
                    .provider = "openai",
                    .request_id = "req_9"};
  e.details.set("retry_after_ms", json::Value::from_u64(1500));
  e.details.set("body", json::Value(json::Object{{"error", json::Value("x")}}));
  return e;
}

// Covers an error with only code, message and retryable, the full one, and one with an empty
// message and a status of 65535.
std::vector<ProviderErrorV1> provider_errors() {
  return {ProviderErrorV1{.code = "transport_error", .message = "connection reset", .retryable = true},
          full_error(),
          ProviderErrorV1{.code = "upstream_status", .message = "", .retryable = false, .http_status = 65535}};
}

// Four responses are built. The minimal one sets only the model. The text one has non-ASCII
// content, a refusal, the full usage and two extensions. The tools one has one content part of
// each kind and two tool calls, one with empty arguments and an extra object. The last has an
// empty parts list, which is kept apart from string content and carries the Unknown finish reason.
std::vector<ChatResponseV1> chat_responses() {
  ChatResponseV1 minimal{.model = "m"};
  ChatResponseV1 text{.id = "resp_1",
                      .model = "gpt-5",
                      .output = {.content = MessageContent{"Hello \xE2\x80\x94 world"}, .refusal = "no"},
                      .finish_reason = FinishReasonV1::Stop,
                      .usage = full_usage()};
  text.extensions.set("openai", json::Value(json::Object{{"id", json::Value("resp_1")}}));
  text.extensions.set("reasoning", json::Value("thought"));
  ChatResponseV1 tools{.model = "claude",
                       .output = {.content = MessageContent{MessageContent::Parts{
                                      ContentPart{ContentPart::Text{"see"}},
                                      ContentPart{ContentPart::ImageUrl{"https://example.invalid/a.png", "low"}},
                                      ContentPart{ContentPart::InputAudio{"AAAA", "wav"}},
                                      ContentPart{ContentPart::File{std::nullopt, "ZGF0YQ==", "a.txt"}},
                                  }},
                                  .tool_calls = {ToolCallV1{"call_1", "lookup", "{\"q\":1}", {}},
                                                 ToolCallV1{"call_2", "noop", "",
                                                            json::Object{{"k", json::Value(true)}}}}},
                       .finish_reason = FinishReasonV1::ToolCalls};
  ChatResponseV1 empty_parts{.model = "m", .output = {.content = MessageContent{MessageContent::Parts{}}},
                             .finish_reason = FinishReasonV1::Unknown};
  return {minimal, text, tools, empty_parts};
}

// Each event kind appears at least once. ResponseStart comes with and without an id, and the
// arguments delta uses the uint32 maximum as its index. Usage and Error come both empty and full.
std::vector<ChatStreamEventV1> stream_events() {
  using E = ChatStreamEventV1;
  return {
      {E::ResponseStart{std::nullopt, "m"}},
      {E::ResponseStart{"resp_1", "gpt-5"}},
      {E::TextDelta{"Hel\"lo\n"}},
      {E::ReasoningDelta{"hmm"}},
      {E::RefusalDelta{"no"}},
      {E::ToolCallStart{0, "call_1", "lookup"}},
      {E::ToolCallArgumentsDelta{std::numeric_limits<std::uint32_t>::max(), "{\"q\":"}},
      {E::ToolCallEnd{2}},
      {E::Usage{UsageV2{}}},
      {E::Usage{full_usage()}},
      {E::Finish{FinishReasonV1::ContentFilter}},
      {E::Finish{FinishReasonV1::FunctionCall}},
      {E::Error{ProviderErrorV1{.code = "timeout", .message = "t", .retryable = true}}},
      {E::Error{full_error()}},
  };
}

// The full descriptor nests one fully set model and one with only an id. The host-callback entry
// has an empty base_url.
std::vector<ProviderDescriptorV1> provider_descriptors() {
  ProviderDescriptorV1 minimal{.slug = "ollama",
                               .endpoint_family = EndpointFamilyV1::OllamaChat,
                               .base_url = "http://localhost:11434"};
  ProviderDescriptorV1 full{.slug = "anthropic",
                            .aliases = {"claude"},
                            .endpoint_family = EndpointFamilyV1::AnthropicMessages,
                            .base_url = "https://api.anthropic.com",
                            .capabilities = {.streaming = true, .tools = true, .prompt_cache_usage = true},
                            .models = {ModelDescriptorV1{.id = "claude-sonnet-5",
                                                         .aliases = {"sonnet"},
                                                         .max_input_tokens = 1000000,
                                                         .max_output_tokens = 131072,
                                                         .default_temperature = 1.0,
                                                         .capabilities = {.vision = true},
                                                         .endpoint_url = "https://api.anthropic.com/v1/messages"},
                                       ModelDescriptorV1{.id = "bare"}}};
  full.extensions.set("header_options", json::Value(json::Object{{"anthropic-beta", json::Value("x")}}));
  ProviderDescriptorV1 host{.slug = "byo", .endpoint_family = EndpointFamilyV1::HostCallback, .base_url = ""};
  return {minimal, full, host};
}

// Pairs a pinned file name with the text the writers produced for it.
struct Pinned {
  const char* file;
  std::string written;
};

// Every writer's output is built first and then compared byte for byte with its pinned file. Only
// the presence of KORVEL_UPDATE_FIXTURES is checked, not its value.
TEST(WriterOutputs, MatchThePinnedFixtures) {
  const Pinned pinned[] = {
      {"usage_v2.jsonl", lines(usage_blocks(), metering::write_usage_v2_json)},
      {"provider_error.jsonl", lines(provider_errors(), write_provider_error_json)},
      {"chat_response.jsonl", lines(chat_responses(), write_chat_response_json)},
      {"chat_stream_event.jsonl", lines(stream_events(), write_stream_event_json)},
      {"provider_descriptor.jsonl", lines(provider_descriptors(), write_provider_descriptor_json)},
  };
  // KORVEL_UPDATE_FIXTURES=1 rewrites the pinned files from the writers.
  const bool update = std::getenv("KORVEL_UPDATE_FIXTURES") != nullptr;
  for (const Pinned& p : pinned) {
    // The temporary stream is flushed and closed at the end of this statement, before the read
    // below, so an update run compares against what it just wrote. Binary mode keeps each '\n'
    // unconverted.
    if (update) std::ofstream(fixture_path(p.file), std::ios::binary) << p.written;
    // The failure message carries the full written text, so a new or changed fixture can be
    // checked from the log.
    EXPECT_EQ(read_fixture(p.file), p.written) << "tests/fixtures/schema/written/" << p.file
                                               << " differs from the writers' output:\n"
                                               << p.written;
  }
}

}  // namespace
}  // namespace korvel::contract
