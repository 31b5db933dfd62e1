// Replaying a recorded response body through the transport's real usage
// observer, cut into chunks at chosen offsets, and decoding it with a family
// stream decoder; the items are written one per line.
#pragma once

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/transport/observe.h"
#include "korvel/transport/scanners.h"
#include "korvel/transport/wire.h"
#include "stream_support.h"

namespace korvel::codecs::family_testing {

using DecoderConstructor = transport::EventStream (*)(transport::ByteStream, std::string);

// The observed items of `body` cut at `cuts` (ascending offsets; out of
// range ones are ignored), ending with the observer's end-of-body item.
inline std::vector<transport::ByteStreamItem> observe(std::string_view body, const std::vector<std::size_t>& cuts,
                                                      transport::StreamFamily family, std::uint32_t attempt = 1) {
  transport::UsageObserver observer(family);
  std::vector<transport::ByteStreamItem> items;
  std::size_t start = 0;
  auto take = [&](std::size_t end) {
    transport::ObservedChunk c = observer.on_chunk(transport::SharedBytes(std::string(body.substr(start, end - start))));
    c.attempt = attempt;
    items.emplace_back(std::move(c));
    start = end;
  };
  for (std::size_t cut : cuts) {
    if (cut > start && cut < body.size()) take(cut);
  }
  if (start < body.size()) take(body.size());
  if (auto closing = observer.on_end()) {
    closing->attempt = attempt;
    items.emplace_back(std::move(*closing));
  }
  return items;
}

inline std::string decode_text(DecoderConstructor decoder, std::vector<transport::ByteStreamItem> items,
                               std::string model = "request-model") {
  return codecs::testing::items_text(
      codecs::testing::drain(decoder(transport::vector_stream(std::move(items)), std::move(model))));
}

// Offsets just after every blank line: one chunk per SSE event.
inline std::vector<std::size_t> event_cuts(std::string_view body) {
  std::vector<std::size_t> cuts;
  for (std::size_t at = body.find("\n\n"); at != std::string_view::npos; at = body.find("\n\n", at + 2)) {
    cuts.push_back(at + 2);
  }
  return cuts;
}

// Frames one payload per line as SSE events ("event: <type>" and "data:").
inline std::string frame_sse(std::string_view payload_lines) {
  std::istringstream in{std::string(payload_lines)};
  std::string line, out;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    std::string type = "message";
    if (auto at = line.find("\"type\":\""); at != std::string::npos) {
      const auto begin = at + 8;
      type = line.substr(begin, line.find('"', begin) - begin);
    }
    out += "event: " + type + "\ndata: " + line + "\n\n";
  }
  return out;
}

// Lines of `text` other than those containing `drop`.
inline std::string without_lines_containing(const std::string& text, std::string_view drop) {
  std::istringstream in(text);
  std::string line, out;
  while (std::getline(in, line)) {
    if (line.find(drop) == std::string::npos) out += line + "\n";
  }
  return out;
}

inline std::size_t count_lines_containing(const std::string& text, std::string_view needle) {
  std::istringstream in(text);
  std::string line;
  std::size_t n = 0;
  while (std::getline(in, line)) n += line.find(needle) != std::string::npos;
  return n;
}

}  // namespace korvel::codecs::family_testing
