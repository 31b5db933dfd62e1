// Pulling every item of a stream on a private io_context (no runtime
// threads), for tests, fuzz targets and benchmarks.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <optional>
#include <utility>
#include <vector>

#include "korvel/transport/provider_interfaces.h"

namespace korvel::test {

// Runs `stream` to its end on `ctx`, giving each item to `each`; then asks
// once more and gives back whether the ended stream yielded anything (an
// ended stream must keep ending). `ctx` is restarted, ready for reuse.
template <class Item, class Each>
bool drain_on(asio::io_context& ctx, transport::BoxedStream<Item>& stream, Each each) {
  bool yielded_after_end = false;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        while (std::optional<Item> item = co_await stream->next()) each(*item);
        std::optional<Item> again = co_await stream->next();
        yielded_after_end = again.has_value();
      },
      asio::detached);
  ctx.run();
  ctx.restart();
  return yielded_after_end;
}

// Every item of `stream` (which must not need the runtime's timers). A
// stream that yields again after its end gives no items, so that the
// caller's comparison fails; `*yielded_after_end` says so when given.
template <class Item>
std::vector<Item> drain(transport::BoxedStream<Item> stream, bool* yielded_after_end = nullptr) {
  std::vector<Item> items;
  asio::io_context ctx;
  const bool again = drain_on(ctx, stream, [&](Item& item) { items.push_back(std::move(item)); });
  if (again) items.clear();
  if (yielded_after_end) *yielded_after_end = again;
  return items;
}

}  // namespace korvel::test
