// Replaying a recorded family stream the way the transport hands it to a
// stream decoder: the body cut into chunks, each passed through the family's
// real usage observer (so running and final snapshots are the transport's
// own), then the end-of-body item.
#pragma once

#include <cstddef>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/transport/scanners.h"
#include "korvel/transport/usage_observer.h"
#include "korvel/transport/wire.h"

namespace korvel::codecs::testing {

inline std::vector<transport::ByteStreamItem> observe_family(transport::StreamFamily family, std::string_view body,
                                                             const std::vector<std::size_t>& cuts,
                                                             std::uint32_t attempt = 1) {
  transport::UsageObserver observer(family);
  std::vector<transport::ByteStreamItem> items;
  std::size_t start = 0;
  auto cut_at = [&](std::size_t end) {
    transport::ObservedChunk c = observer.on_chunk(transport::SharedBytes(std::string(body.substr(start, end - start))));
    c.attempt = attempt;
    items.emplace_back(std::move(c));
    start = end;
  };
  for (std::size_t cut : cuts) {
    if (cut > start && cut < body.size()) cut_at(cut);
  }
  if (start < body.size()) cut_at(body.size());
  if (std::optional<transport::ObservedChunk> end = observer.on_end()) {
    end->attempt = attempt;
    items.emplace_back(std::move(*end));
  }
  return items;
}

// One payload per line to SSE events ("event:" line when `event_type` is
// set and the payload has a string "type", the data line, a blank line).
inline std::string frame_payload_lines(const std::string& jsonl, bool event_lines) {
  std::string out;
  std::istringstream in(jsonl);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    if (event_lines) {
      const auto at = line.find("\"type\":\"");
      if (at != std::string::npos) {
        const auto begin = at + 8;
        out += "event: " + line.substr(begin, line.find('"', begin) - begin) + "\n";
      }
    }
    out += "data: " + line + "\n\n";
  }
  return out;
}

}  // namespace korvel::codecs::testing
