// Driving typed streams in the codec tests: a stand-in for the Chat
// Completions observation, live calls drained on the runtime, items written
// one per line, and the split invariant of a recorded stream.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/drain.h"
#include "support/golden.h"
#include "korvel/contract/stream_event.h"
#include "korvel/json/writer.h"
#include "korvel/metering/usage.h"
#include "korvel/runtime/runtime.h"
#include "korvel/transport/endpoints.h"
#include "korvel/transport/linesplit.h"
#include "korvel/transport/provider_error.h"
#include "korvel/transport/provider_interfaces.h"
#include "korvel/transport/resilience.h"

namespace korvel::test {

// Runs one task to its end on a private io_context (no runtime threads).
template <class T>
T run(asio::awaitable<T> task) {
  std::optional<T> out;
  asio::io_context ctx;
  asio::co_spawn(
      ctx, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(task)); }, asio::detached);
  ctx.run();
  return std::move(*out);
}

// The HTTP client of an end-to-end test's endpoint; a failure to build it
// fails the test.
inline http::HttpClient endpoint_client() {
  auto client = transport::build_endpoint_client();
  EXPECT_TRUE(client.ok());
  return std::move(client).value();
}

// `endpoint` as the end-to-end tests call it: behind a ResilientEndpoint
// with a fresh breaker, `max_retries` retries and a 1 ms base backoff.
inline std::shared_ptr<transport::ResilientEndpoint> resilient(std::shared_ptr<const transport::WireEndpoint> endpoint,
                                                               std::uint32_t max_retries) {
  transport::ResilienceSettings settings;
  settings.retry.max_retries = max_retries;
  settings.retry.base_delay = std::chrono::milliseconds(1);
  return std::make_shared<transport::ResilientEndpoint>(std::move(endpoint),
                                                        std::make_shared<transport::CircuitBreaker>(), settings);
}

// Pulls every item of `stream` on the runtime, for the streams of live
// calls (their idle timers need it); block_on's result, which the caller
// checks.
inline rt::TaskResult<std::vector<transport::EventStreamItem>> drain_on_runtime(transport::EventStream stream) {
  return rt::block_on([](transport::EventStream s) -> rt::Task<std::vector<transport::EventStreamItem>> {
    std::vector<transport::EventStreamItem> items;
    while (auto item = co_await s->next()) items.push_back(std::move(*item));
    co_return items;
  }(std::move(stream)));
}

// One line per item: the event's JSON, or "error: " and the error's display text.
inline std::string item_text(const transport::EventStreamItem& item) {
  if (!item.ok()) return "error: " + transport::format_provider_error(item.error());
  std::string out;
  contract::write_stream_event_json(out, item.value());
  return out;
}

inline std::string items_text(const std::vector<transport::EventStreamItem>& items) {
  std::string out;
  for (const auto& item : items) out += item_text(item) + "\n";
  return out;
}

inline transport::ObservedChunk chunk(std::string bytes, std::uint32_t attempt = 1) {
  transport::ObservedChunk c;
  c.bytes = transport::SharedBytes(std::move(bytes));
  c.attempt = attempt;
  return c;
}

// A stand-in for the transport's Chat Completions observation: the usage of
// the last payload with a non-null "usage" becomes the snapshot; the final
// snapshot rides on the chunk in which the "data: [DONE]" line ends, or,
// without one, on an empty closing chunk.
inline std::vector<transport::ByteStreamItem> observe_chat(std::string_view body,
                                                           const std::vector<std::size_t>& cuts,
                                                           std::uint32_t attempt = 1) {
  std::vector<transport::ByteStreamItem> items;
  transport::LineSplitter lines;
  std::optional<metering::ParsedUsage> latest;
  bool done = false;
  std::size_t start = 0;
  auto cut_at = [&](std::size_t end) {
    transport::ObservedChunk c = chunk(std::string(body.substr(start, end - start)), attempt);
    lines.append(c.bytes.view());
    bool done_here = false;
    while (auto line = lines.split_next_line()) {
      std::string_view l = *line;
      while (!l.empty() && (l.back() == '\n' || l.back() == '\r' || l.back() == ' ')) l.remove_suffix(1);
      if (l == "data: [DONE]" || l == "data:[DONE]") done_here = true;
      auto payload = transport::parse_sse_data_document(*line);
      if (payload && payload->root().get("usage") && !payload->root().get("usage").is_null()) {
        latest = metering::parse_openai_chat_usage(payload->root());
      }
    }
    c.latest_usage = latest;
    if (done_here && !done) {
      done = true;
      c.final_usage = latest;
      c.is_final = true;
    }
    items.emplace_back(std::move(c));
    start = end;
  };
  for (std::size_t cut : cuts) {
    if (cut > start && cut < body.size()) cut_at(cut);
  }
  if (start < body.size()) cut_at(body.size());
  if (!done) {
    transport::ObservedChunk closing = chunk("", attempt);
    closing.final_usage = latest;
    closing.latest_usage = latest;
    closing.is_final = true;
    items.emplace_back(std::move(closing));
  }
  return items;
}

// The split invariant of a recorded stream: `text_of(body, cuts)` (the
// decoded items as text) with `body` cut in two at every `stride`-th offset,
// and cut into single bytes, equals it with no cut. The first split that
// differs fails with a line diff.
template <class TextOf>
void expect_splits_give_the_one_shot_result(std::string_view body, std::size_t stride, TextOf text_of) {
  const std::string whole = text_of(body, std::vector<std::size_t>{});
  for (std::size_t cut = 1; cut < body.size(); cut += stride) {
    const std::string split = text_of(body, std::vector<std::size_t>{cut});
    if (split != whole) {
      ADD_FAILURE() << "split at " << cut << "\n" << line_diff(whole, split);
      break;
    }
  }
  std::vector<std::size_t> every;
  for (std::size_t i = 1; i < body.size(); ++i) every.push_back(i);
  EXPECT_EQ(text_of(body, every), whole) << "one byte per chunk";
}

}  // namespace korvel::test
