// The usage-observing response stream: wraps the body of a successful
// streaming attempt, passes every chunk on unchanged as an ObservedChunk, and
// on the side splits the bytes into lines, hands each line that mentions
// usage to the family's scanner, and carries the latest usage snapshot and
// the running cache-read observation on every item. When the body ends it
// adds one end-of-body item. With the end-marker switch on (Chat
// Completions) a "data: [DONE]" line closes observation instead.
//
// UsageObserver is the pure step function (no I/O, no runtime);
// UsageObservingStream drives it from a response body. Both belong to one
// task at a time. Chunks are never copied on the way (only the observer's
// line splitter keeps the bytes it still needs).
#pragma once

#include <optional>
#include <string>

#include "korvel/metering/usage.h"
#include "korvel/transport/linesplit.h"
#include "korvel/transport/provider_interfaces.h"
#include "korvel/transport/scanners.h"
#include "korvel/transport/stream.h"

namespace korvel::transport {

class UsageObserver {
 public:
  UsageObserver(StreamUsageScanner scanner, bool done_sentinel) noexcept
      : scanner_(scanner), done_sentinel_(done_sentinel) {}
  explicit UsageObserver(StreamFamily family) noexcept
      : UsageObserver(stream_usage_scanner(family), stream_done_sentinel(family)) {}

  // One received chunk (possibly empty): the item that passes it on.
  ObservedChunk on_chunk(SharedBytes chunk);
  // The end of the body: the end-of-body item, or nullopt when the
  // "data: [DONE]" item already closed observation.
  std::optional<ObservedChunk> on_end();

  const metering::ParsedUsage& snapshot() const noexcept { return snapshot_; }
  bool usage_recorded() const noexcept { return usage_recorded_; }
  bool done() const noexcept { return done_; }

 private:
  // Runs the lines now complete; true when the [DONE] line was among them.
  bool take_lines();
  ObservedChunk item(SharedBytes bytes, bool closing) const;
  void observe_absent_if_unset() noexcept;

  StreamUsageScanner scanner_;
  bool done_sentinel_;
  LineSplitter splitter_;
  metering::ParsedUsage snapshot_;
  bool usage_recorded_ = false;
  bool done_ = false;
  bool skip_next_line_ = false;
  bool in_data_event_ = false;
};

// Wraps a 2xx response body. Nothing is read before the first next(). A body
// error becomes one Transport item with the HTTP client's text, and the
// stream ends (no end-of-body item). The body is dropped when the stream
// ends.
class UsageObservingStream final : public Stream<ByteStreamItem> {
 public:
  UsageObservingStream(BodySource body, UsageObserver observer) noexcept
      : body_(std::move(body)), observer_(std::move(observer)) {}

  Task<std::optional<ByteStreamItem>> next() override;
  SizeHint size_hint() const override { return body_ ? SizeHint{} : SizeHint{0, 0}; }

  const UsageObserver& observer() const noexcept { return observer_; }

 private:
  BodySource body_;  // null once ended
  UsageObserver observer_;
};

// The family's observing stream around a 2xx body, boxed.
ByteStream observe_usage(BodySource body, StreamFamily family);

}  // namespace korvel::transport
