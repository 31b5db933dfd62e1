// The OpenAI Chat Completions codec, the wire form of OpenAI and every
// OpenAI-compatible preset: request encoder with the Kimi K3 rules, buffered
// response decoder with its usage block, and the stream decoder.
//
// chat_completions.cpp holds the encoder and the buffered decoder,
// chat_completions_stream.cpp the stream, in the layout every family shares
// (family_backend.h).
//
// The encoder, the buffered decoder and the payload step are pure functions
// of their arguments (the step of the state it is given): any thread may call
// them at once. Decoders read native JSON through document elements; a native
// value kept in a response is an owning copy whose objects keep their keys in
// ascending byte order, so it is written that way. A stream decoder belongs
// to one stream and is pulled by one task at a time; it holds no lock.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/codecs/codec_support.h"
#include "korvel/codecs/family_backend.h"
#include "korvel/contract/records.h"
#include "korvel/contract/response.h"
#include "korvel/contract/stream_event.h"
#include "korvel/json/document.h"
#include "korvel/json/value.h"
#include "korvel/metering/usage.h"
#include "korvel/metering/usage_v2.h"
#include "korvel/transport/provider_error.h"
#include "korvel/transport/provider_interfaces.h"

namespace korvel::codecs {

// The key of this family's entry in request and response extensions.
inline constexpr std::string_view kOpenAiExtensionKey = "openai";

// --- request -------------------------------------------------------------

// The Kimi K3 rules, run before validation by both Chat Completions call
// bodies: only for provider name exactly "moonshot" and a model starting
// with "kimi-k3". Sets temperature to 1.0, and refuses (InvalidRequest) a
// string extensions["openai"]["reasoning_effort"] other than "low", "high"
// or "max", naming the string. May change `request.temperature`.
transport::ProviderResult<void> apply_kimi_k3_rules(std::string_view provider, contract::ChatRequestV1& request);
// Whether apply_kimi_k3_rules would touch `request` at all.
bool kimi_k3_rules_apply(std::string_view provider, const contract::ChatRequestV1& request);

// The native body: validates the request (InvalidRequest with the
// validator's bare message), starts from a copy of extensions["openai"] when that is an
// object, then sets the typed keys over it. Never writes "stream".
transport::ProviderResult<json::Value> encode_chat_request(const contract::ChatRequestV1& request);

// Element conversions; none fails.
json::Value encode_chat_message(const contract::ChatMessageV1& message);
json::Value encode_chat_content_part(const contract::ContentPart& part);
json::Value encode_chat_tool_call(const contract::ToolCallV1& call);
// One {"type":"function","function":{"name","description"|null,
// "parameters","strict"|null}} per definition, in order.
json::Array encode_chat_tools(std::span<const contract::ToolDefinitionV1> tools);

// --- buffered response ---------------------------------------------------

// Decodes a 2xx body (copied whole under extensions["openai"]; nothing of
// the response refers to the body's document afterwards). `usage` is what the transport's Chat Completions
// parser read from the same body. Fails only when "/choices/0/message" is
// not an object: Transport with kOpenAiNoMessage (never retried). attempts and outcome of the usage
// block are left for the call body.
// With `keep_native` false the native body is not copied into the response.
transport::ProviderResult<contract::ChatResponseV1> decode_chat_response(json::Element body,
                                                                         const metering::ParsedUsage& usage,
                                                                         std::string_view request_model,
                                                                         bool keep_native = true);

// The usage block of a body or stream payload: counters, observation (when
// an allowed pair), reasoning flag and origin durations from `usage`; the
// five detail counters from the value's "usage" member when they are
// non-negative integers; attempts 0, no outcome.
metering::UsageV2 read_chat_usage(json::Element value, const metering::ParsedUsage& usage,
                                  metering::UsageCompleteness completeness);

// A native tool call with string "id" and "/function/name"; arguments are
// "/function/arguments" when a string, else "". nullopt otherwise.
std::optional<contract::ToolCallV1> read_chat_tool_call(json::Element call);

// "stop", "length", "tool_calls", "content_filter", "function_call" map to
// their reasons (exact, case-sensitive); any other text to Unknown.
contract::FinishReasonV1 map_chat_finish_reason(std::string_view reason) noexcept;

// --- stream --------------------------------------------------------------

// What the stream decoder keeps between payloads besides its frame.
//
// A stream carries at most one usage event of final completeness. The
// upstream's usage chunk (a non-null "usage" with "choices" empty, null or
// absent) gives it at once, finish or not; later usage gives no event.
// Counts beside content or a finish (DeepSeek, Moonshot and Groq put the
// call's beside the finish and send no usage chunk; vLLM and SGLang with
// continuous usage statistics and Gemini's compatible endpoint put the
// counts so far in every chunk) are held, each replacing the last, and go
// out when the transport's observation closes
// (close_chat_stream_observation): as the final when the followed choice
// of some payload gave a finish reason, else as partial, for an answer cut
// short, whatever the other choices did.
//
// The events come from one choice of each payload (`choice`): its first
// for a request of one answer, choice 0 for a request of several (see
// asks_several_chat_choices). The usage is the call's, every choice
// counted, as the upstream reports it.
struct ChatStreamState {
  StreamChoice choice = StreamChoice::first;
  bool response_start_sent = false;
  bool usage_settled = false;                   // the last usage event went out: none comes after it
  bool finish_seen = false;                     // the followed choice gave a non-null "finish_reason"
  std::set<std::uint32_t> open_tool_calls;      // started, not yet ended
  std::optional<metering::UsageV2> held_usage;  // counts so far, beside content or a finish
};

// Turns one "data:" payload into events appended to `out`, in stream order.
// `attempt` is the attempt number of the chunk the payload came in. A
// payload with a reported_error is an upstream failure reported in-band
// when it has no "choices", or when the error is an object or a string that
// is not empty (whatever "choices" holds): the returned Transport error
// carries the error item's message (the stream must then end), and only a
// held usage is appended, as a partial usage event, so that the counts
// already reported are not lost. nullopt otherwise.
std::optional<transport::ProviderError> decode_chat_stream_payload(ChatStreamState& state, json::Element payload,
                                                                   std::uint32_t attempt,
                                                                   std::string_view request_model,
                                                                   std::vector<contract::ChatStreamEventV1>& out);

// The step at the chunk that closes the transport's observation (the one
// that carried the "data: [DONE]" line, or the end of the body without
// one), after that chunk's payloads: unless the usage is settled, the held
// usage goes out, else the transport's final `snapshot` (nullptr when it
// recorded no usage) through usage_from_snapshot; as the final when a
// finish reason came, else as a partial usage event without outcome.
// Nothing goes out when there are no counts at all.
void close_chat_stream_observation(ChatStreamState& state, const metering::ParsedUsage* snapshot, std::uint32_t attempt,
                                   std::vector<contract::ChatStreamEventV1>& out);

// The Chat Completions stream decoder over the observed byte stream of one
// call; `request_model` names the response where the payloads do not. Reads
// nothing until pulled. new_chat_stream_decoder follows each payload's first
// choice, whatever its index; new_chat_choice_zero_stream_decoder, for a
// request of several answers, follows choice 0 and no other.
transport::EventStream new_chat_stream_decoder(transport::ByteStream bytes, std::string request_model);
transport::EventStream new_chat_choice_zero_stream_decoder(transport::ByteStream bytes, std::string request_model);

// Whether `request` asks for several answers: extensions["openai"]["n"] is a
// number above 1. Its stream gives choice 0's, and a buffered call the
// body's first choice.
bool asks_several_chat_choices(const contract::ChatRequestV1& request);

// The codec of Chat Completions (its provider id is the configured provider name) in the shared call sequence (family_backend.h).
extern const FamilyCodec kChatCodec;

}  // namespace korvel::codecs
