// CodexStreamAggregate: the fold that turns the event stream of a ChatGPT
// Codex call into one response (the Codex endpoint answers streamed calls
// only, so its buffered calls are served this way).
//
// One aggregate per call, owned by the call's task; never shared, no lock.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "korvel/contract/response.h"
#include "korvel/contract/stream_event.h"
#include "korvel/metering/usage_v2.h"
#include "korvel/transport/provider_error.h"
#include "korvel/transport/provider_interfaces.h"

namespace korvel::codecs {

// The marker extension of a folded Codex response.
inline constexpr std::string_view kCodexAggregateTransport = "chatgpt_codex_stream_aggregate";

// Token counters 0, attempts 0, completeness unavailable until a usage
// event says otherwise.
class CodexStreamAggregate {
 public:
  CodexStreamAggregate();

  // Folds one event in stream order. An error event ends the fold with a
  // Transport error carrying the event's message (the caller stops there).
  std::optional<transport::ProviderError> apply(contract::ChatStreamEventV1 event);

  // The response at the end of the stream: the id and model of the last
  // response_start, the text and refusal when not empty, tool calls in
  // ascending index order, the last finish reason (absent without one), the
  // merged usage, and extensions {"openai_responses":{"transport":
  // "chatgpt_codex_stream_aggregate"}}.
  contract::ChatResponseV1 finish() &&;

  const metering::UsageV2& usage() const noexcept { return usage_; }

 private:
  void merge_usage(metering::UsageV2 usage);

  std::optional<std::string> id_;
  std::string model_;
  std::string text_;
  std::string refusal_;
  std::map<std::uint32_t, contract::ToolCallV1> tool_calls_;
  metering::UsageV2 usage_;
  std::optional<contract::FinishReasonV1> finish_reason_;
};

// Pulls `events` to their end through one aggregate and returns its
// response; the first error item (or error event) is the result instead,
// and the rest of the stream is dropped unread.
transport::Task<transport::ProviderResult<contract::ChatResponseV1>> fold_codex_stream(transport::EventStream events);
// The same for the stream `opening` opens; the error that kept it from
// opening is the result instead.
transport::Task<transport::ProviderResult<contract::ChatResponseV1>> fold_codex_stream(
    transport::Task<transport::ProviderResult<transport::EventStream>> opening);

}  // namespace korvel::codecs
