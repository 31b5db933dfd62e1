// Replaying a recorded response body through the transport's real usage
// observer, cut into chunks at chosen offsets, and decoding it with a family
// stream decoder; the items are written one per line.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/transport/provider_interfaces.h"
#include "korvel/transport/scanners.h"
#include "korvel/transport/usage_observer.h"
#include "stream_support.h"
#include "support/drain.h"
#include "support/replay.h"
#include "support/sse.h"

namespace korvel::test {

using DecoderConstructor = transport::EventStream (*)(transport::ByteStream, std::string);

// The observed items of `body` cut at `cuts` (ascending offsets; out of
// range ones are ignored), ending with the observer's end-of-body item.
inline std::vector<transport::ByteStreamItem> observe(std::string_view body, const std::vector<std::size_t>& cuts,
                                                      transport::StreamFamily family, std::uint32_t attempt = 1) {
  return observe_chunks(family, body, cuts, attempt);
}

inline std::string decode_text(DecoderConstructor decoder, std::vector<transport::ByteStreamItem> items,
                               std::string model = "request-model") {
  return test::items_text(
      test::drain(decoder(transport::vector_stream(std::move(items)), std::move(model))));
}

// What a test of one decoder step reads: the step's events as JSON lines.
// The step's error goes to `*error` when given; without it the test expects
// none (`input` names the step in the failure).
inline std::vector<std::string> step_lines(std::optional<transport::ProviderError> step_error,
                                           const std::vector<contract::ChatStreamEventV1>& events,
                                           std::optional<transport::ProviderError>* error, std::string_view input) {
  if (error) {
    *error = std::move(step_error);
  } else {
    EXPECT_FALSE(step_error.has_value()) << input;
  }
  std::vector<std::string> lines;
  for (const auto& event : events) {
    std::string text;
    contract::write_stream_event_json(text, event);
    lines.push_back(std::move(text));
  }
  return lines;
}

// Every item of a live call's stream (drain_on_runtime); a failed drain
// fails the test and gives no items.
inline std::vector<transport::EventStreamItem> drain_all(transport::EventStream stream) {
  auto drained = test::drain_on_runtime(std::move(stream));
  EXPECT_TRUE(drained.ok());
  return drained.ok() ? std::move(drained).value() : std::vector<transport::EventStreamItem>{};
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
  return frame_sse(payload_lines, SseFraming{.event_lines = true, .untyped_event = "message"});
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

}  // namespace korvel::test
