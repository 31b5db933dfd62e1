// Replaying a recorded body the way the transport hands it to a stream
// decoder: cut into chunks, each passed through the family's real usage
// observer (so running and final snapshots are the transport's own), then
// the observer's end-of-body item.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/transport/provider_interfaces.h"
#include "korvel/transport/usage_observer.h"

namespace korvel::test {

// Offsets every `stride` bytes of a body of `size` bytes.
inline std::vector<std::size_t> stride_cuts(std::size_t size, std::size_t stride) {
  std::vector<std::size_t> cuts;
  for (std::size_t at = stride; at < size; at += stride) cuts.push_back(at);
  return cuts;
}

// The observed items of `body` cut at `cuts` (ascending offsets; out of
// range ones are ignored). Each item's attempt number is `attempt` when
// given, else the observer's own.
inline std::vector<transport::ByteStreamItem> observe_chunks(transport::StreamFamily family, std::string_view body,
                                                             const std::vector<std::size_t>& cuts,
                                                             std::optional<std::uint32_t> attempt = std::nullopt) {
  transport::UsageObserver observer(family);
  std::vector<transport::ByteStreamItem> items;
  std::size_t start = 0;
  auto cut_at = [&](std::size_t end) {
    transport::ObservedChunk c = observer.on_chunk(transport::SharedBytes(std::string(body.substr(start, end - start))));
    if (attempt) c.attempt = *attempt;
    items.emplace_back(std::move(c));
    start = end;
  };
  for (std::size_t cut : cuts) {
    if (cut > start && cut < body.size()) cut_at(cut);
  }
  if (start < body.size()) cut_at(body.size());
  if (std::optional<transport::ObservedChunk> end = observer.on_end()) {
    if (attempt) end->attempt = *attempt;
    items.emplace_back(std::move(*end));
  }
  return items;
}

}  // namespace korvel::test
