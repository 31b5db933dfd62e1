/*
 * Implements the non-template parts of the stream frame: usage-event builders for decoder
 * families, the line-limit error, BodyStart's retention of a body's opening bytes, and
 * BoundaryTiming's stamping. ForwardingStream wraps an inner event stream and stamps every item
 * with BoundaryTiming as it passes. It releases the inner stream when that stream ends, or at the
 * pull after an error item.
 */
#include "korvel/codecs/stream_frame.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <variant>

#include "korvel/codecs/codec_support.h"
#include "korvel/json/document.h"
#include "korvel/runtime/http.h"
#include "korvel/transport/per_call.h"

namespace korvel::codecs {
namespace {

using contract::ChatStreamEventV1;

// Adapts the clock to the MonotonicNow function-pointer type, so a null `now` can fall back to it.
rt::Instant steady_now() { return rt::Clock::now(); }

class ForwardingStream final : public transport::Stream<transport::EventStreamItem> {
 public:
  ForwardingStream(transport::EventStream inner, rt::Instant start, MonotonicNow now)
      : inner_(std::move(inner)), timing_(start, now) {}

  transport::Task<std::optional<transport::EventStreamItem>> next() override {
    if (finished_) co_return std::nullopt;
    // After an error item, the next pull ends the stream without asking the inner stream, so
    // nothing ever follows an error.
    if (error_passed_) {
      finish();
      co_return std::nullopt;
    }
    std::optional<transport::EventStreamItem> item = co_await inner_->next();
    if (!item) {
      // Resetting the inner stream at its end releases it, and whatever it holds, at once instead
      // of when this wrapper is destroyed.
      finish();
      co_return std::nullopt;
    }
    if (!item->ok()) error_passed_ = true;
    // stamp returns early for error items, so they pass through unchanged.
    timing_.stamp(*item);
    co_return item;
  }

  transport::SizeHint size_hint() const override {
    // Once finished, inner_ is null and must not be asked; the remaining count is exactly zero.
    if (finished_) return {0, 0};
    return inner_->size_hint();
  }

 private:
  void finish() {
    finished_ = true;
    inner_.reset();
  }

  transport::EventStream inner_;
  BoundaryTiming timing_;
  bool error_passed_ = false;
  bool finished_ = false;
};

}  // namespace

metering::UsageV2 usage_from_snapshot(const metering::ParsedUsage& snapshot, std::uint32_t attempt) {
  metering::UsageV2 usage = buffered_usage(snapshot);
  usage.attempts = attempt;
  usage.outcome = "success";
  return usage;
}

ChatStreamEventV1 partial_usage_event(const metering::ParsedUsage& snapshot, std::uint32_t attempt) {
  metering::UsageV2 usage = usage_from_snapshot(snapshot, attempt);
  // A running snapshot is not the call's result, so it is marked partial and its "success" outcome
  // is removed.
  usage.completeness = metering::UsageCompleteness::partial;
  usage.outcome.reset();
  return ChatStreamEventV1{ChatStreamEventV1::Usage{.usage = std::move(usage)}};
}

void report_usage_change(std::optional<metering::ParsedUsage>& last_reported, const metering::ParsedUsage& snapshot,
                         std::uint32_t attempt, std::vector<ChatStreamEventV1>& out) {
  // An empty optional never equals a snapshot, so the first snapshot is always reported; an
  // identical repeat is dropped.
  if (snapshot == last_reported) return;
  last_reported = snapshot;
  out.push_back(partial_usage_event(snapshot, attempt));
}

void report_running_usage(std::optional<metering::ParsedUsage>& last_reported, const transport::ObservedChunk& chunk,
                          std::uint32_t attempt, std::vector<ChatStreamEventV1>& out) {
  // A chunk that carries final usage skips the running report and leaves that chunk to the final
  // usage step.
  if (chunk.final_usage || !chunk.latest_usage) return;
  report_usage_change(last_reported, *chunk.latest_usage, attempt, out);
}

transport::ProviderError line_limit_error() {
  std::string message(msg::kLineLimitPrefix);
  message += std::to_string(MAX_UNTERMINATED_LINE_BYTES);
  message += msg::kLineLimitSuffix;
  return transport::ProviderError::transport(std::move(message));
}

void BodyStart::keep(std::string_view bytes) {
  if (payload_read_ || bytes.empty()) return;
  body_seen_ = true;
  // The room left is the limit minus what is kept, clamped at zero. With 65,530 bytes kept and a
  // 10-byte chunk, only 6 bytes are appended; once full, substr(0, 0) appends nothing.
  kept_.append(bytes.substr(0, kBodyStartKeptBytes - std::min(kept_.size(), kBodyStartKeptBytes)));
}

void BodyStart::payload_read() noexcept {
  payload_read_ = true;
  // Swapping with an empty string frees the kept buffer's memory, which clear() would keep.
  std::string().swap(kept_);
}

std::optional<transport::ProviderError> BodyStart::end_error() const {
  // An empty body, or one that yielded a payload, ends without error.
  if (!body_seen_ || payload_read_) return std::nullopt;
  // The kept start may be cut at 64 KiB, so a larger object fails to parse and falls back to the
  // generic decode message below.
  if (auto document = json::Document::read_answer(kept_); document.ok() && document->root().is_object()) {
    return upstream_stream_error(document->root(), http::messages::kDecode);
  }
  return transport::ProviderError::transport(std::string(http::messages::kDecode));
}

// A null `now` falls back to steady_now.
BoundaryTiming::BoundaryTiming(rt::Instant start, MonotonicNow now) : start_(start), now_(now ? now : &steady_now) {}

void BoundaryTiming::stamp(transport::EventStreamItem& item) {
  if (!item.ok()) return;
  ChatStreamEventV1& event = item.value();
  // Only the first event item, of any kind, fixes the time to first token; later items reuse it.
  if (!first_event_ms_) first_event_ms_ = transport::elapsed_millis(start_, now_());
  if (auto* usage_event = std::get_if<ChatStreamEventV1::Usage>(&event.value)) {
    transport::record_duration_ms(usage_event->usage, transport::elapsed_millis(start_, now_()));
    transport::stamp_latency(usage_event->usage.time_to_first_token_ms, usage_event->usage.time_to_first_token_source,
                             *first_event_ms_);
  }
}

transport::EventStream box_forwarding_event_stream(transport::EventStream inner, rt::Instant start, MonotonicNow now) {
  return std::make_unique<ForwardingStream>(std::move(inner), start, now);
}

}  // namespace korvel::codecs
