// Physical-attempt observation: a caller that hands a call an AttemptSink
// sees every HTTP attempt as two AttemptRecord messages on its channel, one
// when the attempt starts and one when it finishes (outcome, HTTP status,
// upstream request id, observed usage).
//
// Nothing in this system creates a sink; embedders do, by building an
// AttemptCallContext around the sending end of a channel of records. The
// resilience wrapper derives one scope per attempt (derive_attempt_sink);
// each family call opens an AttemptTracker (begin_attempt), records the
// answer in its response slot and finishes the tracker, or hands it to an
// ObservedAttemptStream that finishes it with the stream.
//
// Thread safety: the context's counters are atomics; the channel accepts
// records from any thread and sending never waits (a refused record is
// dropped and counted); a response slot is written once under its own lock;
// a scope's timeout flag only goes from clear to set. A tracker belongs to
// one owner at a time.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "korvel/base/thread_annotations.h"
#include "korvel/metering/usage.h"
#include "korvel/metering/usage_v2.h"
#include "korvel/runtime/http.h"
#include "korvel/runtime/sync.h"
#include "korvel/transport/attempt_sink.h"
#include "korvel/transport/provider_error.h"
#include "korvel/transport/provider_interfaces.h"
#include "korvel/transport/stream.h"

namespace korvel::transport {

// Byte limits of the texts a record carries.
inline constexpr std::size_t kAttemptEndpointNameBytes = 96;
inline constexpr std::size_t kAttemptTextBytes = 256;  // model and request id

// The outcome of a finished attempt; the code is the position.
enum class AttemptOutcome : std::uint8_t {
  succeeded = 0,      // a buffered answer was parsed, or a stream delivered its final chunk
  http_error = 1,     // Authentication, RateLimited or Upstream
  request_error = 2,  // InvalidRequest, Transport or CircuitOpen
  timed_out = 3,      // Timeout, or released unfinished after a timeout flag was set
  cancelled = 4,      // released unfinished with no timeout flag set
  stream_ended = 5,   // the stream ended without a final chunk
};

struct AttemptStarted {
  friend bool operator==(const AttemptStarted&, const AttemptStarted&) = default;
};

struct AttemptFinished {
  std::optional<metering::ParsedUsage> observed_usage;
  std::optional<std::string> answer_request_id;  // at most 256 bytes
  std::optional<std::uint16_t> answer_status;
  metering::UsageCompleteness usage_state = metering::UsageCompleteness::unavailable;
  AttemptOutcome attempt_outcome = AttemptOutcome::succeeded;
  friend bool operator==(const AttemptFinished&, const AttemptFinished&) = default;
};

using AttemptPhase = std::variant<AttemptStarted, AttemptFinished>;

// One message on the sink's channel; every field an owned copy.
struct AttemptRecord {
  AttemptPhase phase;
  std::string call_label;
  std::string attempt_id;
  std::string endpoint_name;
  std::optional<std::string> request_model;
  std::uint64_t attempt_ordinal = 0;
  std::int64_t emitted_unix_ms = 0;
  std::uint8_t record_marker = 1;
  friend bool operator==(const AttemptRecord&, const AttemptRecord&) = default;
};

// Shared by every attempt made under one sink.
struct AttemptCallContext {
  // The all-ones ordinal counter means exhausted.
  static constexpr std::uint64_t kExhausted = ~std::uint64_t{0};

  // `first_ordinal` is the counter's start: 0 numbers the attempts from 1.
  AttemptCallContext(rt::Sender<AttemptRecord> sender, std::string label, std::array<std::uint8_t, 16> id,
                     std::uint64_t first_ordinal = 0)
      : record_sender(std::move(sender)), call_label(std::move(label)), call_id(id), ordinal_counter(first_ordinal) {}

  rt::Sender<AttemptRecord> record_sender;
  const std::string call_label;
  const std::array<std::uint8_t, 16> call_id;
  std::atomic<std::uint64_t> ordinal_counter;
  std::atomic<std::uint64_t> undelivered_records{0};  // saturating
};

// One attempt's scope within a chain derived from the caller's.
struct AttemptScope {
  explicit AttemptScope(std::shared_ptr<AttemptScope> parent_scope = nullptr) : parent(std::move(parent_scope)) {}

  // Set by the resilience wrapper just before it abandons an attempt at its
  // deadline or a stream at its idle limit.
  void mark_timed_out() noexcept { timeout_flag.store(true, std::memory_order_release); }
  // Whether this scope or any ancestor has been marked.
  bool timed_out_in_chain() const noexcept;

  const std::shared_ptr<AttemptScope> parent;
  std::atomic<bool> timeout_flag{false};
};

// A sink for a caller-made context, with a fresh root scope.
AttemptSink make_attempt_sink(std::shared_ptr<AttemptCallContext> context);

// A sink sharing the context, with a new scope whose parent is the given
// sink's scope (one per attempt).
AttemptSink derive_attempt_sink(const AttemptSink& sink);

// The HTTP status and request id of one attempt's answer; written once.
class AttemptResponseSlot {
 public:
  struct Snapshot {
    std::optional<std::uint16_t> status;
    std::optional<std::string> request_id;
    friend bool operator==(const Snapshot&, const Snapshot&) = default;
  };
  // Stores the values unless the slot was written before (then drops them).
  void write(std::uint16_t status, std::optional<std::string> request_id);
  // nullopt while unwritten.
  std::optional<Snapshot> read() const;

 private:
  mutable std::mutex mu_;
  std::optional<Snapshot> value_ KORVEL_GUARDED_BY(mu_);
};

// The open record of one physical attempt. Releasing an unfinished tracker
// finishes it (finish_attempt_on_drop). Move-only; a moved-from tracker does
// nothing.
class AttemptTracker {
 public:
  AttemptTracker(AttemptTracker&& other) noexcept;
  AttemptTracker& operator=(AttemptTracker&&) = delete;
  AttemptTracker(const AttemptTracker&) = delete;
  ~AttemptTracker();

  const std::string& attempt_id() const noexcept { return attempt_id_; }
  const std::string& endpoint_name() const noexcept { return endpoint_name_; }
  const std::optional<std::string>& request_model() const noexcept { return request_model_; }
  std::uint64_t attempt_ordinal() const noexcept { return ordinal_; }
  bool finished() const noexcept { return finished_; }
  const std::optional<metering::ParsedUsage>& observed_usage() const noexcept { return observed_usage_; }
  void set_observed_usage(std::optional<metering::ParsedUsage> usage) { observed_usage_ = std::move(usage); }

  // The family call puts its own slot in place of the tracker's.
  const std::shared_ptr<AttemptResponseSlot>& response_slot() const noexcept { return slot_; }
  void set_response_slot(std::shared_ptr<AttemptResponseSlot> slot) { slot_ = std::move(slot); }

  // Sets the finished flag; false when it was already set (the caller then
  // emits nothing).
  bool mark_finished() noexcept { return !std::exchange(finished_, true); }

 private:
  friend std::optional<AttemptTracker> begin_attempt(const AttemptSink&, std::string_view,
                                                     std::optional<std::string_view>);
  friend void emit_attempt_record(const AttemptTracker&, AttemptPhase);
  friend void finish_attempt_on_drop(AttemptTracker&);
  AttemptTracker(const AttemptSink& sink, std::string attempt_id, std::string endpoint_name,
                 std::optional<std::string> request_model, std::uint64_t ordinal);

  std::optional<metering::ParsedUsage> observed_usage_;
  std::string attempt_id_;
  std::string endpoint_name_;
  std::optional<std::string> request_model_;
  std::shared_ptr<AttemptCallContext> context_;  // null when moved from
  std::shared_ptr<AttemptScope> scope_;
  std::shared_ptr<AttemptResponseSlot> slot_;
  std::uint64_t ordinal_ = 0;
  bool finished_ = false;
};

// A copy of `text` in which every C0 control, DEL and C1 control becomes
// U+FFFD (invalid UTF-8 too), cut before the first character that would
// exceed `limit` bytes.
std::string truncate_to_bytes(std::string_view text, std::size_t limit);

// Takes the next ordinal and emits the started record; nullopt (and nothing
// sent) when the context's counter is exhausted. The caller then logs
// log_attempt_ordinal_exhausted() and runs the attempt unobserved. The id is
// "att_" + the call id in hex + "_" + the ordinal as 16 hex digits.
std::optional<AttemptTracker> begin_attempt(const AttemptSink& sink, std::string_view endpoint_name,
                                            std::optional<std::string_view> model);

// The one ERROR event ("physical-attempt ordinal exhausted; observation
// disabled for call", target korvel_providers::attempt).
void log_attempt_ordinal_exhausted();

// Writes the answer's status and request id into the slot (first write
// wins). The request id is the first value of the first header present among
// "x-request-id", "request-id" and `family_header`, kept only when every byte
// is TAB or 0x20-0x7E (otherwise none, without trying later names).
void record_attempt_response(AttemptResponseSlot& slot, std::uint16_t status, const http::HeaderMap& headers,
                             std::optional<std::string_view> family_header = std::nullopt);

// The slot's status and request id (cut to 256 bytes); empty while unwritten.
AttemptResponseSlot::Snapshot attempt_response_snapshot(const AttemptTracker& tracker);

// Stamps the time and sends a record of `phase` without waiting; a refused
// record is dropped and counted in undelivered_records. Does not look at or
// change the finished flag.
void emit_attempt_record(const AttemptTracker& tracker, AttemptPhase phase);

// Finishes the tracker by the error's kind (nothing when already finished).
void finish_attempt_with_error(AttemptTracker& tracker, const ProviderError& error);

// Finishes a buffered attempt whose body was parsed: succeeded, the slot's
// status and request id, `usage` with state final (unavailable when the body
// carried none). Nothing when already finished.
void finish_attempt_success(AttemptTracker& tracker, std::optional<metering::ParsedUsage> usage);

// Finishes an unfinished tracker that is being released: timed_out when a
// scope in its chain was marked, else cancelled.
void finish_attempt_on_drop(AttemptTracker& tracker);

// Passes a family byte stream on unchanged and finishes the tracker with it:
// at the final chunk (succeeded), an error item, the end without a final
// chunk (stream_ended), or when dropped first (finish_attempt_on_drop). An
// error item that comes while the reading task is being cancelled (the idle
// limit, a dropped caller) leaves the tracker to that release.
class ObservedAttemptStream final : public Stream<ByteStreamItem> {
 public:
  ObservedAttemptStream(AttemptTracker tracker, ByteStream inner)
      : tracker_(std::move(tracker)), inner_(std::move(inner)) {}
  Task<std::optional<ByteStreamItem>> next() override;
  SizeHint size_hint() const override { return inner_->size_hint(); }

 private:
  std::optional<AttemptTracker> tracker_;
  ByteStream inner_;
};

}  // namespace korvel::transport
