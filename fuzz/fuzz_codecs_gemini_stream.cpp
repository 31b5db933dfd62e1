// The Gemini stream decoder over arbitrary bytes, delivered as the
// transport would (through the family's usage observer) in one chunk and
// again cut at sizes taken from the input: no crash, nothing after an error
// item, at most one final usage event, the finish only as
// the last event, and the same items whichever
// way the bytes are cut (but for the partial usage events, one per chunk
// in which the running usage changed).
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/codecs/gemini.h"
#include "korvel/contract/stream_event.h"
#include "korvel/transport/observe.h"

namespace {

using korvel::contract::ChatStreamEventV1;
using korvel::transport::ByteStreamItem;
using korvel::transport::EventStreamItem;

std::vector<ByteStreamItem> observe(std::string_view body, std::size_t step) {
  korvel::transport::UsageObserver observer(korvel::transport::StreamFamily::gemini);
  std::vector<ByteStreamItem> items;
  for (std::size_t at = 0; at < body.size(); at += step) {
    items.emplace_back(observer.on_chunk(korvel::transport::SharedBytes(std::string(body.substr(at, step)))));
  }
  if (auto end = observer.on_end()) items.emplace_back(std::move(*end));
  return items;
}

std::vector<EventStreamItem> decode(std::vector<ByteStreamItem> chunks) {
  auto stream = korvel::codecs::new_gemini_stream_decoder(korvel::transport::vector_stream(std::move(chunks)), "model");
  std::vector<EventStreamItem> items;
  asio::io_context ctx;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        while (auto item = co_await stream->next()) items.push_back(std::move(*item));
        if (co_await stream->next()) std::abort();  // an ended stream stays ended
      },
      asio::detached);
  ctx.run();
  return items;
}

// The items as text, leaving out what may follow the cuts.
std::string summary(const std::vector<EventStreamItem>& items) {
  std::string out;
  int final_usage = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const EventStreamItem& item = items[i];
    if (!item.ok()) {
      if (i + 1 != items.size()) std::abort();  // nothing after an error item
      out += "error:" + item.error().message() + "\n";
      continue;
    }
    const ChatStreamEventV1& event = item.value();
    if (const auto* u = std::get_if<ChatStreamEventV1::Usage>(&event.value)) {
      if (u->usage.completeness == korvel::metering::UsageCompleteness::final && ++final_usage > 1) std::abort();
      if (u->usage.completeness == korvel::metering::UsageCompleteness::partial) continue;
    }
    if (std::holds_alternative<ChatStreamEventV1::Finish>(event.value) && i + 1 != items.size()) std::abort();
    korvel::contract::write_stream_event_json(out, event);
    out += "\n";
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t step = 1 + data[0] % 64;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string whole = summary(decode(observe(body, body.size() + 1)));
  if (summary(decode(observe(body, step))) != whole) std::abort();
  return 0;
}
