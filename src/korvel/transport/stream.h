// Pull streams: the shape of every asynchronous sequence in the provider
// path (response byte chunks, observed chunks, chat stream events).
//
// A consumer awaits next() for one item at a time; nothing is produced ahead
// of the pull, so a slow consumer holds the whole chain back (the HTTP body
// pauses its transfer when nobody reads). A stream is owned by one task and
// pulled by one task at a time; it may move between runtime workers between
// pulls. Dropping a stream drops everything it owns (for a response body,
// the HTTP exchange is abandoned).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "korvel/runtime/http.h"
#include "korvel/runtime/runtime.h"

namespace korvel::transport {

using rt::Task;

// Bounds on the number of items still to come.
struct SizeHint {
  std::size_t lower = 0;
  std::optional<std::size_t> upper;  // nullopt: no known upper bound
  friend bool operator==(const SizeHint&, const SizeHint&) = default;
};

template <class Item>
class Stream {
 public:
  using item_type = Item;
  virtual ~Stream() = default;

  // The next item; nullopt at the end, and on every later call. The task
  // suspends while nothing is ready. Must not be called again before the
  // previous call has completed.
  virtual Task<std::optional<Item>> next() = 0;

  // (0, none) unless the stream knows better; (0, 0) once it has ended.
  virtual SizeHint size_hint() const { return {}; }
};

template <class Item>
using BoxedStream = std::unique_ptr<Stream<Item>>;

// A response body as a stream of chunks, each exactly as received, or the
// HTTP client's error (after which the source yields nothing more).
using BodyChunk = http::HttpResult<std::string>;
using BodySource = BoxedStream<BodyChunk>;

// Takes over a response body stream.
BodySource body_source(http::BodyStream body);

// A stream that yields the given items in order (tests, replay, benchmarks).
template <class Item>
class VectorStream final : public Stream<Item> {
 public:
  explicit VectorStream(std::vector<Item> items) : items_(std::move(items)) {}
  Task<std::optional<Item>> next() override {
    if (pos_ == items_.size()) co_return std::nullopt;
    co_return std::move(items_[pos_++]);
  }
  SizeHint size_hint() const override { return {items_.size() - pos_, items_.size() - pos_}; }

 private:
  std::vector<Item> items_;
  std::size_t pos_ = 0;
};

template <class Item>
BoxedStream<Item> vector_stream(std::vector<Item> items) {
  return std::make_unique<VectorStream<Item>>(std::move(items));
}

}  // namespace korvel::transport
