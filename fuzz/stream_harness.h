// What the stream-decoder fuzz targets share: the bytes cut into chunks as
// the transport delivers them, a decoder run to its end on a private
// io_context (both from the test support library), and the check that the input cut at a stride taken from its
// first byte decodes as the input in one piece does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvel/contract/stream_event.h"
#include "korvel/transport/usage_observer.h"
#include "support/drain.h"
#include "support/replay.h"

namespace korvel::fuzz {

// `body` cut every `stride` bytes, each piece passed through the family's
// usage observer (its attempt number set to `attempt` when given), then the
// observer's closing item when it has one.
inline std::vector<transport::ByteStreamItem> observed_chunks(transport::StreamFamily family, std::string_view body,
                                                              std::size_t stride,
                                                              std::optional<std::uint32_t> attempt = std::nullopt) {
  return test::observe_chunks(family, body, test::stride_cuts(body.size(), stride), attempt);
}

// Every item of `stream` up to its end; with `check_ended`, a further next()
// must give nothing (an ended stream stays ended) or the target aborts.
inline std::vector<transport::EventStreamItem> drain(transport::EventStream stream, bool check_ended = false) {
  bool yielded_after_end = false;
  std::vector<transport::EventStreamItem> items = test::drain(std::move(stream), &yielded_after_end);
  if (check_ended && yielded_after_end) std::abort();
  return items;
}

// One line per item: "error: " and the formatted error for an error item,
// the event's JSON otherwise. Aborts when anything follows an error item.
// `keep(event)` sees every event first, says whether it gets a line, and may
// abort on an event that breaks the target's own rules.
template <class Keep>
std::vector<std::string> item_lines(const std::vector<transport::EventStreamItem>& items, Keep keep) {
  std::vector<std::string> out;
  bool errored = false;
  for (const transport::EventStreamItem& item : items) {
    if (errored) std::abort();  // nothing after an error item
    if (!item.ok()) {
      errored = true;
      out.push_back("error: " + transport::format_provider_error(item.error()));
      continue;
    }
    if (!keep(item.value())) continue;
    std::string text;
    contract::write_stream_event_json(text, item.value());
    out.push_back(std::move(text));
  }
  return out;
}

// The items as text, one per line: "error:" and the error's message for an
// error item, the event's JSON otherwise. Aborts when anything follows an
// error item. `keep(event, last)` sees every event first (`last` when no item
// follows it), says whether it gets a line, and may abort on an event that
// breaks the target's own rules.
template <class Keep>
std::string items_summary(const std::vector<transport::EventStreamItem>& items, Keep keep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const transport::EventStreamItem& item = items[i];
    const bool last = i + 1 == items.size();
    if (!item.ok()) {
      if (!last) std::abort();  // nothing after an error item
      out += "error:" + item.error().message() + "\n";
      continue;
    }
    if (!keep(item.value(), last)) continue;
    contract::write_stream_event_json(out, item.value());
    out += "\n";
  }
  return out;
}

// The split invariant: the first input byte picks a stride (1 to 64), and
// `decode(body, stride)` of the rest must equal `decode(body, whole)`, where
// whole is longer than the body (one chunk). Returns the fuzzer's 0.
template <class Decode>
int check_cut_invariance(const std::uint8_t* data, std::size_t size, Decode decode) {
  if (size == 0) return 0;
  const std::size_t stride = 1 + data[0] % 64;
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  const auto whole = decode(body, body.size() + 1);
  if (decode(body, stride) != whole) std::abort();
  return 0;
}

}  // namespace korvel::fuzz
