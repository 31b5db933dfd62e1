/*
 * Records each byte chunk's attempt number and cache-read observation into a cell shared by one
 * call, and reads that cell after every decoder pull to stamp usage events or send an extra usage
 * event first. wrap_event_stream builds the chain endpoint stream → tap → decoder →
 * CacheObservationStream around one cell. Because the decoder pulls its bytes through the tap, the
 * cell already reflects every chunk the decoder consumed when stamp reads it after the decoder's
 * next returns. The wrapper holds at most one result back, to let an extra usage event go out
 * ahead of it.
 */
#include "korvel/transport/cache_observation.h"

#include <stdexcept>
#include <utility>

#include "korvel/transport/messages.h"
#include "korvel/transport/scanners.h"

namespace korvel::transport {

namespace {

// Turns a poisoned lock into the runtime_error whose text the header names, so callers never see a
// failed guard.
PoisonMutex::Guard lock_cell(CacheObservation& cell) {
  auto guard = cell.mu.lock();
  if (!guard.ok()) throw std::runtime_error(std::string(msg::kCacheObservationLock));
  return std::move(guard).value();
}

using contract::ChatStreamEventV1;

}  // namespace

CacheObservation::Snapshot CacheObservation::read() {
  auto guard = lock_cell(*this);
  return state;
}

const ByteStreamItem& record_cache_observation(CacheObservation& cell, const ByteStreamItem& item) {
  if (!item.ok()) return item;
  const ObservedChunk& chunk = item.value();
  auto guard = lock_cell(cell);
  cell.state.attempt = chunk.attempt;
  if (chunk.latest_usage) merge_cache_read_observation(cell.state.observation, chunk.latest_usage->cache_read_observation);
  if (chunk.final_usage) merge_cache_read_observation(cell.state.observation, chunk.final_usage->cache_read_observation);
  merge_cache_read_observation(cell.state.observation, chunk.cache_read_observation);
  return item;
}

Task<std::optional<ByteStreamItem>> CacheReadTapStream::next() {
  auto item = co_await inner_->next();
  // The end of the endpoint stream (nullopt) records nothing and is passed on as it is.
  if (item) record_cache_observation(*cell_, *item);
  co_return item;
}

SizeHint CacheObservationStream::size_hint() const {
  if (held_ || end_held_) return {1, std::nullopt};
  // Once decoder_ has been dropped at the end and nothing is held, the hint is exactly zero items.
  return decoder_ ? decoder_->size_hint() : SizeHint{0, 0};
}

// The coroutine keeps only what must outlive the pull from the decoder: the
// steps before and after it are plain member functions, so the frame stays
// small enough to be recycled per event.
Task<std::optional<EventStreamItem>> CacheObservationStream::next() {
  // A held result or held end is returned before the decoder is pulled again. With the decoder
  // gone and nothing held, take_held keeps returning the end.
  if (held_ || end_held_ || !decoder_) co_return take_held();
  stamp(co_await decoder_->next());
  co_return std::exchange(out_, std::nullopt);
}

std::optional<EventStreamItem> CacheObservationStream::take_held() {
  if (held_) {
    auto out = std::move(held_);
    // Moving from an optional leaves it engaged, so the reset is what keeps the next pull from
    // returning the same result twice.
    held_.reset();
    return out;
  }
  // Clearing end_held_ sends the held end once; later pulls find decoder_ null and get the end
  // again through this same path.
  end_held_ = false;
  return std::nullopt;
}

void CacheObservationStream::stamp(std::optional<EventStreamItem>&& result) {
  const CacheObservation::Snapshot cell = cell_->read();

  if (result && result->ok()) {
    // A usage event is never delayed. It carries the cell's observation when there is one and
    // otherwise its own. last_stamped_ takes whichever went out, so the same observation does not
    // trigger an extra event later.
    if (auto* usage = std::get_if<ChatStreamEventV1::Usage>(&result->value().value)) {
      if (cell.observation) usage->usage.cache_read_observation = cell.observation;
      last_usage_ = usage->usage;
      last_stamped_ = usage->usage.cache_read_observation;
      out_ = std::move(result);
      return;
    }
  }
  // A response_start is never held back behind an extra usage event, so it still goes out first.
  const bool response_start =
      result && result->ok() && std::holds_alternative<ChatStreamEventV1::ResponseStart>(result->value().value);
  // Example: the cell holds observation A, nothing has been stamped yet, and the decoder yields a
  // text event. That event is held, this pull returns a usage event carrying A, and the next pull
  // returns the held text event.
  if (cell.observation && cell.observation != last_stamped_ && !response_start) {
    metering::UsageV2 extra = last_usage_ ? *last_usage_ : metering::UsageV2{};
    extra.cache_read_observation = cell.observation;
    extra.attempts = cell.attempt;
    extra.completeness = metering::UsageCompleteness::unavailable;
    last_stamped_ = cell.observation;
    if (result) {
      held_ = std::move(result);
    } else {
      // At the end, the decoder, last usage and cell are released at once. The end itself goes out
      // on the following pull through take_held.
      end_held_ = true;
      decoder_.reset();
      last_usage_.reset();
      cell_.reset();
    }
    out_.emplace(ChatStreamEventV1{ChatStreamEventV1::Usage{std::move(extra)}});
    return;
  }
  // A plain end with nothing to insert releases the decoder and the cell here, which is what makes
  // decoder_ null mean "ended".
  if (!result) {
    decoder_.reset();
    last_usage_.reset();
    cell_.reset();
  }
  out_ = std::move(result);
}

EventStream wrap_event_stream(ByteStream endpoint_stream, std::string model, StreamDecoderConstructor decoder) {
  auto cell = std::make_shared<CacheObservation>();
  ByteStream tap = std::make_unique<CacheReadTapStream>(std::move(endpoint_stream), cell);
  EventStream events = decoder(std::move(tap), std::move(model));
  return std::make_unique<CacheObservationStream>(std::move(events), std::move(cell));
}

}  // namespace korvel::transport
