// Joining the byte-level cache-read observation of a streamed call to its
// typed events.
//
// wrap_event_stream puts a tap (CacheReadTapStream) between the endpoint's
// observed byte stream and the family decoder; the tap records every chunk's
// attempt number and cache-read observation in a small cell shared with a
// CacheObservationStream around the decoder's events, which stamps the
// recorded observation on usage events and sends an extra usage event when
// the observation has changed since the last one went out.
//
// The tap and the event stream belong to one call and are pulled by one task;
// they share the cell through shared_ptr, guarded by its mutex, which is held
// only to copy a few bytes in or out, never across a wait, and nests with no
// other lock. A poisoned cell (possible only after an internal fault) is
// itself an internal fault: the operation throws std::runtime_error with the
// text "cache observation lock", which the runtime reports as the task's
// failure.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "korvel/base/poison_mutex.h"
#include "korvel/base/thread_annotations.h"
#include "korvel/metering/cache_read.h"
#include "korvel/metering/usage_v2.h"
#include "korvel/runtime/function.h"
#include "korvel/transport/provider_interfaces.h"
#include "korvel/transport/stream.h"

namespace korvel::transport {

// The shared state of one streamed call.
struct CacheObservation {
  struct Snapshot {
    std::uint32_t attempt = 0;  // attempt number of the latest chunk seen
    std::optional<metering::CacheReadObservation> observation;  // the merged observation
    friend bool operator==(const Snapshot&, const Snapshot&) = default;
  };

  // A copy of the state, taken under the lock.
  Snapshot read();

  PoisonMutex mu;
  Snapshot state KORVEL_GUARDED_BY(mu);
};

// For a chunk: under the cell's lock, sets the attempt number and merges, in
// this order, the observations of latest_usage, final_usage and the chunk's
// own. An error item leaves the cell untouched. The item is returned as it
// came.
const ByteStreamItem& record_cache_observation(CacheObservation& cell, const ByteStreamItem& item);

// Yields exactly the items of the endpoint's stream, recording each.
class CacheReadTapStream final : public Stream<ByteStreamItem> {
 public:
  CacheReadTapStream(ByteStream inner, std::shared_ptr<CacheObservation> cell) noexcept
      : inner_(std::move(inner)), cell_(std::move(cell)) {}
  Task<std::optional<ByteStreamItem>> next() override;
  SizeHint size_hint() const override { return inner_->size_hint(); }

 private:
  ByteStream inner_;
  std::shared_ptr<CacheObservation> cell_;
};

// Around the decoder's events: a usage event gets the cell's observation
// (when the cell holds one) and becomes the last usage; before any other
// result that is not a response_start (an event, an error, or the end), when
// the cell's observation differs from the last one stamped, a usage event
// goes out first: a copy of the last usage (or an empty usage when none went
// out yet) with the cell's observation, the cell's attempt number and
// completeness unavailable.
class CacheObservationStream final : public Stream<EventStreamItem> {
 public:
  CacheObservationStream(EventStream decoder, std::shared_ptr<CacheObservation> cell) noexcept
      : decoder_(std::move(decoder)), cell_(std::move(cell)) {}
  Task<std::optional<EventStreamItem>> next() override;
  SizeHint size_hint() const override;

 private:
  // The held result (or the held end) that goes out now.
  std::optional<EventStreamItem> take_held();
  // Sets out_ to the decoder's `result` as it goes out, or to the extra
  // usage event that goes out in its place while `result` is held.
  void stamp(std::optional<EventStreamItem>&& result);

  EventStream decoder_;  // null once the decoder's stream has ended
  std::shared_ptr<CacheObservation> cell_;
  std::optional<metering::UsageV2> last_usage_;
  std::optional<metering::CacheReadObservation> last_stamped_;
  std::optional<EventStreamItem> held_;  // a result that waits behind an extra usage event
  bool end_held_ = false;                // the end waits behind an extra usage event
  std::optional<EventStreamItem> out_;   // what the pull in progress returns (empty: the end)
};

// A family decoder constructor: the tapped byte stream and the request's
// model in, the decoder's event stream out.
using StreamDecoderConstructor = rt::UniqueFunction<EventStream(ByteStream, std::string)>;

// Creates the call's cell, taps the endpoint's stream, builds the decoder on
// the tap (calling `decoder` once) and returns its events wrapped in a
// CacheObservationStream. Never fails. Dropping the result drops the
// decoder, the tap and the endpoint's stream.
EventStream wrap_event_stream(ByteStream endpoint_stream, std::string model, StreamDecoderConstructor decoder);

}  // namespace korvel::transport
