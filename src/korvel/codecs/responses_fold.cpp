/*
 * Folds the event stream of a Codex call into one buffered response. CodexStreamAggregate receives
 * events one at a time through apply and accumulates id, model, text, refusal, tool calls keyed by
 * stream index, finish reason and usage; finish then moves that state into the response.
 * fold_codex_stream drives it. The event-stream overload wraps its stream in an opening task, and
 * the opening overload awaits pull_into, which pulls items until the end or the first error. Usage
 * blocks replace one another unless unavailable, while cache-read observations merge by
 * precedence.
 */
#include "korvel/codecs/responses_fold.h"

#include <memory>
#include <utility>
#include <variant>

#include "korvel/codecs/responses.h"

namespace korvel::codecs {

using contract::ChatStreamEventV1;
using metering::CacheReadObservation;
using metering::CacheReadSource;
using metering::CacheReadStatus;
using transport::ProviderError;

namespace {

bool is(const CacheReadObservation& o, CacheReadSource source, CacheReadStatus status) {
  return o.source == source && o.status == status;
}

// Observations that replace whatever the fold holds.
bool replaces_any(const CacheReadObservation& o) {
  // The pairs that win over any held value: provider-reported or malformed origin usage, a
  // caller-supplied reading, and an explicit unsupported capability; any other pair, such as
  // origin_usage/absent, never overrides a held value.
  return is(o, CacheReadSource::origin_usage, CacheReadStatus::reported) ||
         is(o, CacheReadSource::origin_usage, CacheReadStatus::malformed) ||
         is(o, CacheReadSource::caller_supplied, CacheReadStatus::reported) ||
         is(o, CacheReadSource::explicit_capability, CacheReadStatus::unsupported);
}

// A later "absent" never hides an earlier reading.
std::optional<CacheReadObservation> merge_observation(std::optional<CacheReadObservation> held,
                                                      const std::optional<CacheReadObservation>& incoming) {
  // A held observation whose source/status pair is not allowed is dropped first, so even a missing
  // incoming observation leaves nothing invalid behind.
  if (held && !metering::is_allowed_cache_read_pair(*held)) held.reset();
  if (!incoming) return held;
  if (replaces_any(*incoming)) return incoming;
  // origin_usage/absent only fills an empty slot; for example, held caller_supplied/reported plus
  // incoming origin_usage/absent keeps the held one.
  if (is(*incoming, CacheReadSource::origin_usage, CacheReadStatus::absent) && !held) return incoming;
  return held;
}

}  // namespace

CodexStreamAggregate::CodexStreamAggregate() {
  usage_.completeness = metering::UsageCompleteness::unavailable;
  usage_.basis = metering::UsageBasis::provider_reported;
  usage_.attempts = 0;
}

void CodexStreamAggregate::merge_usage(metering::UsageV2 usage) {
  // The observation is merged before usage_ may be overwritten, because the assignment below
  // replaces the whole block, observation included; the merged value is written back afterwards.
  std::optional<CacheReadObservation> merged = merge_observation(usage_.cache_read_observation, usage.cache_read_observation);
  // An unavailable block keeps the earlier counts, but it still contributes its cache-read
  // observation through the merge above.
  if (usage.completeness != metering::UsageCompleteness::unavailable) usage_ = std::move(usage);
  usage_.cache_read_observation = merged;
}

std::optional<ProviderError> CodexStreamAggregate::apply(ChatStreamEventV1 event) {
  using E = ChatStreamEventV1;
  return std::visit(
      [this](auto& e) -> std::optional<ProviderError> {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, E::ResponseStart>) {
          id_ = std::move(e.id);
          model_ = std::move(e.model);
        } else if constexpr (std::is_same_v<T, E::TextDelta>) {
          text_ += e.delta;
        } else if constexpr (std::is_same_v<T, E::RefusalDelta>) {
          refusal_ += e.delta;
        } else if constexpr (std::is_same_v<T, E::ToolCallStart>) {
          // A repeated start for the same index replaces the earlier call and discards its
          // accumulated arguments.
          tool_calls_[e.index] = contract::ToolCallV1{.id = std::move(e.id), .name = std::move(e.name), .arguments = {}, .extensions = {}};
        } else if constexpr (std::is_same_v<T, E::ToolCallArgumentsDelta>) {
          // Argument deltas for an index that never started are dropped silently.
          if (auto call = tool_calls_.find(e.index); call != tool_calls_.end()) call->second.arguments += e.delta;
        } else if constexpr (std::is_same_v<T, E::Usage>) {
          merge_usage(std::move(e.usage));
        } else if constexpr (std::is_same_v<T, E::Finish>) {
          // Each finish overwrites the previous one, so the last finish reason wins.
          finish_reason_ = e.reason;
        } else if constexpr (std::is_same_v<T, E::Error>) {
          // The error becomes the fold's result; pull_into stops here, so later events are never
          // applied.
          return ProviderError::transport(std::move(e.error.message));
        }
        // reasoning deltas and tool_call_end add nothing to the response
        return std::nullopt;
      },
      event.value);
}

contract::ChatResponseV1 CodexStreamAggregate::finish() && {
  contract::ChatResponseV1 response;
  response.id = std::move(id_);
  response.model = std::move(model_);
  // Empty text leaves content unset rather than holding an empty message; refusal below is treated
  // the same way.
  if (!text_.empty()) response.output.content = contract::MessageContent{std::move(text_)};
  response.output.tool_calls.reserve(tool_calls_.size());
  // std::map iterates in ascending key order, so calls come out ordered by index whatever their
  // arrival order; for example, starts for 2 then 0 yield 0, 2.
  for (auto& [index, call] : tool_calls_) response.output.tool_calls.push_back(std::move(call));
  if (!refusal_.empty()) response.output.refusal = std::move(refusal_);
  response.finish_reason = finish_reason_;
  response.usage = std::move(usage_);
  json::Object marker;
  marker.set("transport", json::Value(kCodexAggregateTransport));
  // The marker object is nested under the Responses extension key, not set at the top level.
  response.extensions.set(std::string(kResponsesExtensionKey), json::Value(std::move(marker)));
  return response;
}

namespace {

// An opened stream as the task that opens it.
transport::Task<transport::ProviderResult<transport::EventStream>> opened(transport::EventStream events) {
  // Returns the stream unchanged once awaited, so an already-open stream can take the same path as
  // one still being opened.
  co_return events;
}

// Pulls the stream `opening` opens to its end through `aggregate`: the first
// error (opening, item or event) is the result, else nullopt.
transport::Task<std::optional<ProviderError>> pull_into(
    transport::Task<transport::ProviderResult<transport::EventStream>> opening, CodexStreamAggregate& aggregate) {
  transport::ProviderResult<transport::EventStream> events = co_await std::move(opening);
  // A failed opening ends the fold before any event reaches the aggregate.
  if (!events.ok()) co_return std::move(events).error();
  // next() yields no item once the stream is exhausted, which ends the loop normally.
  while (std::optional<transport::EventStreamItem> item = co_await events.value()->next()) {
    if (!item->ok()) co_return std::move(*item).error();
    if (std::optional<ProviderError> error = aggregate.apply(std::move(*item).value())) co_return error;
  }
  co_return std::nullopt;
}

}  // namespace

transport::Task<transport::ProviderResult<contract::ChatResponseV1>> fold_codex_stream(transport::EventStream events) {
  return fold_codex_stream(opened(std::move(events)));
}

// The aggregate is on the heap and the pulling in a coroutine of its own:
// this frame already holds the result's storage.
transport::Task<transport::ProviderResult<contract::ChatResponseV1>> fold_codex_stream(
    transport::Task<transport::ProviderResult<transport::EventStream>> opening) {
  auto aggregate = std::make_unique<CodexStreamAggregate>();
  std::optional<ProviderError> error = co_await pull_into(std::move(opening), *aggregate);
  // The partly filled aggregate is discarded; only the error is returned.
  if (error) co_return fail(std::move(*error));
  co_return std::move(*aggregate).finish();
}

}  // namespace korvel::codecs
