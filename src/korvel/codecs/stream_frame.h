// What every streamed typed call shares: the decoder frame that takes the
// observed response byte stream apart into lines for a family's payload rule,
// the final usage block built from the transport's snapshot, and the
// forwarding stream that stamps boundary timing on the way out.
//
// A decoder or forwarding stream belongs to one stream of one call and is
// pulled by one task at a time (on any runtime worker); it holds no lock.
// Every stream here yields nothing after an error item and ends at every
// pull once it has ended; dropping it drops the inner stream (and with it
// the HTTP exchange).
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "korvel/codecs/messages.h"
#include "korvel/contract/stream_event.h"
#include "korvel/json/document.h"
#include "korvel/metering/usage.h"
#include "korvel/metering/usage_v2.h"
#include "korvel/runtime/runtime.h"
#include "korvel/transport/linesplit.h"
#include "korvel/transport/provider_interfaces.h"

namespace korvel::codecs {

// The most bytes a decoder holds while waiting for a line feed.
inline constexpr std::uint64_t MAX_UNTERMINATED_LINE_BYTES = transport::kMaxUnterminatedLine;

// The final usage block of a stream from the transport's usage snapshot:
// buffered_usage with outcome "success" and `attempt`.
metering::UsageV2 usage_from_snapshot(const metering::ParsedUsage& snapshot, std::uint32_t attempt);

// Whether `event` is a usage event of final completeness.
inline bool is_final_usage(const contract::ChatStreamEventV1& event) noexcept {
  const auto* usage = std::get_if<contract::ChatStreamEventV1::Usage>(&event.value);
  return usage != nullptr && usage->usage.completeness == metering::UsageCompleteness::final;
}

// A running snapshot as a usage event: usage_from_snapshot marked partial,
// without outcome.
contract::ChatStreamEventV1 partial_usage_event(const metering::ParsedUsage& snapshot, std::uint32_t attempt);

// When `snapshot` differs from `last_reported`: appends its
// partial_usage_event and remembers it in `last_reported`.
void report_usage_change(std::optional<metering::ParsedUsage>& last_reported, const metering::ParsedUsage& snapshot,
                         std::uint32_t attempt, std::vector<contract::ChatStreamEventV1>& out);

// The running-usage step of a family that reports running usage, after all
// lines of one chunk: when the chunk has no final snapshot, report_usage_change
// of its running one (if any).
void report_running_usage(std::optional<metering::ParsedUsage>& last_reported, const transport::ObservedChunk& chunk,
                          std::uint32_t attempt, std::vector<contract::ChatStreamEventV1>& out);

// The transport error of a line that outgrew MAX_UNTERMINATED_LINE_BYTES.
transport::ProviderError line_limit_error();

// The most bytes of a body kept while no payload has been read from it.
inline constexpr std::size_t kBodyStartKeptBytes = 64 * 1024;

// The start of a streamed body, kept until its first payload: a 2xx answer
// that is not a stream at all (an HTML page from a captive portal, a JSON
// error object sent whole) has no payload, and must end in an error rather
// than as an empty success. One per stream; no lock.
class BodyStart {
 public:
  // Keeps `bytes` up to kBodyStartKeptBytes in all, until payload_read().
  void keep(std::string_view bytes);
  // A payload was read: nothing is kept from now on.
  void payload_read() noexcept;
  bool payload_seen() const noexcept { return payload_read_; }

  // At a clean end of input: nullopt when the body was empty or a payload
  // was read; else a Transport error whose message, when the kept start is
  // one JSON object, is its "/error/message", else its "error" string, else
  // its "message" string, else "error decoding response body".
  std::optional<transport::ProviderError> end_error() const;

 private:
  std::string kept_;
  bool body_seen_ = false;
  bool payload_read_ = false;
};

// The hooks every family gives the decoder frame. decode_line gets one
// complete line with its LF and appends its events; an error it returns is
// yielded after those events and ends the stream. payload_seen tells whether
// a line so far held a payload (a JSON value where the family carries its
// events).
template <class F>
concept DecoderFamily = requires(F& family, const F& read, std::string_view line, std::uint32_t attempt,
                                 std::vector<contract::ChatStreamEventV1>& out) {
  { family.decode_line(line, attempt, line, out) } -> std::same_as<std::optional<transport::ProviderError>>;
  { read.payload_seen() } -> std::same_as<bool>;
};

// A family's payload step: one payload (an element of a document that lives
// for the call) of the chunk with attempt number `attempt` into events
// appended to `out`, with the family's state; an error it returns ends the
// stream.
template <class State>
using PayloadStep = std::optional<transport::ProviderError> (*)(State& state, json::Element payload,
                                                                std::uint32_t attempt, std::string_view request_model,
                                                                std::vector<contract::ChatStreamEventV1>& out);

// The DecoderFamily of a stream whose payloads are SSE "data:" lines: each
// line through parse_sse_data_document (other lines, "[DONE]" and invalid
// JSON give nothing), each payload through `Step` with the family's state.
// A family with more hooks derives from it.
template <class State, PayloadStep<State> Step>
class SsePayloadFamily {
 public:
  std::optional<transport::ProviderError> decode_line(std::string_view line, std::uint32_t attempt,
                                                      std::string_view request_model,
                                                      std::vector<contract::ChatStreamEventV1>& out) {
    const std::optional<json::Document> payload = transport::parse_sse_data_document(line);
    if (!payload) return std::nullopt;
    payload_seen_ = true;
    return Step(state_, payload->root(), attempt, request_model, out);
  }
  bool payload_seen() const noexcept { return payload_seen_; }

 protected:
  State state_;

 private:
  bool payload_seen_ = false;
};

// A family that reports running usage: chunk_done is called once per
// received chunk, after its lines and the final usage step.
template <class F>
concept ReportsRunningUsage = requires(F& family, const transport::ObservedChunk& chunk, std::uint32_t attempt,
                                       std::vector<contract::ChatStreamEventV1>& out) {
  family.chunk_done(chunk, attempt, out);
};

// A family whose final snapshot is not always the call's counts: the frame
// sends the final usage event only while final_usage_due() is true; a
// family that holds it back reports the snapshot in its chunk_done instead.
template <class F>
concept HoldsFinalUsage = requires(const F& read) {
  { read.final_usage_due() } -> std::same_as<bool>;
};

// A family that sends the final usage event itself: observation_closed is
// called for the chunk that closes the transport's observation (is_final, or
// carrying the final snapshot), after that chunk's lines and in place of the
// frame's final usage step, so the frame never builds one from the snapshot.
template <class F>
concept SendsFinalUsage = requires(F& family, const transport::ObservedChunk& chunk, std::uint32_t attempt,
                                   std::vector<contract::ChatStreamEventV1>& out) {
  family.observation_closed(chunk, attempt, out);
};

// A family that closes a stream of its own at a clean end of input:
// end_of_input is called once after the end pass, never after an error item.
template <class F>
concept ClosesAtEndOfInput = requires(F& family, std::vector<contract::ChatStreamEventV1>& out) {
  family.end_of_input(out);
};

// The decoder frame, over a family's hooks.
//
// The frame: chunks are appended to an LF-only line splitter and every
// complete line is decoded at once; a chunk that carries the final usage
// snapshot yields usage_from_snapshot after its lines unless a usage event
// of final completeness (is_final_usage) has gone out already, from a
// payload or an earlier chunk, or the family holds it back
// (HoldsFinalUsage) or sends it itself (SendsFinalUsage); at the end of
// input a last line without LF is decoded in one end pass. An error item of
// the byte stream is passed on and ends the stream (buffered bytes are
// dropped), and so does line_limit_error() once more than
// MAX_UNTERMINATED_LINE_BYTES wait for a line feed; before either, when the
// family reports no running usage, no final usage event has gone out and a
// SendsFinalUsage family was not yet told the observation closed, the
// running snapshot of the last chunk (usage the upstream already reported
// before the body broke) goes out as partial_usage_event.
// The frame synthesises nothing at the end (no finish, no tool_call_end);
// only a family's end_of_input may. A body that is not empty but held no
// payload ends, after the usage events above, with BodyStart::end_error()
// in place of end_of_input.
//
// The end pass decodes with the attempt number of the last chunk received,
// so usage from a last unterminated line counts the attempts the call made.
// When the input ends with the observer's end-of-body item, the end pass
// runs on that item, before its final usage snapshot is looked at.
template <DecoderFamily Family>
class DecoderFrame final : public transport::Stream<transport::EventStreamItem> {
 public:
  DecoderFrame(transport::ByteStream inner, std::string request_model, Family family = Family())
      : inner_(std::move(inner)), request_model_(std::move(request_model)), family_(std::move(family)) {}

  // The coroutine keeps only what must outlive the pull from the inner
  // stream; the steps around it are plain member functions, so the frame
  // stays small enough to be recycled at every event.
  transport::Task<std::optional<transport::EventStreamItem>> next() override {
    for (;;) {
      if (advance()) co_return take_ready();
      consume(co_await inner_->next());
    }
  }

  transport::SizeHint size_hint() const override {
    if (ended_ && pending_.empty()) return {0, 0};
    return {pending_.size() - pending_head_, std::nullopt};
  }

 private:
  // Runs every step that needs no input: true when the next result (an
  // item, or the end) is ready; false when the inner stream must be pulled.
  bool advance() {
    for (;;) {
      if (!pending_.empty() || ended_) return true;
      if (!input_ended_) return false;
      if (!tail_pending_) {
        if (std::optional<transport::ProviderError> error = body_start_.end_error()) {
          pending_.emplace_back(fail(std::move(*error)));
        } else if constexpr (ClosesAtEndOfInput<Family>) {
          family_.end_of_input(events_);
          flush_events();
        }
        finish();
        continue;
      }
      tail_pending_ = false;
      take_lines(nullptr);
    }
  }

  // The ready result, once advance() said so: the first pending item, else
  // the end.
  std::optional<transport::EventStreamItem> take_ready() {
    if (pending_.empty()) return std::nullopt;
    std::optional<transport::EventStreamItem> item(std::move(pending_[pending_head_++]));
    if (pending_head_ == pending_.size()) {
      pending_.clear();
      pending_head_ = 0;
    }
    return item;
  }

  // One pull's result from the inner stream: a chunk, an error item or the
  // end of input.
  void consume(std::optional<transport::ByteStreamItem>&& item) {
    if (!item) {
      input_ended_ = true;
      if (lines_.unconsumed() != 0) {
        lines_.append("\n");
        tail_pending_ = true;
      }
      return;
    }
    if (!item->ok()) {
      break_off(std::move(*item).error());
      return;
    }
    transport::ObservedChunk& chunk = item->value();
    attempt_ = chunk.attempt;
    if (chunk.latest_usage) latest_usage_ = chunk.latest_usage;
    body_start_.keep(chunk.bytes.view());
    lines_.append(chunk.bytes.view());
    // The observer's end-of-body item ends the input: a last line without
    // LF is decoded now, before the item's final usage snapshot is looked
    // at, so a usage that line carries is not reported a second time.
    if (chunk.is_final && chunk.bytes.empty() && lines_.unconsumed() != 0) lines_.append("\n");
    take_lines(&chunk);
  }

  // The lines of one chunk, then its final and running usage (or of the end
  // pass: no chunk, no snapshot).
  void take_lines(const transport::ObservedChunk* chunk) {
    const metering::ParsedUsage* final_usage = chunk && chunk->final_usage ? &*chunk->final_usage : nullptr;
    while (std::optional<std::string_view> line = lines_.next_line()) {
      std::optional<transport::ProviderError> error = family_.decode_line(*line, attempt_, request_model_, events_);
      flush_events();
      if (!body_start_.payload_seen() && family_.payload_seen()) body_start_.payload_read();
      if (error) {
        pending_.emplace_back(fail(std::move(*error)));
        finish();
        return;
      }
    }
    if (lines_.over_limit()) {
      break_off(line_limit_error());
      return;
    }
    if constexpr (SendsFinalUsage<Family>) {
      if (chunk != nullptr && (chunk->is_final || chunk->final_usage)) {
        family_.observation_closed(*chunk, attempt_, events_);
        flush_events();
        usage_settled_ = true;
      }
    } else if (final_usage != nullptr && !usage_settled_ && final_usage_due()) {
      pending_.emplace_back(contract::ChatStreamEventV1{
          contract::ChatStreamEventV1::Usage{.usage = usage_from_snapshot(*final_usage, attempt_)}});
      usage_settled_ = true;
    }
    if constexpr (ReportsRunningUsage<Family>) {
      if (chunk != nullptr) {
        family_.chunk_done(*chunk, attempt_, events_);
        flush_events();
      }
    }
  }

  // Ends the stream on a transport failure (a failed body, or a line over
  // the limit): unless the family reports running usage or the usage is
  // settled, the last running snapshot goes out first as
  // partial_usage_event.
  void break_off(transport::ProviderError error) {
    if constexpr (!ReportsRunningUsage<Family>) {
      if (latest_usage_ && !usage_settled_) pending_.emplace_back(partial_usage_event(*latest_usage_, attempt_));
    }
    pending_.emplace_back(fail(std::move(error)));
    finish();
  }

  bool final_usage_due() const {
    if constexpr (HoldsFinalUsage<Family>) {
      return family_.final_usage_due();
    } else {
      return true;
    }
  }

  // Moves the family's events out, noting a usage event of final
  // completeness among them.
  void flush_events() {
    for (contract::ChatStreamEventV1& event : events_) {
      if (is_final_usage(event)) usage_settled_ = true;
      pending_.emplace_back(std::move(event));
    }
    events_.clear();
  }

  void finish() {
    ended_ = true;
    inner_.reset();
    lines_.clear();
  }

  transport::ByteStream inner_;
  std::string request_model_;
  Family family_;
  transport::LineSplitter lines_{MAX_UNTERMINATED_LINE_BYTES};
  BodyStart body_start_;
  // The items still to yield are pending_[pending_head_..]; the vector is
  // emptied (keeping its capacity) once all are taken, so queueing an item
  // allocates nothing once the stream has seen its largest chunk.
  std::vector<transport::EventStreamItem> pending_;
  std::size_t pending_head_ = 0;
  std::vector<contract::ChatStreamEventV1> events_;
  std::optional<metering::ParsedUsage> latest_usage_;  // the last running snapshot received
  std::uint32_t attempt_ = 1;
  // A usage event of final completeness went out, or a family that sends
  // the final usage itself was told the observation closed: the frame
  // sends no usage event after it.
  bool usage_settled_ = false;
  bool input_ended_ = false;
  bool tail_pending_ = false;
  bool ended_ = false;
};

// A family's stream decoder: the frame over `bytes` with `family` (a new
// Family unless the family is built with settings of its call).
template <DecoderFamily Family>
transport::EventStream new_decoder_frame(transport::ByteStream bytes, std::string request_model,
                                         Family family = Family()) {
  return std::make_unique<DecoderFrame<Family>>(std::move(bytes), std::move(request_model), std::move(family));
}

// The forwarding stream: re-yields `inner`'s items and stamps boundary
// timing. The first event (of any kind) fixes the time to first token; each
// usage event gets an absent duration measured now (source boundary) or
// source origin on a present one without a source, and an absent time to
// first token set to the first event's (source boundary) or source origin on
// a present one without a source. Error items pass unchanged and end it.
// `start` is the instant taken just before the backend's stream operation
// was called. Polls nothing until pulled. `now` reads the monotonic clock
// (tests pass their own; nullptr is rt::Clock::now).
using MonotonicNow = rt::Instant (*)();
transport::EventStream box_forwarding_event_stream(transport::EventStream inner, rt::Instant start,
                                                   MonotonicNow now = nullptr);

// The forwarding stream's stamping step, for a consumer that pulls the
// events itself and so saves a stream level (and its frame) per event:
// stamp() each item as it arrives, in order, and stop after an error item
// or the end. One per stream; no lock.
class BoundaryTiming {
 public:
  explicit BoundaryTiming(rt::Instant start, MonotonicNow now = nullptr);
  // Stamps an event item as the forwarding stream does; an error item
  // passes unchanged.
  void stamp(transport::EventStreamItem& item);

 private:
  rt::Instant start_;
  MonotonicNow now_;
  std::optional<std::uint64_t> first_event_ms_;
};

}  // namespace korvel::codecs
