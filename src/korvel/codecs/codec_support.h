// Small pieces that every family codec repeats: the refusal of a request a
// family cannot carry, the readers of native JSON fields, the data-URL split,
// the finish-reason table lookup and the usage block of a buffered response.
//
// Pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "korvel/contract/records.h"
#include "korvel/contract/response.h"
#include "korvel/json/document.h"
#include "korvel/json/reader.h"
#include "korvel/json/value.h"
#include "korvel/metering/usage.h"
#include "korvel/metering/usage_v2.h"
#include "korvel/transport/provider_error.h"

namespace korvel::codecs {

// --- request ---------------------------------------------------------------

// The invalid_request error of a request the family cannot encode.
[[gnu::cold]] transport::ProviderError refuse(std::string_view message);

// The invalid_request error of a tool call whose arguments do not parse as
// JSON, for a family that sends them as a JSON value.
[[gnu::cold]] transport::ProviderError tool_arguments_refusal(const contract::ToolCallV1& call,
                                                              const json::ReadError& error);

// `s` as a JSON string, or null when absent.
json::Value string_or_null(const std::optional<std::string>& s);

// What a data URL starts with.
inline constexpr std::string_view kDataUrlPrefix = "data:";

// Splits the text after "data:" of a data URL at its first ";base64," into
// (media type, data), both views into `rest`; nullopt without the separator.
std::optional<std::pair<std::string_view, std::string_view>> split_base64_data_url(std::string_view rest) noexcept;

// Whether request.extensions[extension_key] holds a number above 1 at JSON
// Pointer `count`: the count of answers a request asks of a family that can
// give several (Chat Completions' "n", Gemini's candidate count).
bool asks_several_answers(const contract::ChatRequestV1& request, std::string_view extension_key,
                          std::string_view count);

// --- response --------------------------------------------------------------

// The string at JSON Pointer `pointer` inside `e` (a view into its
// document), or nullopt when absent or not a string.
inline std::optional<std::string_view> string_at(json::Element e, std::string_view pointer) {
  return e.pointer(pointer).as_string();
}

// The low 32 bits of `e`'s non-negative integer "index" member; 0 for
// anything else.
inline std::uint32_t index_member(json::Element e) {
  const auto u = e.get("index").as_u64();
  return u ? static_cast<std::uint32_t>(*u) : 0;
}

// Which of the several answers a chunk may list a stream's events come from.
enum class StreamChoice : std::uint8_t {
  // The first listed, whatever its index: a request for one answer, whose
  // only choice some servers number 1, 2, 3 ... from chunk to chunk.
  first,
  // The first whose "index" reads 0 by index_member, wherever it stands: a
  // request for several, whose chunks interleave them or list them in any
  // order. A chunk without such a choice gives nothing.
  zero,
};

// The element of a chunk's "choices" (or "candidates") array that a stream
// follows; a default Element when there is none. `first` looks up "/0", as
// a stream of one answer always has (an object's member "0" included).
inline json::Element followed_choice(json::Element choices, StreamChoice choice) {
  if (choice == StreamChoice::first) return choices.pointer("/0");
  for (const json::Element c : choices.elements()) {
    if (index_member(c) == 0) return c;
  }
  return {};
}

// The row of a stream step's table of event handlers for the payload's
// "type" member (a missing or non-string type matches no row); nullptr when
// no row names it.
template <class Row, std::size_t N>
const Row* find_event_row(const Row (&table)[N], json::Element payload) {
  const std::string_view type = payload.get("type").as_string().value_or(std::string_view());
  for (const Row& row : table) {
    if (row.type == type) return &row;
  }
  return nullptr;
}

// One row of a family's table of native finish reasons.
using FinishReasonRow = std::pair<std::string_view, contract::FinishReasonV1>;

// The reason of the first row of `table` named `text`; Unknown when none is.
contract::FinishReasonV1 lookup_finish_reason(std::span<const FinishReasonRow> table, std::string_view text) noexcept;

// The usage block that a buffered decoder builds from the counts the
// transport's usage parser read out of the same response body. Counters
// copied; the observation only when it is an allowed pair; reasoning_tokens
// only when not 0; reasoning_included copied; durations copied with source
// origin; completeness final, basis provider_reported, attempts 0, no
// outcome and no upstream request id (the call body sets attempts and
// outcome). Audio and prediction counters stay absent.
metering::UsageV2 buffered_usage(const metering::ParsedUsage& usage);

// The error item that ends a stream on an error an upstream reports inside
// its 2xx answer (an Anthropic "error" event, an Ollama {"error": ...} line,
// a gateway's bare error object, a whole JSON error body): a Transport error
// whose message is "/error/message" when a string, else "error" when a
// string, else the top-level "message" when a string, else `fallback`.
[[gnu::cold]] transport::ProviderError upstream_stream_error(json::Element payload, std::string_view fallback);

// The "error" member of a stream payload when it reports an error: one that
// exists and is not null (false, a number or an array count). Compatible
// servers and proxies write "error": null into ordinary payloads, and the
// official SDKs read it as no error, so a null member reads as absent. A
// default Element when there is none.
inline json::Element reported_error(json::Element payload) {
  const json::Element error = payload.get("error");
  return error.is_null() ? json::Element() : error;
}

// Whether a payload of a stream whose events are tagged by "type" is an
// error object without a tag: a reported_error and no string "type". That
// is what a gateway or proxy in front of the API sends when it fails after
// the 2xx status, and it must end the stream rather than be skipped.
inline bool is_untyped_error_payload(json::Element payload) {
  return reported_error(payload) && !payload.get("type").as_string();
}

}  // namespace korvel::codecs
