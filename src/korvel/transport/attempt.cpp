/*
 * Tracks each physical HTTP attempt of a call and reports it as records on the context's channel.
 * begin_attempt takes the next ordinal from the shared context, builds an AttemptTracker with a
 * hex id and byte-capped texts, and sends the started record. Every finish path builds an
 * AttemptFinished from the response-slot snapshot and the observed usage, then goes through
 * finish_with. Those paths are an error, a success, a release while unfinished, and
 * ObservedAttemptStream meeting a final chunk, an error item or the end. finish_with's
 * mark_finished gate lets a tracker send at most one finished record. Sending never waits; refused
 * records only bump a saturating counter.
 */
#include "korvel/transport/attempt.h"

#include <asio/cancellation_state.hpp>
#include <asio/this_coro.hpp>

#include <chrono>
#include <cstdio>
#include <limits>

#include "korvel/base/log.h"
#include "korvel/base/strings.h"
#include "korvel/transport/messages.h"

namespace korvel::transport {

using metering::ParsedUsage;
using metering::UsageCompleteness;

bool AttemptScope::timed_out_in_chain() const noexcept {
  // Walks up the parent chain, so a timeout marked on any ancestor (for example the caller's root
  // scope) counts for every scope derived from it.
  for (const AttemptScope* s = this; s != nullptr; s = s->parent.get()) {
    if (s->timeout_flag.load(std::memory_order_acquire)) return true;
  }
  return false;
}

AttemptSink make_attempt_sink(std::shared_ptr<AttemptCallContext> context) {
  return AttemptSink{std::move(context), std::make_shared<AttemptScope>()};
}

AttemptSink derive_attempt_sink(const AttemptSink& sink) {
  // The new scope keeps the given sink's scope as its parent, which is how timed_out_in_chain sees
  // marks made on outer scopes.
  return AttemptSink{sink.context, std::make_shared<AttemptScope>(sink.scope)};
}

void AttemptResponseSlot::write(std::uint16_t status, std::optional<std::string> request_id) {
  std::lock_guard lock(mu_);
  // First write wins: a later status and request id are dropped, not merged.
  if (!value_) value_ = Snapshot{status, std::move(request_id)};
}

std::optional<AttemptResponseSlot::Snapshot> AttemptResponseSlot::read() const {
  std::lock_guard lock(mu_);
  return value_;
}

AttemptTracker::AttemptTracker(const AttemptSink& sink, std::string attempt_id, std::string endpoint_name,
                               std::optional<std::string> request_model, std::uint64_t ordinal)
    : attempt_id_(std::move(attempt_id)),
      endpoint_name_(std::move(endpoint_name)),
      request_model_(std::move(request_model)),
      context_(sink.context),
      scope_(sink.scope),
      slot_(std::make_shared<AttemptResponseSlot>()),
      ordinal_(ordinal) {}

AttemptTracker::AttemptTracker(AttemptTracker&& other) noexcept
    : observed_usage_(std::move(other.observed_usage_)),
      attempt_id_(std::move(other.attempt_id_)),
      endpoint_name_(std::move(other.endpoint_name_)),
      request_model_(std::move(other.request_model_)),
      context_(std::move(other.context_)),
      scope_(std::move(other.scope_)),
      slot_(std::move(other.slot_)),
      ordinal_(other.ordinal_),
      finished_(other.finished_) {
  // The source's context_ is now null, so its destructor sends nothing; the set flag also turns
  // any finish call on it into a no-op through mark_finished.
  other.finished_ = true;
}

AttemptTracker::~AttemptTracker() {
  // Only a tracker that still owns a context reports on release; finish_attempt_on_drop itself
  // returns early when already finished.
  if (context_) finish_attempt_on_drop(*this);
}

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one UTF-8 character at `i` (the input is valid UTF-8).
char32_t decode(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  // The lead byte gives the length: 0xF0 and up is four bytes, 0xE0 and up three, otherwise two;
  // continuation bytes are not checked.
  const int n = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : 2;
  // Keeps the payload bits of the lead byte. For "é" (C3 A9), n is 2, the mask is 0x1F and c is
  // 0x03; the loop gives (0x03 << 6) | 0x29 = 0xE9.
  char32_t c = b0 & (0xFF >> (n + 1));
  for (int k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += n;
  return c;
}

// Inverse of decode: 0xE9 is below 0x800, so it becomes C3 A9.
void encode(char32_t c, std::string& out) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Bytes encode will write for c, used to test the limit before appending.
std::size_t utf8_size(char32_t c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }

// "att_", then two lowercase hex digits per call-id byte (32 digits), "_", and the ordinal.
std::string hex_id(const std::array<std::uint8_t, 16>& call_id, std::uint64_t ordinal) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id = "att_";
  for (std::uint8_t b : call_id) {
    id.push_back(kHex[b >> 4]);
    id.push_back(kHex[b & 0xF]);
  }
  id.push_back('_');
  // Most significant nibble first, always 16 digits: ordinal 1 gives "0000000000000001".
  for (int shift = 60; shift >= 0; shift -= 4) id.push_back(kHex[(ordinal >> shift) & 0xF]);
  return id;
}

std::int64_t unix_millis_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before the epoch yields 0 rather than a negative stamp.
  if (since.count() < 0) return 0;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return static_cast<std::int64_t>(ns / 1'000'000);  // below 2^63 for any nanosecond count
}

void count_undelivered(std::atomic<std::uint64_t>& counter) {
  std::uint64_t seen = counter.load(std::memory_order_relaxed);
  // Saturating increment: stops at the maximum instead of wrapping to 0; a failed
  // compare_exchange_weak reloads seen and retries.
  while (seen != std::numeric_limits<std::uint64_t>::max() &&
         !counter.compare_exchange_weak(seen, seen + 1, std::memory_order_relaxed)) {
  }
}

bool visible_ascii(std::string_view value) {
  for (char c : value) {
    const auto b = static_cast<unsigned char>(c);
    // Only TAB and 0x20 to 0x7E pass; an empty value passes.
    if (b != '\t' && (b < 0x20 || b > 0x7E)) return false;
  }
  return true;
}

UsageCompleteness partial_or_unavailable(const AttemptTracker& tracker) {
  // partial once any chunk has set usage on the tracker, unavailable otherwise.
  return tracker.observed_usage() ? UsageCompleteness::partial : UsageCompleteness::unavailable;
}

void finish_with(AttemptTracker& tracker, AttemptFinished finished) {
  // The single gate for finished records: the first caller flips the flag and emits, any later
  // caller emits nothing.
  if (!tracker.mark_finished()) return;
  emit_attempt_record(tracker, std::move(finished));
}

}  // namespace

std::string truncate_to_bytes(std::string_view text, std::size_t limit) {
  std::string lossy;
  // Invalid input is first made lossy; text then views into lossy, which lives until the function
  // returns.
  if (!is_valid_utf8(text)) {
    lossy = utf8_lossy(text);
    text = lossy;
  }
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = decode(text, i);
    // TAB, newline, DEL and the C1 range all become U+FFFD, which costs 3 bytes against the limit.
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) c = kReplacement;
    // Stops at the first character that does not fit and never splits one. With limit 4, "ab€"
    // gives "ab": 2 + 3 > 4.
    if (out.size() + utf8_size(c) > limit) break;
    encode(c, out);
  }
  return out;
}

std::optional<AttemptTracker> begin_attempt(const AttemptSink& sink, std::string_view endpoint_name,
                                            std::optional<std::string_view> model) {
  // One counter for every attempt under the context, so ordinals are unique within the call.
  auto& counter = sink.context->ordinal_counter;
  std::uint64_t seen = counter.load(std::memory_order_relaxed);
  for (;;) {
    // The attempt that moves the counter to kExhausted gets that value as its ordinal; every later
    // call returns nullopt, so seen + 1 never wraps.
    if (seen == AttemptCallContext::kExhausted) return std::nullopt;
    if (counter.compare_exchange_weak(seen, seen + 1, std::memory_order_relaxed)) break;
  }
  // The ordinal is the new counter value: with first_ordinal 0 the first attempt is 1.
  const std::uint64_t ordinal = seen + 1;
  std::optional<std::string> request_model;
  if (model) request_model = truncate_to_bytes(*model, kAttemptTextBytes);
  AttemptTracker tracker(sink, hex_id(sink.context->call_id, ordinal),
                         truncate_to_bytes(endpoint_name, kAttemptEndpointNameBytes), std::move(request_model),
                         ordinal);
  // The started record goes out before returning. Moving the tracker into the optional leaves the
  // local with no context, so its destructor sends nothing.
  emit_attempt_record(tracker, AttemptStarted{});
  return tracker;
}

void log_attempt_ordinal_exhausted() {
  log::emit(log::Level::error, msg::kAttemptLogTarget, msg::kAttemptOrdinalExhausted, {});
}

void record_attempt_response(AttemptResponseSlot& slot, std::uint16_t status, const http::HeaderMap& headers,
                             std::optional<std::string_view> family_header) {
  std::optional<std::string> request_id;
  // Names are tried in order; a present but non-visible value still stops the search and yields no
  // request id.
  std::optional<std::string_view> value = headers.get("x-request-id");
  if (!value) value = headers.get("request-id");
  if (!value && family_header) value = headers.get(*family_header);
  if (value && visible_ascii(*value)) request_id = std::string(*value);
  slot.write(status, std::move(request_id));
}

AttemptResponseSlot::Snapshot attempt_response_snapshot(const AttemptTracker& tracker) {
  // A tracker whose slot was replaced by null, or never written, yields an empty Snapshot.
  auto value = tracker.response_slot() ? tracker.response_slot()->read() : std::nullopt;
  if (!value) return {};
  // The cut to kAttemptTextBytes happens here at read time; the slot stores the full header value.
  if (value->request_id) value->request_id = truncate_to_bytes(*value->request_id, kAttemptTextBytes);
  return std::move(*value);
}

void emit_attempt_record(const AttemptTracker& tracker, AttemptPhase phase) {
  // A moved-from tracker has no context and sends nothing.
  if (!tracker.context_) return;
  AttemptCallContext& context = *tracker.context_;
  // The record copies the tracker's strings; the final 1 is record_marker.
  AttemptRecord record{std::move(phase),   context.call_label,      tracker.attempt_id_, tracker.endpoint_name_,
                       tracker.request_model_, tracker.ordinal_, unix_millis_now(),   1};
  // An empty sender and a refused send are both counted; the record is not retried.
  if (!context.record_sender || !context.record_sender.try_send(std::move(record)).ok()) {
    count_undelivered(context.undelivered_records);
  }
}

namespace {

// What an attempt that ends without a success reports of itself: the usage
// observed so far (partial, or unavailable when none), the answer's status
// and request id when one arrived; the caller sets the outcome.
AttemptFinished unfinished_attempt(AttemptTracker& tracker) {
  auto snapshot = attempt_response_snapshot(tracker);
  AttemptFinished finished;
  finished.observed_usage = tracker.observed_usage();
  finished.answer_status = snapshot.status;
  finished.answer_request_id = std::move(snapshot.request_id);
  finished.usage_state = partial_or_unavailable(tracker);
  return finished;
}

}  // namespace

void finish_attempt_with_error(AttemptTracker& tracker, const ProviderError& error) {
  AttemptFinished finished = unfinished_attempt(tracker);
  // Authentication keeps the slot's status; RateLimited and Upstream override it below.
  switch (error.kind()) {
    case ProviderErrorKind::Authentication: finished.attempt_outcome = AttemptOutcome::http_error; break;
    case ProviderErrorKind::RateLimited:
      finished.attempt_outcome = AttemptOutcome::http_error;
      // 429 regardless of what the slot holds.
      finished.answer_status = 429;
      break;
    case ProviderErrorKind::Upstream:
      finished.attempt_outcome = AttemptOutcome::http_error;
      finished.answer_status = error.status();
      // The error's request id replaces the slot's only when the error carries one.
      if (error.request_id()) finished.answer_request_id = truncate_to_bytes(*error.request_id(), kAttemptTextBytes);
      break;
    case ProviderErrorKind::Timeout: finished.attempt_outcome = AttemptOutcome::timed_out; break;
    case ProviderErrorKind::InvalidRequest:
    case ProviderErrorKind::Transport:
    case ProviderErrorKind::CircuitOpen: finished.attempt_outcome = AttemptOutcome::request_error; break;
  }
  // Goes through finish_with, so an already finished tracker emits nothing.
  finish_with(tracker, std::move(finished));
}

void finish_attempt_success(AttemptTracker& tracker, std::optional<ParsedUsage> usage) {
  auto snapshot = attempt_response_snapshot(tracker);
  AttemptFinished finished;
  // The state is decided before usage is moved into the record.
  finished.usage_state = usage ? UsageCompleteness::final : UsageCompleteness::unavailable;
  finished.observed_usage = std::move(usage);
  finished.answer_status = snapshot.status;
  finished.answer_request_id = std::move(snapshot.request_id);
  finished.attempt_outcome = AttemptOutcome::succeeded;
  finish_with(tracker, std::move(finished));
}

void finish_attempt_on_drop(AttemptTracker& tracker) {
  if (tracker.finished()) return;
  AttemptFinished finished = unfinished_attempt(tracker);
  // A tracker without a scope is reported as cancelled.
  finished.attempt_outcome = tracker.scope_ && tracker.scope_->timed_out_in_chain() ? AttemptOutcome::timed_out
                                                                                     : AttemptOutcome::cancelled;
  finish_with(tracker, std::move(finished));
}

Task<std::optional<ByteStreamItem>> ObservedAttemptStream::next() {
  auto item = co_await inner_->next();
  // End of the inner stream: stream_ended unless a final chunk already finished the tracker.
  if (!item) {
    if (tracker_) {
      if (!tracker_->finished()) {
        auto snapshot = attempt_response_snapshot(*tracker_);
        AttemptFinished finished;
        finished.observed_usage = tracker_->observed_usage();
        finished.answer_status = snapshot.status;
        finished.answer_request_id = std::move(snapshot.request_id);
        finished.usage_state = partial_or_unavailable(*tracker_);
        finished.attempt_outcome = AttemptOutcome::stream_ended;
        finish_with(*tracker_, std::move(finished));
      }
      // The tracker is finished here, so its destructor's drop path sends nothing more.
      tracker_.reset();
    }
    co_return item;
  }
  if (!item->ok()) {
    // A read that failed because this task is being cancelled (the idle
    // limit, or the caller dropping the stream) is no fault of the attempt:
    // the tracker stays, and its release tells a deadline from a drop.
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    // Only a read that failed outside cancellation is charged to the attempt.
    if (tracker_ && state.cancelled() == asio::cancellation_type::none) {
      finish_attempt_with_error(*tracker_, item->error());
      tracker_.reset();
    }
    co_return item;
  }
  if (tracker_) {
    const ObservedChunk& chunk = item->value();
    // Only a chunk that carries usage replaces it, so earlier usage survives chunks without any.
    if (chunk.latest_usage) tracker_->set_observed_usage(chunk.latest_usage);
    // The success record uses final_usage, not latest_usage. The tracker stays after this, and its
    // later release sends nothing because it is finished.
    if (chunk.is_final && !tracker_->finished()) {
      auto snapshot = attempt_response_snapshot(*tracker_);
      AttemptFinished finished;
      finished.observed_usage = chunk.final_usage;
      finished.usage_state = chunk.final_usage ? UsageCompleteness::final : UsageCompleteness::unavailable;
      finished.answer_status = snapshot.status;
      finished.answer_request_id = std::move(snapshot.request_id);
      finished.attempt_outcome = AttemptOutcome::succeeded;
      finish_with(*tracker_, std::move(finished));
    }
  }
  co_return item;
}

}  // namespace korvel::transport
